#pragma once
// Team messages as frames on a transport stream.
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "tr_sync/frame.hpp"
#include "tr_sync/stream.hpp"

namespace tr_team::net {

using Clock = std::chrono::steady_clock;

// True on a thread while it serves a teammate's connection.
bool serving_here();

inline std::string read_message(tr_sync::RecvStream& in) {
  const auto bytes = tr_sync::read_frame(in);
  return {bytes.begin(), bytes.end()};
}

inline void write_message(tr_sync::SendStream& out, std::string_view json) {
  tr_sync::write_frame(out, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

}  // namespace tr_team::net
