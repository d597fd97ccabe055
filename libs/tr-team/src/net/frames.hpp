#pragma once
// Team frames on a transport stream: reads that end by a deadline, bytes counted.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tr_net/endpoint.hpp"
#include "tr_sync/frame.hpp"
#include "tr_sync/stream.hpp"
#include "tr_team/net/protocol.hpp"

namespace tr_team::net {

using Clock = std::chrono::steady_clock;

// True on a thread while it serves a teammate's connection.
bool serving_here();

class FrameStream final : public tr_sync::RecvStream, public tr_sync::SendStream {
 public:
  FrameStream(tr_net::Stream& stream, std::optional<Clock::time_point> deadline, WireCount* wire)
      : stream_(stream), deadline_(deadline), wire_(wire) {}

  std::size_t read_some(std::span<std::uint8_t> into) override {
    tr_net::Timeout timeout;
    if (deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) throw tr_net::Error(tr_net::ErrorKind::timed_out, "timed out");
      timeout = left;
    }
    auto got = stream_.read_some(into.size(), timeout);
    if (!got) return 0;
    std::memcpy(into.data(), got->data(), got->size());
    if (wire_ != nullptr) wire_->received += got->size();
    return got->size();
  }

  void write_all(std::span<const std::uint8_t> bytes) override {
    stream_.write(bytes);
    if (wire_ != nullptr) wire_->sent += bytes.size();
  }

  std::string read_message() {
    const auto bytes = tr_sync::read_frame(*this);
    return {bytes.begin(), bytes.end()};
  }

  void write_message(std::string_view json) {
    tr_sync::write_frame(*this, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  }

 private:
  tr_net::Stream& stream_;
  std::optional<Clock::time_point> deadline_;
  WireCount* wire_;
};

}  // namespace tr_team::net
