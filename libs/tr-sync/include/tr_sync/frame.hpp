#pragma once
// Frames of every peer protocol: a 4-byte big-endian length, then the payload. Pairing, device sync and the team
// protocols carry bytes in them; the session, agent and browser protocols one compact JSON value.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_sync/stream.hpp"

namespace tr_sync {

// What a protocol's reader says of a frame above its limit ("{}": the announced length) and of a stream that ended
// or failed inside one (over the transport's error).
struct FrameWords {
  std::string_view too_large;
  std::string_view cut_short;
};

// Pairing, device sync and the team protocols: at most 64 MiB.
inline constexpr FrameWords kPeerFrameWords{"message too large ({} bytes)", "peer closed the stream"};
inline constexpr std::uint32_t kMaxFrame = 64U * 1024U * 1024U;

// The JSON protocols: at most 16 MiB unless the reader gives less.
inline constexpr FrameWords kJsonFrameWords{"frame too large ({} bytes)", "connection lost"};
inline constexpr std::uint32_t kMaxJsonFrame = 16U * 1024U * 1024U;

// Reads one frame of at most `limit` payload bytes. None when the peer finished its side before the first header
// byte. Fails with `words.too_large` above the limit, reading nothing more, and with `words.cut_short` over the
// transport's error when the stream ends, is reset or is lost inside a frame. The payload's buffer grows as the
// bytes arrive (64 KiB first, then doubling), so an announced length costs memory only once the bytes came.
std::optional<std::vector<std::uint8_t>> read_frame_or_end(RecvStream& in, std::uint32_t limit,
                                                           const FrameWords& words);

// Writes the header and then the payload (none for an empty one). The limit is the reader's to check; only a payload
// whose length does not fit the header fails, with `words.too_large`, before anything is written. A write the
// transport refuses throws its error unchanged.
void write_frame(SendStream& out, std::span<const std::uint8_t> payload, const FrameWords& words = kPeerFrameWords);

// A peer frame's payload, possibly empty, with the peer words: `limit` is capped at kMaxFrame, and an end before the
// header fails too ("peer closed the stream: the stream ended after 0 of 4 bytes").
std::vector<std::uint8_t> read_frame(RecvStream& in, std::uint32_t limit = kMaxFrame);

// A JSON frame's body, unparsed, with the JSON words; none at the peer's finish between frames.
std::optional<std::vector<std::uint8_t>> read_json_frame_body(RecvStream& in, std::uint32_t limit = kMaxJsonFrame);

// False when the JSON text, read, would build a tree of more than 16 times its size and 64 KiB: its values,
// containers and members counted outside strings, at what each costs.
bool tree_fits(std::string_view body);

// A JSON frame's body parsed: fails as read_json_frame_body does, with "frame holds too many values ({} bytes)" when
// !tree_fits, and with the JSON reader's error.
std::optional<tr_core::json::Value> read_json_frame(RecvStream& in, std::uint32_t limit = kMaxJsonFrame);

// Writes the value's compact JSON as one frame. The serialiser's error comes before anything is written.
void write_json_frame(SendStream& out, const tr_core::json::Value& value);
void write_json_frame(SendStream& out, const tr_core::json::Ordered& value);
// The same writing of a body already serialised.
void write_json_frame_body(SendStream& out, std::string_view body);

}  // namespace tr_sync
