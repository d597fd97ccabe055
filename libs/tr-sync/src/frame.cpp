// Reading and writing peer frames.
#include "tr_sync/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>

#include "tr_core/base/error.hpp"

namespace tr_sync {

namespace {

// The first step of a payload buffer; each later step doubles it.
constexpr std::size_t kFrameChunk = 64 * 1024;

// Fills `into` completely; an end of the stream before that throws with the count read so far.
void read_exact(RecvStream& in, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    std::size_t n = in.read_some(into.subspan(got));
    if (n == 0) {
      throw tr_core::Error(fmt::format("the stream ended after {} of {} bytes", got, into.size()));
    }
    got += n;
  }
}

void read_or_closed(RecvStream& in, std::span<std::uint8_t> into) {
  try {
    read_exact(in, into);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("peer closed the stream", e);
  }
}

}  // namespace

std::vector<std::uint8_t> read_frame(RecvStream& in, std::uint32_t limit) {
  std::array<std::uint8_t, 4> header{};
  read_or_closed(in, header);
  std::uint32_t length = (std::uint32_t{header[0]} << 24U) | (std::uint32_t{header[1]} << 16U) |
                         (std::uint32_t{header[2]} << 8U) | std::uint32_t{header[3]};
  if (length > std::min(limit, kMaxFrame)) tr_core::fail("message too large ({} bytes)", length);
  // The buffer grows as the bytes arrive, so a length announced by anyone
  // costs memory only once the bytes came.
  std::vector<std::uint8_t> payload;
  try {
    while (payload.size() < length) {
      const std::size_t have = payload.size();
      const std::size_t step = std::min<std::size_t>(length - have, std::max<std::size_t>(have, kFrameChunk));
      payload.resize(have + step);
      std::size_t got = 0;
      while (got < step) {
        const std::size_t n = in.read_some(std::span(payload).subspan(have + got, step - got));
        if (n == 0) {
          throw tr_core::Error(fmt::format("the stream ended after {} of {} bytes", have + got, length));
        }
        got += n;
      }
    }
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("peer closed the stream", e);
  }
  return payload;
}

void write_frame(SendStream& out, std::span<const std::uint8_t> payload) {
  // The header cannot say more; such a payload would go out with a wrong length.
  if (payload.size() > UINT32_MAX) tr_core::fail("message too large ({} bytes)", payload.size());
  auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> header{static_cast<std::uint8_t>(length >> 24U),
                                           static_cast<std::uint8_t>(length >> 16U),
                                           static_cast<std::uint8_t>(length >> 8U), static_cast<std::uint8_t>(length)};
  out.write_all(header);
  if (!payload.empty()) out.write_all(payload);
}

}  // namespace tr_sync
