#pragma once
// Helpers of the node's protocol handlers: time left, closes and peer addresses.
#include <algorithm>
#include <chrono>

#include "node/inner.hpp"
#include "tr_net/endpoint.hpp"

namespace tr_sync::detail {

using Clock = std::chrono::steady_clock;

// The time left until the deadline, never negative.
inline std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Waits until the peer closed the connection, at most `limit`.
void wait_for_close(const tr_net::Connection& conn, std::chrono::milliseconds limit);

// Saves the peer's address unless the store already has a fuller one for it.
void save_peer_address(tr_core::store::Store& store, const tr_net::EndpointAddr& addr);

tr_core::model::Time utc_now();

}  // namespace tr_sync::detail
