// The peer-to-peer transport on 127.0.0.1 beside a plain TCP socket pair of the
// same shape: connection set-up, one request and reply on a fresh connection,
// and one stream's throughput. Prints a table, then one JSON line of medians.
// With --one-stream MIB [ROUNDS], only one QUIC stream of MIB mebibytes, as one
// JSON line (bench/transport_vs_ngtcp2 runs it under loss); --relay-stream the
// same over the relay.
//
// The sender and the receiver as two processes, as two devices are:
//   --serve | --tcp-serve    prints its address as one JSON line, serves until its standard input ends
//   --dial ADDR one-stream MIB ROUNDS | streams N MIB ROUNDS | first-reply ROUNDS
//   --tcp-dial PORT one-stream MIB ROUNDS | streams N MIB ROUNDS
// each printing one JSON line of medians (MB/s, or ms for first-reply). N streams at once share MIB between them,
// over one QUIC connection or N TCP connections.
#include <sodium.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr_net/address_json.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_net/relay_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 21;
constexpr int kBulkRounds = 5;
constexpr std::size_t kBulkBytes = 64u << 20;
constexpr std::size_t kChunk = 1u << 20;
constexpr std::size_t kRelayBytes = 16u << 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const std::vector<std::uint8_t>& chunk() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kChunk);
    ::randombytes_buf(b.data(), b.size());
    return b;
  }();
  return bytes;
}

tr_net::EndpointOptions loopback(std::optional<tr_net::RelayUrl> relay = std::nullopt) {
  tr_net::EndpointOptions o{tr_net::SecretKey::generate(), tr_net::SocketAddr::parse("127.0.0.1:0")};
  if (relay) o.relays = {tr_net::RelayMode::own, {*relay}, std::nullopt, {}};
  return o;
}

// A relay server on 127.0.0.1 with two threads of its own.
struct Relay {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tr_net::RelayServer server{io, {.listen = "127.0.0.1:0"}};
  std::vector<std::thread> threads;
  Relay() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Relay() {
    server.stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  tr_net::RelayUrl url() const { return tr_net::RelayUrl::parse(server.url()); }
};

// "echo/1" answers a request with the same bytes; "sink/1" counts each stream of a connection, several at once, and
// answers with the count when the stream finishes.
tr_net::Router echo_and_sink(std::shared_ptr<tr_net::Endpoint> server) {
  return tr_net::Router::builder(std::move(server))
      .accept("echo/1",
              [](tr_net::Connection c) {
                auto s = c.accept_bi();
                s.write(s.read_to_end(1 << 20));
                s.finish();
                c.closed();
              })
      .accept("sink/1",
              [](tr_net::Connection c) {
                std::vector<std::thread> counting;
                try {
                  for (;;) {
                    counting.emplace_back([s = c.accept_bi()]() mutable {
                      try {
                        std::size_t total = 0;
                        while (auto part = s.read_some(kChunk)) total += part->size();
                        s.write(std::to_string(total));
                        s.finish();
                      } catch (const std::exception&) {
                      }
                    });
                  }
                } catch (const std::exception&) {
                  // The sender closed the connection.
                }
                for (auto& t : counting) t.join();
              })
      .spawn();
}

// Dial, open, one request and its reply, in ms.
double first_reply_ms(tr_net::Endpoint& client, const tr_net::EndpointAddr& target) {
  const auto start = Clock::now();
  auto conn = client.dial(target, "echo/1");
  auto s = conn.open_bi();
  s.write("{\"type\":\"hello\"}");
  s.finish();
  s.read_to_end(1 << 20);
  const double t = ms_since(start);
  conn.close(0, "done");
  return t;
}

// QUIC with `echo_and_sink`. With a relay, the client dials the server's relay alone.
struct Quic {
  explicit Quic(std::optional<tr_net::RelayUrl> relay = std::nullopt)
      : server(tr_net::Endpoint::bind(loopback(relay))), client(tr_net::Endpoint::bind(loopback(relay))) {
    if (relay) {
      server->wait_home_relay(std::chrono::seconds(10));
      client->wait_home_relay(std::chrono::seconds(10));
      target = tr_net::EndpointAddr{server->id(), {*relay}};
    } else {
      target = server->addr();
    }
  }
  std::shared_ptr<tr_net::Endpoint> server;
  std::shared_ptr<tr_net::Endpoint> client;
  std::optional<tr_net::EndpointAddr> target;
  tr_net::Router router = echo_and_sink(server);

  double handshake() {
    const auto start = Clock::now();
    auto conn = client->dial(*target, "echo/1");
    const double t = ms_since(start);
    conn.close(0, "done");
    return t;
  }
  double first_reply() { return first_reply_ms(*client, *target); }
  double megabytes_per_second(std::size_t bytes = kBulkBytes) {
    auto conn = client->dial(*target, "sink/1");
    const auto start = Clock::now();
    auto s = conn.open_bi();
    for (std::size_t sent = 0; sent < bytes; sent += kChunk) s.write(chunk());
    s.finish();
    s.read_to_end(100);
    const double secs = ms_since(start) / 1000;
    conn.close(0, "done");
    return static_cast<double>(bytes) / 1e6 / secs;
  }
};

// TCP: the same two services on two listening sockets.
struct Tcp {
  asio::io_context io;
  asio::ip::tcp::acceptor echo{io, {asio::ip::make_address("127.0.0.1"), 0}};
  asio::ip::tcp::acceptor sink{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::thread> servers;
  std::mutex m;
  std::vector<std::thread> handlers;
  std::atomic<bool> stopping{false};

  Tcp() {
    servers.emplace_back([this] { serve(echo, false); });
    servers.emplace_back([this] { serve(sink, true); });
  }
  ~Tcp() {
    // Each accept is woken by one last connection.
    stopping = true;
    for (auto* a : {&echo, &sink}) {
      asio::ip::tcp::socket s(io);
      asio::error_code ec;
      s.connect(a->local_endpoint(), ec);
    }
    for (auto& t : servers) t.join();
    std::lock_guard lk(m);
    for (auto& t : handlers) t.join();
  }
  void serve(asio::ip::tcp::acceptor& a, bool count) {
    while (true) {
      asio::error_code ec;
      asio::ip::tcp::socket s(a.get_executor());
      a.accept(s, ec);
      if (ec || stopping) return;
      std::lock_guard lk(m);
      handlers.emplace_back([s = std::move(s), count]() mutable {
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buf(kChunk);
        std::size_t total = 0;
        asio::error_code ec;
        while (true) {
          const auto n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          total += n;
          if (!count) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        if (count) {
          const auto text = std::to_string(total);
          asio::write(s, asio::buffer(text), ec);
        } else {
          asio::write(s, asio::buffer(got), ec);
        }
        s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      });
    }
  }
  static std::vector<std::uint8_t> read_all(asio::ip::tcp::socket& s) {
    std::vector<std::uint8_t> out;
    asio::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }
  double connect() {
    asio::ip::tcp::socket s(io);
    const auto start = Clock::now();
    s.connect(echo.local_endpoint());
    return ms_since(start);
  }
  double first_reply() {
    asio::ip::tcp::socket s(io);
    const auto start = Clock::now();
    s.connect(echo.local_endpoint());
    s.set_option(asio::ip::tcp::no_delay(true));
    const std::string request = "{\"type\":\"hello\"}";
    asio::write(s, asio::buffer(request));
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    read_all(s);
    return ms_since(start);
  }
  double megabytes_per_second() {
    asio::ip::tcp::socket s(io);
    s.connect(sink.local_endpoint());
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < kBulkBytes; sent += kChunk) asio::write(s, asio::buffer(chunk()));
    s.shutdown(asio::ip::tcp::socket::shutdown_send);
    read_all(s);
    const double secs = ms_since(start) / 1000;
    return static_cast<double>(kBulkBytes) / 1e6 / secs;
  }
};

// The median of ROUNDS runs after a warm-up; with no rounds, one run alone, as a process's first.
template <typename F>
double run(int rounds, F f) {
  if (rounds <= 0) return f();
  std::vector<double> v;
  f();  // warm-up
  for (int i = 0; i < rounds; ++i) v.push_back(f());
  return median(v);
}

// Sends `bytes` on each of `streams` at once, each of which answers with its count; the MB/s of all of them.
template <typename Open>
double parallel_MBps(int streams, std::size_t bytes, Open open) {
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  std::atomic<bool> short_count{false};
  for (int i = 0; i < streams; ++i) {
    senders.emplace_back([&] {
      if (open(bytes) != bytes) short_count = true;
    });
  }
  for (auto& t : senders) t.join();
  const double secs = ms_since(start) / 1000;
  if (short_count) throw std::runtime_error("a receiver counted fewer bytes than were sent");
  return static_cast<double>(bytes) * streams / 1e6 / secs;
}

void wait_for_end_of_input() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

// The receiving process, with `echo_and_sink`.
int serve_quic() {
  auto server = tr_net::Endpoint::bind(loopback());
  auto router = echo_and_sink(server);
  std::printf("%s\n", tr_net::to_json_value(server->addr()).dump().c_str());
  std::fflush(stdout);
  wait_for_end_of_input();
  router.shutdown();
  return 0;
}

std::size_t quic_send(tr_net::Connection& conn, std::size_t bytes) {
  auto s = conn.open_bi();
  for (std::size_t sent = 0; sent < bytes; sent += kChunk)
    s.write(std::span(chunk()).first(std::min(kChunk, bytes - sent)));
  s.finish();
  const auto answer = s.read_to_end(100);
  return std::stoull(std::string(answer.begin(), answer.end()));
}

// A whole decimal number, or -1.
int number(const char* text) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && n >= 0 && n <= std::numeric_limits<int>::max() ? static_cast<int>(n) : -1;
}

// "one-stream MIB ROUNDS" or "streams N MIB ROUNDS": how many streams at once and what each sends.
struct Bulk {
  int streams = 1;
  std::size_t bytes = 0;
  int rounds = 0;
};

std::optional<Bulk> bulk(int argc, char** argv) {
  const std::string mode = argc > 0 ? argv[0] : "";
  Bulk b;
  int at = 1;
  if (mode == "streams" && argc == 4) {
    b.streams = number(argv[1]);
    at = 2;
  } else if (mode != "one-stream" || argc != 3) {
    return std::nullopt;
  }
  if (b.streams < 1) return std::nullopt;
  b.bytes = (std::strtoull(argv[at], nullptr, 10) << 20) / static_cast<std::size_t>(b.streams);
  b.rounds = number(argv[at + 1]);
  if (b.rounds < 0) return std::nullopt;
  return b;
}

int dial_quic(const tr_net::EndpointAddr& target, int argc, char** argv) {
  const std::string mode = argc > 0 ? argv[0] : "";
  auto client = tr_net::Endpoint::bind(loopback());
  double value = 0;
  if (mode == "first-reply" && argc == 2) {
    value = run(number(argv[1]), [&] { return first_reply_ms(*client, target); });
    std::printf("{\"quic_first_reply_ms\":%.3f}\n", value);
    return 0;
  }
  const auto b = bulk(argc, argv);
  if (!b) {
    std::fprintf(stderr,
                 "transport_bench: --dial ADDR one-stream MIB ROUNDS | streams N MIB ROUNDS | first-reply ROUNDS\n");
    return 2;
  }
  value = run(b->rounds, [&] {
    auto conn = client->dial(target, "sink/1");
    const double mbps = parallel_MBps(b->streams, b->bytes, [&](std::size_t n) { return quic_send(conn, n); });
    conn.close(0, "done");
    return mbps;
  });
  std::printf("{\"quic_MBps\":%.1f,\"streams\":%d}\n", value, b->streams);
  return 0;
}

int serve_tcp() {
  asio::io_context io;
  asio::ip::tcp::acceptor sink{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::printf("%u\n", static_cast<unsigned>(sink.local_endpoint().port()));
  std::fflush(stdout);
  std::atomic<bool> stopping{false};
  std::thread accepting([&] {
    std::vector<std::thread> handlers;
    for (;;) {
      asio::error_code ec;
      asio::ip::tcp::socket s(io);
      sink.accept(s, ec);
      if (ec || stopping) break;
      handlers.emplace_back([s = std::move(s)]() mutable {
        std::vector<std::uint8_t> buf(kChunk);
        std::size_t total = 0;
        asio::error_code ec;
        while (!ec) total += s.read_some(asio::buffer(buf), ec);
        const auto text = std::to_string(total);
        asio::write(s, asio::buffer(text), ec);
        s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      });
    }
    for (auto& t : handlers) t.join();
  });
  wait_for_end_of_input();
  // The accept is woken by one last connection.
  stopping = true;
  asio::ip::tcp::socket last(io);
  asio::error_code ec;
  last.connect(sink.local_endpoint(), ec);
  accepting.join();
  return 0;
}

int dial_tcp(unsigned short port, int argc, char** argv) {
  const auto b = bulk(argc, argv);
  if (!b) {
    std::fprintf(stderr, "transport_bench: --tcp-dial PORT one-stream MIB ROUNDS | streams N MIB ROUNDS\n");
    return 2;
  }
  asio::io_context io;
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  const double value = run(b->rounds, [&] {
    return parallel_MBps(b->streams, b->bytes, [&](std::size_t n) {
      asio::ip::tcp::socket s(io);
      s.connect(to);
      for (std::size_t sent = 0; sent < n; sent += kChunk)
        asio::write(s, asio::buffer(chunk().data(), std::min(kChunk, n - sent)));
      s.shutdown(asio::ip::tcp::socket::shutdown_send);
      const auto answer = Tcp::read_all(s);
      return static_cast<std::size_t>(std::stoull(std::string(answer.begin(), answer.end())));
    });
  });
  std::printf("{\"tcp_MBps\":%.1f,\"streams\":%d}\n", value, b->streams);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (::sodium_init() < 0) return 1;
  if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) return serve_quic();
  if (argc >= 2 && std::strcmp(argv[1], "--tcp-serve") == 0) return serve_tcp();
  if (argc >= 3 && std::strcmp(argv[1], "--dial") == 0)
    return dial_quic(tr_net::EndpointAddr::parse_json(argv[2]), argc - 3, argv + 3);
  if (argc >= 3 && std::strcmp(argv[1], "--tcp-dial") == 0)
    return dial_tcp(static_cast<unsigned short>(number(argv[2])), argc - 3, argv + 3);
  const bool relay_only = argc >= 3 && std::strcmp(argv[1], "--relay-stream") == 0;
  if (argc >= 3 && (std::strcmp(argv[1], "--one-stream") == 0 || relay_only)) {
    const std::size_t bytes = std::strtoull(argv[2], nullptr, 10) << 20;
    const int rounds = argc >= 4 ? static_cast<int>(std::strtol(argv[3], nullptr, 10)) : kBulkRounds;
    if (bytes == 0 || rounds < 1) return 2;
    std::optional<Relay> relay;
    if (relay_only) relay.emplace();
    Quic quic(relay ? std::optional(relay->url()) : std::nullopt);
    const double mbps = run(rounds, [&] { return quic.megabytes_per_second(bytes); });
    std::printf("{\"%s\":%.1f}\n", relay_only ? "relay_MBps" : "quic_MBps", mbps);
    quic.router.shutdown();
    return 0;
  }
  Quic quic;
  Tcp tcp;
  Relay relay;
  Quic relayed(relay.url());
  const double quic_handshake = run(kRounds, [&] { return quic.handshake(); });
  const double tcp_connect = run(kRounds, [&] { return tcp.connect(); });
  const double quic_first = run(kRounds, [&] { return quic.first_reply(); });
  const double tcp_first = run(kRounds, [&] { return tcp.first_reply(); });
  const double quic_mbps = run(kBulkRounds, [&] { return quic.megabytes_per_second(); });
  const double tcp_mbps = run(kBulkRounds, [&] { return tcp.megabytes_per_second(); });
  const double relay_mbps = run(kBulkRounds, [&] { return relayed.megabytes_per_second(kRelayBytes); });
  std::printf("%-22s %12s %12s\n", "median", "QUIC", "TCP");
  std::printf("%-22s %12.3f %12.3f\n", "connect (ms)", quic_handshake, tcp_connect);
  std::printf("%-22s %12.3f %12.3f\n", "first reply (ms)", quic_first, tcp_first);
  std::printf("%-22s %12.1f %12.1f\n", "one stream (MB/s)", quic_mbps, tcp_mbps);
  std::printf("%-22s %12.1f\n", "over the relay (MB/s)", relay_mbps);
  std::printf(
      "{\"quic_handshake_ms\":%.3f,\"quic_first_reply_ms\":%.3f,\"quic_MBps\":%.1f,\"relay_MBps\":%.1f,"
      "\"tcp_connect_ms\":%.3f,\"tcp_first_reply_ms\":%.3f,\"tcp_MBps\":%.1f}\n",
      quic_handshake, quic_first, quic_mbps, relay_mbps, tcp_connect, tcp_first, tcp_mbps);
  quic.router.shutdown();
  relayed.router.shutdown();
  return 0;
}
