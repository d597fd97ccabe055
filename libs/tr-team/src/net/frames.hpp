#pragma once
// Team messages as frames on a transport stream.
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr_sync/frame.hpp"
#include "tr_sync/stream.hpp"

namespace tr_team::net {

using Clock = std::chrono::steady_clock;

// True on a thread while it serves a teammate's connection.
bool serving_here();

// The bounds of the messages as a reader takes them.
//
// A stranger's first request is either a join through an invite (the team id and the invite's
// grant: about 600 bytes) or a newcomer's first sync with a member that has not heard of its join
// yet, which carries the team's log. A join entry, the largest, is about 700 bytes, so 64 KiB
// holds the log of a team of some ninety members; in a larger team the member learns of the join
// from the member it went through (who admits the newcomer's key once it saw the invite).
inline constexpr std::uint32_t kStrangerRequestLimit = 64U * 1024U;
// A member's request: a sync carries the whole log (at most 700 bytes an entry), every address
// (about 200 bytes a member) and the uuid of every team learning (39 bytes each); a library
// request the stamps of every collection and the hash of every index file (67 bytes each). 16 MiB
// holds ten thousand entries beside two hundred thousand learnings.
inline constexpr std::uint32_t kRequestLimit = 16U * 1024U * 1024U;
// A reply or a final carries learnings, library manifests (up to 16 MiB each) and index files,
// and a reply a library file (up to 25 MiB, a third more in base64): the frame limit.
inline constexpr std::uint32_t kReplyLimit = tr_sync::kMaxFrame;
inline constexpr std::uint32_t kFinalLimit = tr_sync::kMaxFrame;

inline std::string read_message(tr_sync::RecvStream& in, std::uint32_t limit) {
  const auto bytes = tr_sync::read_frame(in, limit);
  return {bytes.begin(), bytes.end()};
}

// A frame's payload as the text it carries, without a copy.
inline std::string_view text_of(const std::vector<std::uint8_t>& payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

inline void write_message(tr_sync::SendStream& out, std::string_view json) {
  tr_sync::write_frame(out, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

}  // namespace tr_team::net
