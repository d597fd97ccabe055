// A listening endpoint on 127.0.0.1 under a flood of 10,000 replayed client
// Initials, each under a connection ID of its own, sent within about 0.8 s:
// the listener's resident memory before, at its peak over the next 10 s (the
// handshake time-out), and how many Initials were answered with a Retry.
// Prints a table, then one JSON line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

class Udp {
 public:
  Udp() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  std::uint16_t port() const { return port_; }
  void send(const std::vector<std::uint8_t>& d, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds within) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(2048);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The first Initials of real dials, caught by a socket that never answers.
std::vector<std::vector<std::uint8_t>> catch_initials(const tr_net::EndpointId& id, std::size_t n) {
  std::vector<std::vector<std::uint8_t>> out;
  std::set<std::vector<std::uint8_t>> ids;
  while (out.size() < n) {
    Udp catcher;
    auto dialler = tr_net::Endpoint::bind({tr_net::SecretKey::generate(), tr_net::SocketAddr::parse("127.0.0.1:0")});
    const tr_net::EndpointAddr to{id, {tr_net::SocketAddr::parse("127.0.0.1:" + std::to_string(catcher.port()))}};
    const std::size_t want = std::min(kDialsAtOnce, n - out.size());
    std::vector<std::thread> dials;
    for (std::size_t i = 0; i < want; ++i) {
      dials.emplace_back([&] {
        try {
          (void)dialler->dial(to, "flood/1");
        } catch (const std::exception&) {
        }
      });
    }
    std::size_t got = 0;
    const auto until = Clock::now() + 30s;
    while (got < want && Clock::now() < until) {
      auto d = catcher.receive(100ms);
      if (!d || d->size() < 7 || ((*d)[0] & 0xf0) != 0xc0 || d->size() < 6u + (*d)[5]) continue;
      if (ids.insert(std::vector<std::uint8_t>(d->begin() + 6, d->begin() + 6 + (*d)[5])).second) {
        out.push_back(*d);
        ++got;
      }
    }
    dialler->close();
    for (auto& t : dials) t.join();
  }
  return out;
}

}  // namespace

int main() {
  auto listener = tr_net::Endpoint::bind({tr_net::SecretKey::generate(), tr_net::SocketAddr::parse("127.0.0.1:0")});
  auto router =
      tr_net::Router::builder(listener).accept("flood/1", [](const tr_net::Connection& c) { c.closed(); }).spawn();
  const auto initials = catch_initials(listener->id(), kInitials);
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
  Udp flood;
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
