// One connection kept busy for a while, the process's memory printed every few seconds: several streams at once,
// each a request of a random size echoed back whole, on one connection between two endpoints of this process.
// bench/transport_soak runs it through 10% UDP loss each way, where resent stream frames are split and merged.
//
//   transport_soak_bench [SECONDS] [INTERVAL] [STREAMS]    (300, 10, 8)
//
// A line a sample, then one JSON line: the resident memory after the first sample (the warm-up) and at the end.
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tr_net/endpoint.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLargest = 256u << 10;

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

tr_net::EndpointOptions loopback() { return {tr_net::SecretKey::generate(), tr_net::SocketAddr::parse("127.0.0.1:0")}; }

}  // namespace

int main(int argc, char** argv) {
  if (::sodium_init() < 0) return 1;
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300;
  const long interval = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10;
  const long streams = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 8;
  if (seconds < 1 || interval < 1 || streams < 1) {
    std::fprintf(stderr, "usage: transport_soak_bench [SECONDS] [INTERVAL] [STREAMS]\n");
    return 2;
  }
  auto server = tr_net::Endpoint::bind(loopback());
  auto client = tr_net::Endpoint::bind(loopback());
  // As many answering threads as streams at once, so that a stream held up by loss holds up no other.
  auto router = tr_net::Router::builder(server)
                    .accept("soak/1",
                            [streams](tr_net::Connection c) {
                              std::vector<std::thread> answering;
                              for (long i = 0; i < streams; ++i) {
                                answering.emplace_back([&c] {
                                  try {
                                    for (;;) {
                                      auto s = c.accept_bi();
                                      s.write(s.read_to_end(kLargest));
                                      s.finish();
                                    }
                                  } catch (const std::exception&) {
                                    // The connection ended.
                                  }
                                });
                              }
                              for (auto& t : answering) t.join();
                            })
                    .spawn();
  auto conn = client->dial(server->addr(), "soak/1");

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> echoed{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> failed{0};
  std::vector<std::thread> senders;
  for (long i = 0; i < streams; ++i) {
    senders.emplace_back([&] {
      std::vector<std::uint8_t> request(kLargest);
      ::randombytes_buf(request.data(), request.size());
      while (!stop) {
        const std::size_t n = 1 + ::randombytes_uniform(static_cast<std::uint32_t>(kLargest));
        try {
          auto s = conn.open_bi(std::chrono::seconds(30));
          // In pieces of several sizes, so that frames hold data of several writes.
          for (std::size_t at = 0; at < n;) {
            const std::size_t piece = std::min<std::size_t>(n - at, 1 + ::randombytes_uniform(16u << 10));
            s.write(std::span(request).subspan(at, piece));
            at += piece;
          }
          s.finish();
          const auto back = s.read_to_end(kLargest, std::chrono::seconds(60));
          if (back.size() != n || !std::equal(back.begin(), back.end(), request.begin())) ++failed;
          ++echoed;
          bytes += n;
        } catch (const std::exception& e) {
          ++failed;
          std::fprintf(stderr, "transport_soak_bench: %s\n", e.what());
          if (conn.close_reason()) return;
        }
      }
    });
  }

  const auto start = Clock::now();
  long warm = -1;
  long last = -1;
  std::printf("%8s %12s %12s %12s %8s\n", "seconds", "RSS (KiB)", "streams", "MB echoed", "failed");
  for (long t = interval; t <= seconds; t += interval) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    last = resident_kib();
    if (warm < 0) warm = last;
    std::printf("%8ld %12ld %12llu %12.1f %8llu\n", t, last, static_cast<unsigned long long>(echoed.load()),
                static_cast<double>(bytes.load()) / 1e6, static_cast<unsigned long long>(failed.load()));
    std::fflush(stdout);
    if (conn.close_reason()) break;
  }
  stop = true;
  for (auto& t : senders) t.join();
  conn.close(0, "done");
  router.shutdown();
  std::printf("{\"seconds\":%ld,\"rss_warm_kib\":%ld,\"rss_end_kib\":%ld,\"streams\":%llu,\"failed\":%llu}\n", seconds,
              warm, last, static_cast<unsigned long long>(echoed.load()),
              static_cast<unsigned long long>(failed.load()));
  return failed.load() == 0 ? 0 : 1;
}
