#pragma once
// Frames of the session, agent and browser protocols: a 4-byte big-endian body
// length, then one compact JSON value.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_sync/stream.hpp"

namespace tr_remote {

// The largest body a reader accepts unless told less: 16 MiB.
inline constexpr std::uint32_t kMaxFrame = 16U * 1024U * 1024U;

// Reads one frame of at most `limit` body bytes and parses its body. None when the peer finished its side before
// the first header byte. Fails with "connection lost" over the transport's error when the stream ends, is reset or
// is lost inside a frame, with "frame too large ({} bytes)" above the limit (reading nothing more), with
// "frame holds too many values ({} bytes)" when !tree_fits, and with the JSON reader's error. The body's buffer grows
// with the bytes that arrived.
std::optional<tr_core::json::Value> read_frame(tr_sync::RecvStream& in, std::uint32_t limit = kMaxFrame);

// The same reading without the parse: the body's bytes.
std::optional<std::vector<std::uint8_t>> read_frame_body(tr_sync::RecvStream& in, std::uint32_t limit = kMaxFrame);

// False when the JSON text, read, would build a tree of more than 16 times its size and 64 KiB: its values,
// containers and members counted outside strings, at what each costs.
bool tree_fits(std::string_view body);

// Writes the value's compact JSON: the length, then the body. The serialiser's error comes before anything is
// written; the transport's write error comes unchanged.
void write_frame(tr_sync::SendStream& out, const tr_core::json::Value& value);
void write_frame(tr_sync::SendStream& out, const tr_core::json::Ordered& value);
// The same writing of a body already serialised.
void write_frame_body(tr_sync::SendStream& out, std::string_view body);

}  // namespace tr_remote
