// The transport over real UDP on 127.0.0.1: two endpoints per test.
#include <gtest/gtest.h>
#include <sched.h>
#include <sodium.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_udp.hpp"
#include "quic/quic_api.hpp"
#include "relay/virtual_path.hpp"
#include "test_process.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_net/relay_server.hpp"
#include "tr_test.hpp"

namespace tr_net {
namespace {

using namespace std::chrono_literals;

EndpointOptions loopback() { return {SecretKey::generate(), SocketAddr::parse("127.0.0.1:0")}; }

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n > 0) ::randombytes_buf(out.data(), out.size());
  return out;
}

// Echoes every stream of every connection: reads it to its end, writes it back, finishes.
Handler echo() {
  return [](Connection c) {
    // Each stream gets a thread, so one that is slow or large does not hold up the accepting of
    // the next.
    std::vector<std::thread> streams;
    try {
      while (true) {
        // accept_bi() is evaluated in the accepting thread, so its error at the connection's end
        // leaves the loop. Errors of a single stream are caught inside the lambda, since an
        // exception leaving a thread would end the process.
        streams.emplace_back([s = c.accept_bi()]() mutable {
          try {
            const auto all = s.read_to_end(64 << 20);
            s.write(all);
            s.finish();
          } catch (const Error&) {
          }
        });
      }
    } catch (const Error&) {
    }
    // Reached once accept_bi() throws. The joins keep a stream's thread from outliving the
    // handler.
    for (auto& t : streams) t.join();
  };
}

// The endpoint answers "echo/1" with `echo` until the end of the scope.
class EchoRouter {
 public:
  explicit EchoRouter(std::shared_ptr<Endpoint> ep)
      : router_(Router::builder(std::move(ep)).accept("echo/1", echo()).spawn()) {}
  // Shutting down here means that an EchoRouter declared after its endpoints is stopped before
  // they go.
  ~EchoRouter() { router_.shutdown(); }
  EchoRouter(const EchoRouter&) = delete;
  EchoRouter& operator=(const EchoRouter&) = delete;

 private:
  Router router_;
};

// Sends `n` random bytes on a new stream and checks the echo.
void expect_echo(Connection& conn, std::size_t n) {
  auto s = conn.open_bi(10s);
  const auto data = random_bytes(n);
  s.write(data);
  s.finish();
  // The limit is exactly n, so a longer echo fails by itself and a shorter one fails the
  // comparison.
  EXPECT_EQ(s.read_to_end(n, 20s), data);
}

struct Pair {
  std::shared_ptr<Endpoint> server = Endpoint::bind(loopback());
  std::shared_ptr<Endpoint> client = Endpoint::bind(loopback());
};

bool mapped(std::string_view library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // The lines of this file name the library behind each mapping. The match is by substring, so
  // "libngtcp2" also finds libngtcp2_crypto_gnutls.so.
  while (std::getline(maps, line))
    if (line.find(library) != std::string::npos) return true;
  return false;
}

TEST(TransportHandshake, GnutlsAndNgtcp2LoadWithTheFirstEndpoint) {
  // Libraries stay loaded for the life of the process, so the test has a meaning only before the
  // first endpoint.
  if (quic::loaded()) GTEST_SKIP() << "an earlier test of this process started an endpoint";
  EXPECT_FALSE(mapped("libgnutls.so"));
  EXPECT_FALSE(mapped("libngtcp2"));
  auto ep = Endpoint::bind(loopback());
  EXPECT_TRUE(mapped("libgnutls.so"));
  EXPECT_TRUE(mapped("libngtcp2.so"));
  EXPECT_TRUE(mapped("libngtcp2_crypto_gnutls.so"));
}

TEST(TransportHandshake, ReplayedInitialsAreAnsweredWithRetriesAndARealPeerStillConnects) {
  Pair p;
  EchoRouter router(p.server);
  constexpr std::size_t kInitials = 200;
  const auto initials = tr_test::caught_initials(p.server->id(), kInitials, "echo/1", kInitials);
  ASSERT_EQ(initials.size(), kInitials);
  // One at a time, so that no socket buffer overflows: each Initial gets its whole answer.
  tr_test::LoopbackUdp flood;
  const auto port = p.server->bound_sockets().front().port;
  std::size_t retries = 0;
  for (const auto& initial : initials) {
    ASSERT_TRUE(flood.send(initial, port));
    // Other answers, such as handshake packets, are read and passed over until a Retry comes or
    // 100 ms go by in silence. They are thereby out of the way before the next Initial is sent.
    while (auto reply = flood.receive(100ms)) {
      // A Retry is a long header packet of type 3.
      if (((*reply)[0] & 0xf0) == 0xf0) {
        ++retries;
        break;
      }
    }
  }
  // The handshakes let in before the Retries began are few; none of the others cost the server a connection.
  EXPECT_GT(retries, kInitials * 3 / 4);
  // While those few are still open, a real peer passes its Retry and connects.
  auto conn = p.client->dial(p.server->addr(), "echo/1");
  expect_echo(conn, 1000);
  conn.close(0, "done");
}

TEST(TransportHandshake, BothSidesVerifyTheOtherId) {
  Pair p;
  std::promise<EndpointId> seen;
  auto router = Router::builder(p.server)
                    .accept("test/1",
                            [&](Connection c) {
                              // A promise can be set once. That is enough, because this test makes
                              // a single connection.
                              seen.set_value(c.remote_id());
                              auto s = c.accept_bi();
                              s.write(s.read_to_end(100));
                              s.finish();
                              c.closed();
                            })
                    .spawn();
  auto conn = p.client->dial(p.server->addr(), "test/1");
  EXPECT_EQ(conn.remote_id(), p.server->id());
  EXPECT_EQ(conn.alpn(), "test/1");
  auto s = conn.open_bi();
  s.write("hello");
  s.finish();
  EXPECT_EQ(text(s.read_to_end(100)), "hello");
  // The client did not send its id as data; the server knows it from the handshake. get() blocks
  // until the handler has stored it.
  EXPECT_EQ(seen.get_future().get(), p.client->id());
  conn.close(0, "done");
  router.shutdown();
}

TEST(TransportHandshake, DiallerRefusesAnyKeyButTheDialledId) {
  Pair p;
  std::atomic<int> handled{0};
  auto router = Router::builder(p.server).accept("test/1", [&](const Connection&) { ++handled; }).spawn();
  auto addr = p.server->addr();
  const auto impostor = SecretKey::generate().public_key();
  // The address still leads to the real server, but the id names another key, so the dial has to
  // fail on the key the server presents.
  addr.id = impostor;
  try {
    p.client->dial(addr, "test/1");
    FAIL() << "dialled a peer with the wrong key";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::connect);
    EXPECT_NE(
        std::string(e.what()).find("presented the key " + p.server->id().to_string() + ", not " + impostor.to_string()),
        std::string::npos)
        << e.what();
  }
  // That a handler did not run can be shown only by giving it time to run.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handled, 0);
  router.shutdown();
}

TEST(TransportHandshake, FormerAlpnNamesReachTheSameHandler) {
  const struct {
    std::vector<std::string> accepted;
    std::string dialled;
    std::vector<std::string> extra;
    std::string chosen;
  } cases[] = {
      {{"tallowreach/sync/1", "emberglade/sync/1"}, "tallowreach/sync/1", {"emberglade/sync/1"}, "tallowreach/sync/1"},
      {{"emberglade/sync/1"}, "tallowreach/sync/1", {"emberglade/sync/1"}, "emberglade/sync/1"},
      {{"tallowreach/pair/1", "emberglade/pair/1"}, "emberglade/pair/1", {}, "emberglade/pair/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialled + " against " + c.accepted.front());
    // New endpoints for each case, as the promise below can be set once.
    Pair p;
    std::promise<std::string> seen;
    auto builder = Router::builder(p.server);
    // One handler object is registered under each accepted name through a small wrapper, so the
    // handler learns the name in use from conn.alpn().
    const auto shared = std::make_shared<Handler>([&](const Connection& conn) {
      seen.set_value(conn.alpn());
      conn.closed();
    });
    for (const auto& alpn : c.accepted) builder.accept(alpn, [shared](Connection conn) { (*shared)(std::move(conn)); });
    auto router = builder.spawn();
    auto conn = p.client->dial(p.server->addr(), c.dialled, DialOptions{c.extra});
    EXPECT_EQ(conn.alpn(), c.chosen);
    EXPECT_EQ(seen.get_future().get(), c.chosen);
    conn.close(0, "done");
    router.shutdown();
  }
}

TEST(TransportHandshake, AServerOfMoreProtocolsThanTlsKeepsAnswersEachOfThem) {
  Pair p;
  auto builder = Router::builder(p.server);
  std::vector<std::string> alpns;
  for (int i = 0; i < 12; ++i) alpns.push_back("p" + std::to_string(i) + "/1");
  for (const auto& alpn : alpns) builder.accept(alpn, [](const Connection& conn) { conn.closed(); });
  auto router = builder.spawn();
  // The first, the ninth and the last of the twelve names.
  for (const std::string& alpn : {alpns.front(), alpns[8], alpns.back()}) {
    SCOPED_TRACE(alpn);
    // A name that nobody serves is offered as well, so the server has to pick the one it knows.
    auto conn = p.client->dial(p.server->addr(), alpn, DialOptions{{"unserved/1"}});
    EXPECT_EQ(conn.alpn(), alpn);
    conn.close(0, "done");
  }
  router.shutdown();
}

TEST(TransportHandshake, NoCommonAlpnFails) {
  Pair p;
  std::atomic<int> handled{0};
  auto router = Router::builder(p.server).accept("a/1", [&](const Connection&) { ++handled; }).spawn();
  try {
    // The client offers b/1 and c/1 and the server knows a/1, so no choice is possible.
    p.client->dial(p.server->addr(), "b/1", DialOptions{{"c/1"}});
    FAIL() << "connected without a common protocol";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::connect) << e.what();
  }
  EXPECT_EQ(handled, 0);
  router.shutdown();
}

TEST(TransportHandshake, EndpointWithoutRouterAcceptsNothing) {
  Pair p;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(p.client->dial(p.server->addr(), "a/1"), Error);
  // Nothing answers: the handshake gives up after 10 s.
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the dial did wait for an answer, the upper one that it gave up in
  // time.
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 12s);
}

TEST(TransportHandshake, OwnAddressListsTheBoundSocket) {
  auto ep = Endpoint::bind(loopback());
  const auto bound = ep->bound_sockets();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].ip_string(), "127.0.0.1");
  EXPECT_NE(bound[0].port, 0);
  const auto addr = ep->addr();
  EXPECT_EQ(addr.id, ep->id());
  EXPECT_EQ(addr.direct_addresses(), bound);
  // The address must survive being written as JSON and read back.
  EXPECT_EQ(EndpointAddr::parse_json(addr.to_json()), addr);

  // Bound to the wildcard, the endpoint must list concrete addresses that a peer can dial. Only
  // loopback is looked for, since the other interfaces depend on the machine.
  auto any = Endpoint::bind({SecretKey::generate(), SocketAddr::parse("0.0.0.0:0")});
  const auto port = any->bound_sockets()[0].port;
  const auto direct = any->addr().direct_addresses();
  EXPECT_NE(std::find(direct.begin(), direct.end(), SocketAddr::parse("127.0.0.1:" + std::to_string(port))),
            direct.end());
}

TEST(TransportHandshake, BindingATakenPortFails) {
  auto ep = Endpoint::bind(loopback());
  try {
    // The first endpoint is still in scope and so holds the port.
    Endpoint::bind({SecretKey::generate(), ep->bound_sockets()[0]});
    FAIL() << "bound a taken port";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::io);
  }
}

TEST(TransportStreams, BothDirections) {
  Pair p;
  auto router = Router::builder(p.server)
                    .accept("test/1",
                            [](Connection c) {
                              // The server opens one stream of its own and answers the client's.
                              auto mine = c.open_bi();
                              mine.write("from server");
                              mine.finish();
                              auto theirs = c.accept_bi();
                              theirs.write("echo " + text(theirs.read_to_end(100)));
                              theirs.finish();
                              // finish() ended the sending direction alone; the same stream can
                              // still be read.
                              EXPECT_EQ(text(mine.read_to_end(100)), "thanks");
                              c.closed();
                            })
                    .spawn();
  auto conn = p.client->dial(p.server->addr(), "test/1");
  auto mine = conn.open_bi();
  mine.write("from client");
  mine.finish();
  auto theirs = conn.accept_bi();
  EXPECT_EQ(text(theirs.read_to_end(100)), "from server");
  theirs.write("thanks");
  theirs.finish();
  EXPECT_EQ(text(mine.read_to_end(100)), "echo from client");
  conn.close(0, "done");
  router.shutdown();
}

TEST(TransportStreams, TwoHundredConcurrentStreams) {
  Pair p;
  EchoRouter router(p.server);
  auto conn = p.client->dial(p.server->addr(), "echo/1");
  // The peer allows 100 streams at a time: the other opens wait for credit.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&, i] {
      // The sizes run from 16384 to 16384 + 199 * 97 = 35687 and no two are equal, so an answer
      // delivered on the wrong stream would not match.
      const auto data = random_bytes(16384 + static_cast<std::size_t>(i) * 97);
      auto s = conn.open_bi(30s);
      s.write(data);
      s.finish();
      // Counted instead of asserted, so the threads share nothing but the atomic and the
      // connection; the total is checked after the joins.
      if (s.read_to_end(1 << 20, 30s) == data) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 200);
  conn.close(0, "done");
}

TEST(TransportStreams, ReadExactTellsAnEndBeforeAnyByteFromOneAfterSome) {
  // What the peer sends before finishing, and what reading 4 bytes at a time gives.
  const struct {
    std::string sent;
    std::vector<std::string> reads;  // "" for nothing, "early" for a stream that ended inside a read
  } cases[] = {
      {"", {""}},
      {"ab", {"early"}},
      {"abcd", {"abcd", ""}},
      {"abcdef", {"abcd", "early"}},
      {"abcdefgh", {"abcd", "efgh", ""}},
  };
  Pair p;
  auto router = Router::builder(p.server)
                    .accept("send/1",
                            [](Connection c) {
                              try {
                                // Streams are served one after another, which suffices because the
                                // test finishes with one before it opens the next.
                                while (true) {
                                  auto s = c.accept_bi();
                                  const auto what = s.read_to_end(100);
                                  s.write(what);
                                  s.finish();
                                }
                              } catch (const Error&) {
                              }
                            })
                    .spawn();
  auto conn = p.client->dial(p.server->addr(), "send/1");
  for (const auto& c : cases) {
    SCOPED_TRACE("sent '" + c.sent + "'");
    auto s = conn.open_bi();
    s.write(c.sent);
    s.finish();
    // For "abcdef" the first read gives "abcd" and the second finds two bytes and the end, which
    // is finished_early. For "abcd" the second read meets the end before any byte, which is
    // nullopt and no error.
    for (const auto& expected : c.reads) {
      if (expected == "early") {
        try {
          s.read_exact(4);
          ADD_FAILURE() << "read past the end";
        } catch (const Error& e) {
          EXPECT_EQ(e.kind(), ErrorKind::finished_early);
        }
      } else if (expected.empty()) {
        EXPECT_EQ(s.read_exact(4), std::nullopt);
      } else {
        EXPECT_EQ(s.read_exact(4), bytes(expected));
      }
    }
  }
  conn.close(0, "done");
  router.shutdown();
}

TEST(TransportStreams, ReadToEndKeepsToItsLimit) {
  Pair p;
  EchoRouter router(p.server);
  auto conn = p.client->dial(p.server->addr(), "echo/1");
  const struct {
    // A size equal to the limit must pass and one byte more must fail, at a small size and at 16
    // MiB.
    std::size_t size;
    std::size_t limit;
    bool fits;
  } cases[] = {{0, 0, true},
               {10, 10, true},
               {11, 10, false},
               {(16 << 20), (16 << 20), true},
               {(16 << 20) + 1, (16 << 20), false}};
  // The cases share one connection, so giving up on a stream at its limit must not harm the
  // streams after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    const auto data = random_bytes(c.size);
    auto s = conn.open_bi();
    s.write(data);
    s.finish();
    if (c.fits) {
      EXPECT_EQ(s.read_to_end(c.limit), data);
    } else {
      try {
        s.read_to_end(c.limit);
        ADD_FAILURE() << "read more than the limit";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::too_long);
      }
    }
  }
  // A frame's worth read exactly: more than the stream's flow-control window.
  const auto big = random_bytes((16 << 20) + 4);
  auto s = conn.open_bi();
  s.write(big);
  s.finish();
  EXPECT_EQ(s.read_exact(big.size()), big);
  // The end comes after the last byte was taken, so this is an orderly end and not a stream cut
  // short.
  EXPECT_EQ(s.read_exact(1), std::nullopt);
  conn.close(0, "done");
}

TEST(TransportStreams, ResetAndTimeoutsReachTheReader) {
  Pair p;
  auto router = Router::builder(p.server)
                    .accept("reset/1",
                            [](Connection c) {
                              auto s = c.accept_bi();
                              // Waiting for the two bytes of "go" holds the reset back until the
                              // client has seen its time-out.
                              s.read_exact(2);
                              s.write("x");
                              s.reset(42);
                              c.closed();
                            })
                    .spawn();
  auto conn = p.client->dial(p.server->addr(), "reset/1");
  auto s = conn.open_bi();
  try {
    // The time-out belongs to this one read: the stream stays usable, as the write after it shows.
    s.read_exact(1, 200ms);
    ADD_FAILURE() << "read from a silent stream";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::timed_out);
  }
  s.write("go");
  try {
    // Whether or not the "x" arrives before the reset, the read must not pass it off as the whole
    // stream.
    s.read_to_end(100, 5s);
    ADD_FAILURE() << "read a reset stream to its end";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::reset) << e.what();
    EXPECT_EQ(e.code(), 42u);
  }
  conn.close(0, "done");
  router.shutdown();
}

TEST(TransportClose, CodesAndReasonsReachThePeer) {
  const struct {
    std::uint64_t code;
    std::string reason;
  } cases[] = {{0, "done"}, {1, "sync failed"}, {2, "not paired"}, {(1ull << 62) - 1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Pair p;
    std::promise<CloseReason> server_side;
    auto router = Router::builder(p.server)
                      .accept("close/1",
                              [&](Connection conn) {
                                auto s = conn.accept_bi();
                                s.read_to_end(10);
                                conn.close(c.code, c.reason);
                                // The reason is present as soon as close() has returned, so the
                                // optional can be read without waiting.
                                server_side.set_value(*conn.close_reason());
                              })
                      .spawn();
    auto conn = p.client->dial(p.server->addr(), "close/1");
    auto s = conn.open_bi();
    // Finishing without writing still announces the stream, which lets accept_bi() at the server
    // return; its read then gives an empty result.
    s.finish();
    const auto seen = conn.closed();
    EXPECT_EQ(seen.kind, CloseKind::application);
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.reason, c.reason);
    const auto local = server_side.get_future().get();
    // The side that closes records the kind local, the other side application; the code is the
    // same on both.
    EXPECT_EQ(local.kind, CloseKind::local);
    EXPECT_EQ(local.code, c.code);
    // Reading after the close says how the connection ended.
    try {
      s.read_exact(1);
      ADD_FAILURE() << "read from a closed connection";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::closed);
      ASSERT_TRUE(e.close());
      EXPECT_EQ(e.close()->code, c.code);
    }
    router.shutdown();
  }
}

TEST(TransportClose, FirstCloseWins) {
  Pair p;
  std::promise<CloseReason> server_side;
  auto router = Router::builder(p.server)
                    .accept("close/1",
                            [&](Connection conn) {
                              auto s = conn.accept_bi();
                              s.read_to_end(10);
                              conn.close(2, "not paired");
                              // Comes after the first close and must leave the recorded reason
                              // alone, for the peer as well as for this side.
                              conn.close(1, "sync failed");
                              server_side.set_value(*conn.close_reason());
                            })
                    .spawn();
  auto conn = p.client->dial(p.server->addr(), "close/1");
  auto s = conn.open_bi();
  s.finish();
  const auto seen = conn.closed();
  EXPECT_EQ(seen.code, 2u);
  EXPECT_EQ(seen.reason, "not paired");
  // The peer's close came first: this side's later close changes nothing.
  conn.close(0, "done");
  EXPECT_EQ(conn.close_reason()->kind, CloseKind::application);
  EXPECT_EQ(conn.close_reason()->code, 2u);
  const auto local = server_side.get_future().get();
  EXPECT_EQ(local.code, 2u);
  EXPECT_EQ(local.reason, "not paired");
  router.shutdown();
}

TEST(TransportClose, ClosedEndpointEndsItsConnections) {
  Pair p;
  std::promise<CloseReason> server_side;
  auto router = Router::builder(p.server)
                    .accept("close/1", [&](const Connection& conn) { server_side.set_value(conn.closed()); })
                    .spawn();
  auto conn = p.client->dial(p.server->addr(), "close/1");
  p.client->close();
  // The reason is already there when the endpoint's close() returns, and its kind tells it from a
  // close of this one connection.
  EXPECT_EQ(conn.close_reason()->kind, CloseKind::endpoint);
  EXPECT_THROW(conn.open_bi(), Error);
  const auto seen = server_side.get_future().get();
  // The peer sees an ordinary application close with code 0, and nothing that tells it the whole
  // endpoint has ended.
  EXPECT_EQ(seen.kind, CloseKind::application);
  EXPECT_EQ(seen.code, 0u);
  router.shutdown();
}

// Runs a program found on PATH; whether it ended with 0.
bool command(std::vector<std::string> args) {
  // env does the search on PATH. A program that is not installed then gives a non-zero status,
  // which counts as failure here.
  args.insert(args.begin(), "/usr/bin/env");
  return tr_test::run(args).status == 0;
}

// 20% of the UDP packets on loopback dropped each way, in a network namespace of
// this test's own (the test runs as root, as CI does).
class Loss {
 public:
  // Makes the namespace; endpoints bound after this are in it.
  explicit Loss(int percent) {
    if (::geteuid() != 0) {
      why_ = "not root: cannot make a network namespace";
      return;
    }
    // This moves the calling thread alone. Child processes and threads it starts afterwards
    // inherit the namespace, so the nft commands and the endpoints end up in the same one. The
    // thread stays there after this object is gone.
    if (::unshare(CLONE_NEWNET) != 0) {
      why_ = "cannot make a network namespace";
      return;
    }
    if (!command({"ip", "link", "set", "lo", "up"})) {
      why_ = "cannot bring up lo in the namespace";
      return;
    }
    if (!drop(percent)) {
      why_ = "nft cannot add the loss rule";
      return;
    }
    ok_ = true;
  }
  ~Loss() { lift(); }
  bool drop(int percent) {
    // An empty match makes a rule that applies to every UDP packet.
    if (percent >= 100) return drop_where({});
    // numgen gives a random number from 0 to 99 for a packet; with 20 the rule applies to the
    // numbers 0 to 19, a fifth of them.
    return drop_where({"numgen", "random", "mod", "100", "<", std::to_string(percent)});
  }
  // Every n-th UDP packet: a steady loss without the runs of losses that random loss has now and then.
  bool drop_every(int n) { return drop_where({"numgen", "inc", "mod", std::to_string(n), "0"}); }
  void lift() {
    // Deleting the table takes its chain and its rule along.
    if (dropping_) (void)command({"nft", "delete", "table", "inet", "trloss"});
    dropping_ = false;
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  bool drop_where(const std::vector<std::string>& match) {
    // The old table goes first, so a new rule replaces the previous one and the losses do not add
    // up.
    lift();
    // Both endpoints send from this namespace, so the output chain sees the packets of both
    // directions. The rule names UDP, so TCP connections to a relay go on untouched.
    std::vector<std::string> rule{"nft", "add", "rule", "inet", "trloss", "out", "meta", "l4proto", "udp"};
    rule.insert(rule.end(), match.begin(), match.end());
    rule.insert(rule.end(), {"counter", "drop"});
    // The table must exist before the chain and the chain before the rule; the && keeps that order
    // and stops at the first failure.
    dropping_ = command({"nft", "add", "table", "inet", "trloss"}) &&
                command({"nft", "add", "chain", "inet", "trloss", "out", "{", "type", "filter", "hook", "output",
                         "priority", "0", ";", "}"}) &&
                command(rule);
    return dropping_;
  }
  bool ok_ = false;
  bool dropping_ = false;
  std::string why_;
};

TEST(TransportClose, CloseAfterFinishDeliversUnderLoss) {
  // One packet in five lost. A close waits for what was written to be acknowledged, up to five seconds, so
  // every reply arrives whole. Random loss would now and then lose every retransmission of one packet for
  // longer than that, past which a close gives up by design.
  Loss loss(0);
  if (!loss.ok()) GTEST_SKIP() << loss.why();
  // Replaces the rule of the constructor, which was needed for the namespace and not for its loss.
  ASSERT_TRUE(loss.drop_every(5));
  const std::string refusal(3000, 'r');
  Pair p;
  auto router = Router::builder(p.server)
                    .accept("refuse/1",
                            [&](Connection c) {
                              auto s = c.accept_bi();
                              s.read_to_end(100);
                              s.write(refusal);
                              s.finish();
                              c.close(2, "not paired");
                            })
                    .spawn();
  // One after another, as a device syncs: each reply is written, finished and the connection closed at once.
  // At this loss a handshake may run out of its 10 s now and then; that dial is made again, as a device would,
  // and what is checked is that every connection made gets its reply.
  int connected = 0;
  int delivered = 0;
  int dials_timed_out = 0;
  std::vector<std::string> failures;
  // Both counts bound the loop: 30 connections are wanted, and after 10 timed-out dials the test
  // stops trying.
  while (connected < 30 && dials_timed_out < 10) {
    // Declared outside the try block so that the connection outlives it.
    std::optional<Connection> conn;
    try {
      conn = p.client->dial(p.server->addr(), "refuse/1");
    } catch (const Error& e) {
      // Time-outs are told apart by the error's text. Any other failure of a dial is no effect of
      // the loss and ends the loop.
      if (std::string_view(e.what()).find("timed out") == std::string_view::npos) {
        failures.push_back(e.what());
        break;
      }
      ++dials_timed_out;
      continue;
    }
    ++connected;
    try {
      auto s = conn->open_bi();
      s.write("sync please");
      s.finish();
      // A reply that is short or broken off is not counted, which makes `delivered` fall behind
      // `connected`.
      if (text(s.read_to_end(10000, 20s)) == refusal) ++delivered;
      conn->close(0, "done");
    } catch (const Error& e) {
      failures.push_back(e.what());
    }
  }
  // The list of failures is empty when dials did nothing but time out, so front() is guarded
  // before it goes into the message.
  EXPECT_EQ(connected, 30) << dials_timed_out << " dials timed out; " << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(delivered, connected) << (failures.empty() ? "" : failures.front());
  router.shutdown();
}

// A frame as `tr-p2p-probe listen` echoes them: a 4-byte big-endian length, then the bytes.
std::string probe_frame(std::string_view payload) {
  // Only the last length byte is filled in, so a payload must stay below 256 bytes. "one" becomes
  // 0 0 0 3 and then the three letters: the 7 bytes read back below.
  std::string out(4, '\0');
  out[3] = static_cast<char>(payload.size());
  return out + std::string(payload);
}

TEST(TransportClose, AnEndpointStartedAgainOnItsPortResetsTheConnectionsItHad) {
  tr_test::TempDir dir;
  const std::string key = (dir / "key").string();
  const std::string probe = (tr_test::bin_dir() / "tr-p2p-probe").string();
  // A program of its own, so that it can be killed without running any of its closing code.
  auto listener = std::make_unique<tr_net_test::Process>(
      std::vector<std::string>{probe, "listen", "--key", key, "--alpn", "echo/1", "--bind", "127.0.0.1:0"});
  // The listener's first line is its address as JSON. Reading it also waits until the program is
  // ready.
  const auto addr = EndpointAddr::parse_json(listener->line());
  ASSERT_EQ(addr.direct_addresses().size(), 1U);
  // The port the kernel chose for the first run is kept, because the second run has to bind the
  // same one.
  const auto port = addr.direct_addresses().front().port;
  auto client = Endpoint::bind(loopback());
  auto conn = client->dial(addr, "echo/1");
  auto s = conn.open_bi();
  s.write(probe_frame("one"));
  EXPECT_EQ(text(*s.read_exact(7, 10s)), probe_frame("one"));

  // Killed, it sends nothing more, no close either; then it starts again with its key on its port.
  listener.reset();
  listener = std::make_unique<tr_net_test::Process>(std::vector<std::string>{
      probe, "listen", "--key", key, "--alpn", "echo/1", "--bind", "127.0.0.1:" + std::to_string(port)});
  // The program must be listening again before the next packet is sent, or nobody would be there
  // to answer it.
  ASSERT_FALSE(listener->line().empty());
  // The next packet there is answered with a stateless reset: the connection ends now, not at its idle time-out.
  // That packet may be this side's delayed acknowledgement of "one", sent before the write below.
  try {
    s.write(probe_frame("two"));
    (void)s.read_exact(7, 20s);
    ADD_FAILURE() << "the stream read on";
  } catch (const Error& e) {
    // The kind must be closed and not timed_out: the read's 20 s limit would give the latter if no
    // reset came.
    EXPECT_EQ(e.kind(), ErrorKind::closed) << e.what();
  }
  EXPECT_TRUE(conn.close_reason().has_value());
}

TEST(TransportClose, ALostCloseDoesNotBlockTheNextConnection) {
  Loss loss(0);
  if (!loss.ok()) GTEST_SKIP() << loss.why();
  Pair p;
  EchoRouter router(p.server);
  auto first = p.client->dial(p.server->addr(), "echo/1");
  // This side's close never reaches the server, which still holds that connection.
  ASSERT_TRUE(loss.drop(100));
  first.close(0, "done");
  loss.lift();
  // The same two endpoints again, so the server meets a new connection from an id for which it
  // still holds one.
  auto second = p.client->dial(p.server->addr(), "echo/1");
  expect_echo(second, 100);
  second.close(0, "done");
}

// Two endpoints joined by an in-memory path standing in for a relay.
class Wire {
 public:
  class End : public detail::VirtualPath {
   public:
    // Keeps a reference to the wire, so the wire must outlive the endpoints that hold its ends.
    End(Wire& wire, EndpointId self) : wire_(wire), self_(self) {}
    void send(const EndpointId& to, std::span<const std::uint8_t> datagram) override {
      wire_.carry(self_, to, datagram);
    }
    // Takes the wire's lock, since carry() reads the receivers under it from other threads.
    void set_receiver(Receiver r) override {
      std::lock_guard lk(wire_.m_);
      receiver_ = std::move(r);
    }
    std::optional<RelayUrl> url() const override { return RelayUrl::parse("http://127.0.0.1:3340"); }

   private:
    friend class Wire;
    Wire& wire_;
    EndpointId self_;
    Receiver receiver_;
  };

  std::shared_ptr<End> end(EndpointId id) {
    auto e = std::make_shared<End>(*this, id);
    std::lock_guard lk(m_);
    ends_.push_back(e);
    return e;
  }
  int carried() const { return carried_; }

 private:
  void carry(const EndpointId& from, const EndpointId& to, std::span<const std::uint8_t> datagram) {
    // The receiver is called with this lock held. It must not send on the wire from inside the
    // call, because a std::mutex cannot be locked twice by one thread.
    std::lock_guard lk(m_);
    for (const auto& e : ends_)
      if (e->self_ == to && e->receiver_) {
        // Counts what was delivered. A datagram for an unknown id, or for an end without a
        // receiver, is dropped in silence, as UDP would do.
        ++carried_;
        e->receiver_(from, datagram);
      }
  }
  std::mutex m_;
  std::vector<std::shared_ptr<End>> ends_;
  // Atomic because carried() reads it without the lock.
  std::atomic<int> carried_{0};
};

TEST(TransportPath, IdOnlyDialGoesOverAnAttachedPath) {
  // Declared before the endpoints and so destroyed after them.
  Wire wire;
  Pair p;
  detail::attach_path(*p.server, wire.end(p.server->id()));
  detail::attach_path(*p.client, wire.end(p.client->id()));
  EchoRouter router(p.server);
  // The path gives its URL without the final slash and the expected one is written with it;
  // parsing has to make them equal.
  EXPECT_EQ(p.server->addr().relays(), std::vector{RelayUrl::parse("http://127.0.0.1:3340/")});
  auto conn = p.client->dial(EndpointAddr{p.server->id(), {}}, "echo/1");
  EXPECT_EQ(conn.remote_id(), p.server->id());
  EXPECT_EQ(conn.path(), PathKind::relay);
  expect_echo(conn, 200000);
  // At about 1200 bytes a datagram, 200000 bytes take some 167 each way, so a count above 100
  // shows that the data itself went over the wire and not just the handshake.
  EXPECT_GT(wire.carried(), 100);
  conn.close(0, "done");
}

// A relay server on 127.0.0.1 served by a thread of its own.
class LoopbackRelay {
 public:
  // Members are built in the order of their declaration, with the thread last, so the server
  // exists before run() begins and the URL is known once the constructor returns.
  explicit LoopbackRelay(std::optional<std::string> token = std::nullopt)
      : work_(io_.get_executor()),
        server_(io_, RelayServerOptions{.listen = "127.0.0.1:0", .access_token = std::move(token)}),
        thread_([this] { io_.run(); }) {}
  ~LoopbackRelay() {
    // The server is stopped while its thread still runs; then the guard and the context let run()
    // return. The join comes before the server and the context are destroyed.
    server_.stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  RelayUrl url() const { return RelayUrl::parse(server_.url()); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  RelayServer server_;
  std::thread thread_;
};

EndpointOptions with_relay(const RelayUrl& url, std::optional<std::string> token = std::nullopt) {
  auto o = loopback();
  // In order: the mode, the relay URLs, the access token and the extra CAs.
  o.relays = {RelayMode::own, {url}, std::move(token), {}};
  return o;
}

TEST(TransportRelay, EndpointsMeetThroughTheirOwnRelay) {
  LoopbackRelay relay;
  auto server = Endpoint::bind(with_relay(relay.url()));
  auto client = Endpoint::bind(with_relay(relay.url()));
  EchoRouter router(server);
  // Until both have a home relay, a dial by id alone would have no way to the server.
  ASSERT_EQ(server->wait_home_relay(10s), relay.url());
  ASSERT_EQ(client->wait_home_relay(10s), relay.url());
  const auto addr = server->addr();
  EXPECT_EQ(addr.relays(), std::vector{relay.url()});
  EXPECT_EQ(addr.direct_addresses(), server->bound_sockets());

  // By id alone: over the client's relay.
  auto by_id = client->dial(EndpointAddr{server->id(), {}}, "echo/1");
  EXPECT_EQ(by_id.remote_id(), server->id());
  EXPECT_EQ(by_id.path(), PathKind::relay);
  expect_echo(by_id, 300000);
  by_id.close(0, "done");

  // By the address holding only the relay.
  auto by_relay = client->dial(EndpointAddr{server->id(), {relay.url()}}, "echo/1");
  EXPECT_EQ(by_relay.path(), PathKind::relay);
  expect_echo(by_relay, 1000);
  by_relay.close(0, "done");

  // The full address: the direct path is kept, or taken over soon.
  auto full = client->dial(addr, "echo/1");
  // The dial may begin on the relay. The loop gives the direct path up to 100 * 50 ms = 5 s to
  // take over.
  for (int i = 0; i < 100 && full.path() != PathKind::direct; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(full.path(), PathKind::direct);
  expect_echo(full, 1000);
  full.close(0, "done");
}

TEST(TransportRelay, RelayModesDecideTheHomeRelay) {
  LoopbackRelay relay("t0ken");
  // Own relays need the relay's token.
  auto refused = Endpoint::bind(with_relay(relay.url(), "wrong"));
  // A refused endpoint keeps no home relay, and it must not advertise that relay in its address
  // either.
  EXPECT_EQ(refused->wait_home_relay(1500ms), std::nullopt);
  EXPECT_TRUE(refused->addr().relays().empty());
  auto admitted = Endpoint::bind(with_relay(relay.url(), "t0ken"));
  EXPECT_EQ(admitted->wait_home_relay(10s), relay.url());
  // Relays off: no home relay, no waiting.
  auto off = Endpoint::bind(loopback());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(off->wait_home_relay(10s), std::nullopt);
  // Ten seconds were allowed, so returning within one shows that the call did not wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Own relays without a URL are refused.
  auto empty = loopback();
  empty.relays.mode = RelayMode::own;
  // bind itself throws, before there is an endpoint; error_of gives back the text.
  EXPECT_EQ(tr_test::error_of([&] { Endpoint::bind(empty); }), "own relays chosen but no relay URL given");
  // Only a peer's relay: no home relay of its own, and no waiting for one.
  auto theirs = loopback();
  theirs.relays.mode = RelayMode::peers;
  auto peers_only = Endpoint::bind(theirs);
  EXPECT_EQ(peers_only->wait_home_relay(10s), std::nullopt);
  EXPECT_TRUE(peers_only->addr().relays().empty());
}

TEST(TransportRelay, EndpointWithoutRelaysOfItsOwnReachesAPeerThroughThePeersRelay) {
  LoopbackRelay theirs;
  auto server = Endpoint::bind(with_relay(theirs.url()));
  auto options = loopback();
  options.relays.mode = RelayMode::peers;
  auto client = Endpoint::bind(options);
  EchoRouter router(server);
  ASSERT_EQ(server->wait_home_relay(10s), theirs.url());
  // The address names the server's relay. The client has none of its own, so this is the way it
  // can take without a direct address.
  auto conn = client->dial(EndpointAddr{server->id(), {theirs.url()}}, "echo/1");
  EXPECT_EQ(conn.path(), PathKind::relay);
  expect_echo(conn, 1000);
  // Using the peer's relay for a connection does not make it the client's home relay.
  EXPECT_EQ(client->home_relay(), std::nullopt);
  conn.close(0, "done");
}

TEST(TransportRelay, PeerOnAnotherRelayIsReachedThroughItsRelay) {
  LoopbackRelay mine;
  LoopbackRelay theirs;
  auto server = Endpoint::bind(with_relay(theirs.url()));
  auto client = Endpoint::bind(with_relay(mine.url()));
  EchoRouter router(server);
  ASSERT_EQ(server->wait_home_relay(10s), theirs.url());
  // The client's own relay does not have the server as a client, so the dial must go to the relay
  // named in the address.
  auto conn = client->dial(EndpointAddr{server->id(), {theirs.url()}}, "echo/1");
  EXPECT_EQ(conn.path(), PathKind::relay);
  expect_echo(conn, 1000);
  // The peer's relay is no home relay of this endpoint.
  EXPECT_EQ(client->home_relay(), mine.url());
  conn.close(0, "done");
}

TEST(TransportRelay, ResolverGivesTheAddressOfAnIdDialledAlone) {
  Pair p;
  EchoRouter router(p.server);
  const auto known = p.server->addr();
  // Atomic because the resolver may be called from another thread than the test's.
  std::atomic<int> asked{0};
  auto opts = loopback();
  // Captures by reference, so `known` and `asked` are declared before the client and outlive it.
  opts.resolver = [&](const EndpointId& id) -> std::optional<EndpointAddr> {
    ++asked;
    if (id == known.id) return known;
    return std::nullopt;
  };
  auto client = Endpoint::bind(opts);
  auto conn = client->dial(EndpointAddr{known.id, {}}, "echo/1");
  EXPECT_EQ(conn.path(), PathKind::direct);
  expect_echo(conn, 1000);
  conn.close(0, "done");
  EXPECT_EQ(asked.load(), 1);
  // An address that holds transport addresses is not looked up.
  auto again = client->dial(known, "echo/1");
  again.close(0, "done");
  EXPECT_EQ(asked.load(), 1);
  // Unknown to the resolver and no relay: nothing to dial.
  const auto stranger = SecretKey::generate().public_key();
  // Without a transport address, a resolver result or a relay the dial fails with a reason of its
  // own, which names the id.
  EXPECT_EQ(tr_test::error_of([&] {
              client->dial(EndpointAddr{stranger, {}}, "echo/1");
            }),
            "no address to reach " + stranger.to_string());
}

TEST(TransportRelay, ConnectionOnTheRelayMovesToDirectOnceItValidates) {
  // Made before the relay and the endpoints, so that all their sockets are in the namespace where
  // the rule applies.
  Loss loss(100);
  if (!loss.ok()) GTEST_SKIP() << loss.why();
  // Every UDP packet is dropped: only the relay, over TCP, carries QUIC.
  LoopbackRelay relay;
  auto server = Endpoint::bind(with_relay(relay.url()));
  auto client = Endpoint::bind(with_relay(relay.url()));
  EchoRouter router(server);
  ASSERT_EQ(server->wait_home_relay(10s), relay.url());
  ASSERT_TRUE(client->wait_home_relay(10s));
  // The full address is dialled, so the direct path is known from the start and only the loss
  // keeps it from being used.
  auto conn = client->dial(server->addr(), "echo/1");
  EXPECT_EQ(conn.path(), PathKind::relay);
  expect_echo(conn, 200000);
  // A path that has not been validated must not be taken: after 1.5 s more without a UDP packet
  // the connection has to be still on the relay.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(conn.path(), PathKind::relay);
  loss.lift();
  // Gives the direct path up to 200 * 50 ms = 10 s to validate once packets pass again.
  for (int i = 0; i < 200 && conn.path() != PathKind::direct; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(conn.path(), PathKind::direct);
  // The connection that began on the relay carries data on its new path, without a new dial.
  expect_echo(conn, 200000);
  conn.close(0, "done");
}

}  // namespace
}  // namespace tr_net
