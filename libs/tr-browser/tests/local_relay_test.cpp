// The local relay: its address rule and its start on loopback.
#include "tr_browser/local_relay.hpp"

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <thread>

#include "tr_test.hpp"

namespace {

namespace local_relay = tr_browser::local_relay;
using local_relay::Address;

TEST(LocalRelay, AddrTakesThePortAfterTheLastColonOfALocalUrl) {
  struct Case {
    const char* url;
    std::optional<Address> want;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3340", Address{3340}},
      {"http://localhost:8080/", Address{8080}},
      {"http://localhost", Address{3340}},
      {"http://[::1]:9000", Address{9000}},
      {"http://[::1]", Address{3340}},
      {"http://localhost:9000/relay", Address{3340}},
      {"https://relay.example.com", std::nullopt},
      {"http://localhost.:+4000", Address{4000}},
      {"http://localhost:65536", Address{3340}},
      {"http://localhost:0", Address{0}},
      {"http://LOCALHOST:5000", std::nullopt},
      {"http://127.0.0.1.example.com:80", std::nullopt},
      {"localhost:7000", Address{7000}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_relay::addr(c.url), c.want) << c.url;
  EXPECT_EQ(local_relay::addr(local_relay::kUrl)->text(), "127.0.0.1:3340");
}

class Served {
 public:
  // The guard keeps run() from returning while no handler is pending. io is declared first, so it
  // exists before the guard and the thread use it.
  Served() : work_(io.get_executor()), thread_([this] { io.run(); }) {}
  ~Served() {
    // stop() ends run() even if a relay still has handlers pending, and the join keeps the thread
    // from outliving io.
    work_.reset();
    io.stop();
    thread_.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A port that was free a moment ago, held by a bound socket that does not listen.
asio::ip::tcp::socket bound_socket(asio::io_context& io) {
  asio::ip::tcp::socket s(io);
  s.open(asio::ip::tcp::v4());
  // Port 0 lets the system choose the port.
  s.bind({asio::ip::make_address("127.0.0.1"), 0});
  return s;
}

bool answers(asio::io_context& io, std::uint16_t port) {
  asio::ip::tcp::socket probe(io);
  asio::error_code ec;
  // The error_code overload turns a refused connection into false instead of an exception.
  probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

TEST(LocalRelay, SecondStartFindsTheFirstAndDroppingItStopsTheOnlyRelay) {
  Served served;
  auto holder = bound_socket(served.io);
  Address address{holder.local_endpoint().port()};
  // The holder only found a port number. Left open, it would make the relay's own bind fail.
  holder.close();
  auto first = local_relay::start(served.io, address);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->url(), "http://" + address.text());
  EXPECT_FALSE(local_relay::start(served.io, address).has_value());
  // Destroying the returned handle stops the relay, so the port must refuse connections
  // afterwards.
  first.reset();
  EXPECT_FALSE(answers(served.io, address.port));
}

TEST(LocalRelay, AnyListenerCountsAsARelayAndABindFailureIsReported) {
  Served served;
  // This constructor binds and listens, so a probe connects although nothing is accepted.
  asio::ip::tcp::acceptor other(served.io, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_FALSE(local_relay::start(served.io, Address{other.local_endpoint().port()}).has_value());

  // Bound but not listening: the probe is refused, and so is the bind.
  auto holder = bound_socket(served.io);
  Address taken{holder.local_endpoint().port()};
  EXPECT_EQ(tr_test::error_of([&] { local_relay::start(served.io, taken); }),
            "couldn't start the local relay on " + taken.text() + ": listening on " + taken.text() +
                ": Address already in use");
}

}  // namespace
