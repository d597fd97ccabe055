// A listening endpoint on 127.0.0.1 under a flood of 10,000 replayed client
// Initials, each under a connection ID of its own, sent within about 0.8 s:
// the listener's resident memory before, at its peak over the next 10 s (the
// handshake time-out), and how many Initials were answered with a Retry.
// Prints a table, then one JSON line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_udp.hpp"
#include "tr_net/endpoint.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kInitials = 10'000;
constexpr std::size_t kDialsAtOnce = 250;
constexpr auto kFloodTime = 800ms;
constexpr auto kWatchTime = 10s;

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main() {
  auto listener = tr_net::Endpoint::bind({tr_net::SecretKey::generate(), tr_net::SocketAddr::parse("127.0.0.1:0")});
  auto router =
      tr_net::Router::builder(listener).accept("flood/1", [](const tr_net::Connection& c) { c.closed(); }).spawn();
  const auto initials = tr_test::caught_initials(listener->id(), kInitials, "flood/1", kDialsAtOnce);
  const std::uint16_t port = listener->bound_sockets().front().port;
  std::this_thread::sleep_for(1s);
  const long before = resident_kib();

  std::atomic<bool> watching{true};
  std::atomic<long> peak{before};
  std::thread watch([&] {
    while (watching) {
      peak = std::max(peak.load(), resident_kib());
      std::this_thread::sleep_for(5ms);
    }
  });
  tr_test::LoopbackUdp flood;
  std::atomic<std::size_t> retries{0};
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      if (auto d = flood.receive(50ms); d && ((*d)[0] & 0xf0) == 0xf0) ++retries;
    }
  });
  const auto start = Clock::now();
  for (std::size_t i = 0; i < initials.size(); ++i) {
    flood.send(initials[i], port);
    // Evenly over the flood's time, in bursts of ten.
    if (i % 10 == 9) std::this_thread::sleep_until(start + kFloodTime * (i + 1) / initials.size());
  }
  const double sent_in = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(kWatchTime);
  watching = false;
  reading = false;
  watch.join();
  reader.join();
  const long after = resident_kib();
  router.shutdown();

  const double mb = 1024.0;
  std::printf("%-36s %10s\n", "measure", "value");
  std::printf("%-36s %10zu\n", "Initials sent", initials.size());
  std::printf("%-36s %10.2f\n", "seconds to send them", sent_in);
  std::printf("%-36s %10.1f\n", "listener memory before, MB", static_cast<double>(before) / mb);
  std::printf("%-36s %10.1f\n", "listener memory at its peak, MB", static_cast<double>(peak.load()) / mb);
  std::printf("%-36s %10.1f\n", "listener memory 10 s on, MB", static_cast<double>(after) / mb);
  std::printf("%-36s %10zu\n", "answered with a Retry", retries.load());
  std::printf(
      "{\"initials\":%zu,\"send_secs\":%.2f,\"rss_before_mb\":%.1f,\"rss_peak_mb\":%.1f,\"rss_after_mb\":%.1f,"
      "\"retries\":%zu}\n",
      initials.size(), sent_in, static_cast<double>(before) / mb, static_cast<double>(peak.load()) / mb,
      static_cast<double>(after) / mb, retries.load());
  return 0;
}
