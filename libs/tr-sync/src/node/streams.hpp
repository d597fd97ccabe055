#pragma once
// The transport's stream as the halves frames travel on, with a deadline for
// every read and the bytes counted in the node.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "node/inner.hpp"
#include "tr_core/base/error.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_sync/stream.hpp"

namespace tr_sync::detail {

using Clock = std::chrono::steady_clock;

class NetStream : public RecvStream, public SendStream {
 public:
  NetStream(tr_net::Stream& stream, Inner& inner, Clock::time_point deadline)
      : stream_(stream), inner_(inner), deadline_(deadline) {}

  std::size_t read_some(std::span<std::uint8_t> into) override {
    // Rounded up, so a read that runs out of time ends at the deadline, not before it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) tr_core::fail("the time ran out");
    auto got = stream_.read_some(into.size(), left);
    if (!got) return 0;
    std::memcpy(into.data(), got->data(), got->size());
    inner_.bytes_received += got->size();
    return got->size();
  }

  void write_all(std::span<const std::uint8_t> bytes) override {
    stream_.write(bytes);
    inner_.bytes_sent += bytes.size();
  }

 private:
  tr_net::Stream& stream_;
  Inner& inner_;
  Clock::time_point deadline_;
};

// The time left until the deadline, never negative.
inline std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Dials within `limit`; nothing when the time ran out first (the dial goes on
// alone and its connection is dropped).
std::optional<tr_net::Connection> dial_within(const std::shared_ptr<tr_net::Endpoint>& endpoint,
                                              const tr_net::EndpointAddr& addr, std::string_view alpn,
                                              std::chrono::milliseconds limit);

// Waits until the peer closed the connection, at most `limit`.
void wait_for_close(const tr_net::Connection& conn, std::chrono::milliseconds limit);

// Saves the peer's address unless the store already has a fuller one for it.
void save_peer_address(tr_core::store::Store& store, const tr_net::EndpointAddr& addr);

tr_core::model::Time utc_now();

}  // namespace tr_sync::detail
