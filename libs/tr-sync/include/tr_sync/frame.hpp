#pragma once
// Peer frames of device sync, pairing and the team protocols: a 4-byte
// big-endian payload length, then the payload.
#include <cstdint>
#include <span>
#include <vector>

#include "tr_sync/stream.hpp"

namespace tr_sync {

// The largest payload any reader accepts: 64 MiB.
inline constexpr std::uint32_t kMaxFrame = 64U * 1024U * 1024U;

// Reads one frame and returns its payload, possibly empty. Fails with "message too large ({} bytes)" above `limit`
// (capped at kMaxFrame; the caller passes the bound of the message it expects), reading nothing more, and with "peer
// closed the stream" over the transport's error when the stream ends, is reset or is lost before the whole frame
// arrived.
std::vector<std::uint8_t> read_frame(RecvStream& in, std::uint32_t limit = kMaxFrame);

// Writes the header and then the payload. The limit is the reader's to check; only a payload whose length does not fit
// the header fails, before anything is written. A write the transport refuses throws its error unchanged.
void write_frame(SendStream& out, std::span<const std::uint8_t> payload);

}  // namespace tr_sync
