#pragma once
// Strangers of a listener on loopback: devices with keys of their own that no team or pairing
// knows, each dialling the listener and sending the largest first frame it offers, or stalling
// after two bytes, and dialling again once the listener ends them. And the memory of a process
// as /proc tells it.
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr_net/endpoint.hpp"
#include "tr_net/error.hpp"

namespace tr_test {

// The resident memory of a process in KiB: its peak (VmHWM) and now (VmRSS); zeros once it is gone.
struct ProcessMemory {
  long peak_kib = 0;
  long resident_kib = 0;
};

inline ProcessMemory process_memory(pid_t pid) {
  ProcessMemory out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) out.peak_kib = std::stol(line.substr(6));
    if (line.rfind("VmRSS:", 0) == 0) out.resident_kib = std::stol(line.substr(6));
  }
  return out;
}

// A JSON text of exactly `size` bytes (at least 2) that makes a reader build as many values as it
// can: a list of empty objects.
inline std::string dense_json(std::size_t size) {
  std::string body;
  if (size >= 4) body = "{}";
  while (body.size() + 3 <= size - 2) body += ",{}";
  body.resize(size - 2, ' ');
  return "[" + body + "]";
}

class StrangerCrowd {
 public:
  enum class Move {
    largest_frame,  // a header announcing `frame_bytes`, then that many bytes of dense_json
    stall,          // two bytes of a header, then nothing
  };
  struct Options {
    int count = 16;
    Move move = Move::stall;
    std::uint32_t frame_bytes = 0;
    // Dial again as soon as the listener ended the connection; else each stranger goes once.
    bool redial = true;
    // The loopback address the strangers dial from.
    std::array<std::uint8_t, 4> from{127, 0, 0, 1};
  };

  StrangerCrowd(const tr_net::EndpointAddr& to, std::string alpn, Options options)
      : to_(to), alpn_(std::move(alpn)), options_(options) {
    if (options_.move == Move::largest_frame) payload_ = dense_json(options_.frame_bytes);
    for (int i = 0; i < options_.count; ++i) {
      auto endpoint = tr_net::Endpoint::bind(
          {.key = tr_net::SecretKey::generate(), .bind = tr_net::SocketAddr::v4(options_.from, 0)});
      endpoints_.push_back(endpoint);
      threads_.emplace_back([this, endpoint] { run(*endpoint); });
    }
  }
  ~StrangerCrowd() { stop(); }
  StrangerCrowd(const StrangerCrowd&) = delete;
  StrangerCrowd& operator=(const StrangerCrowd&) = delete;

  // Waits until every stranger that goes once is done, at most `limit`; true when they are.
  bool wait_done(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (done_ < options_.count) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void stop() {
    running_ = false;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    for (auto& e : endpoints_) e->close();
    endpoints_.clear();
  }
  // Connections the listener let past the handshake.
  int connected() const { return connected_; }

 private:
  void run(tr_net::Endpoint& endpoint) {
    while (running_) {
      try {
        once(endpoint);
      } catch (const std::exception&) {
        // Refused, closed or cut off: the next dial, if any, starts afresh.
      }
      if (!options_.redial) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ++done_;
  }

  void once(tr_net::Endpoint& endpoint) {
    auto conn = [&] {
      try {
        return endpoint.dial(to_, alpn_);
      } catch (const tr_net::Error& e) {
        // The listener's own close comes only once its handshake has ended, and can reach this side
        // before the dial wakes to see it done: that stranger was let past the handshake too.
        if (e.close() && e.close()->kind == tr_net::CloseKind::application) ++connected_;
        throw;
      }
    }();
    ++connected_;
    auto stream = conn.open_bi(std::chrono::milliseconds(5000));
    if (options_.move == Move::stall) {
      stream.write(std::string_view("\0\0", 2));
    } else {
      const std::uint32_t n = options_.frame_bytes;
      const std::array<std::uint8_t, 4> header{static_cast<std::uint8_t>(n >> 24U), static_cast<std::uint8_t>(n >> 16U),
                                               static_cast<std::uint8_t>(n >> 8U), static_cast<std::uint8_t>(n)};
      stream.write(header);
      constexpr std::size_t kPiece = 256 * 1024;
      for (std::size_t at = 0; at < payload_.size() && running_ && !conn.close_reason(); at += kPiece)
        stream.write(std::string_view(payload_).substr(at, kPiece));
      stream.finish();
    }
    // Held until the listener ends it.
    while (running_ && !conn.close_reason()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!conn.close_reason()) conn.close(0, "done");
  }

  tr_net::EndpointAddr to_;
  std::string alpn_;
  Options options_;
  std::string payload_;
  std::atomic<bool> running_{true};
  std::atomic<int> done_{0};
  std::atomic<int> connected_{0};
  std::vector<std::shared_ptr<tr_net::Endpoint>> endpoints_;
  std::vector<std::thread> threads_;
};

}  // namespace tr_test
