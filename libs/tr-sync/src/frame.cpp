// Reading and writing frames.
#include "tr_sync/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <string>

#include "tr_core/base/error.hpp"

namespace tr_sync {

namespace {

// The payload's first allocation; it doubles from there as bytes arrive.
constexpr std::size_t kFirstChunk = std::size_t{64} * 1024U;

[[noreturn]] void too_large(const FrameWords& words, std::uint64_t length) {
  throw tr_core::Error(fmt::format(fmt::runtime(words.too_large), length));
}

// Fills `into` from `from` bytes already read; an early end throws with the counts.
void read_exact(RecvStream& in, std::span<std::uint8_t> into, std::size_t from) {
  std::size_t got = from;
  while (got < into.size()) {
    const std::size_t n = in.read_some(into.subspan(got));
    if (n == 0) throw tr_core::Error(fmt::format("the stream ended after {} of {} bytes", got, into.size()));
    got += n;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_frame_or_end(RecvStream& in, std::uint32_t limit,
                                                           const FrameWords& words) {
  std::array<std::uint8_t, 4> header{};
  std::vector<std::uint8_t> payload;
  std::uint32_t length = 0;
  try {
    const std::size_t first = in.read_some(header);
    if (first == 0) return std::nullopt;  // the peer finished between frames
    read_exact(in, header, first);
    length = (std::uint32_t{header[0]} << 24U) | (std::uint32_t{header[1]} << 16U) | (std::uint32_t{header[2]} << 8U) |
             std::uint32_t{header[3]};
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap(std::string(words.cut_short), e);
  }
  if (length > limit) too_large(words, length);
  try {
    std::size_t got = 0;
    while (got < length) {
      if (got == payload.size()) {
        payload.resize(std::min<std::size_t>(length, std::max(kFirstChunk, 2 * payload.size())));
      }
      const std::size_t n = in.read_some(std::span(payload).subspan(got));
      if (n == 0) throw tr_core::Error(fmt::format("the stream ended after {} of {} bytes", got, length));
      got += n;
    }
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap(std::string(words.cut_short), e);
  }
  return payload;
}

void write_frame(SendStream& out, std::span<const std::uint8_t> payload, const FrameWords& words) {
  // The header cannot say more; such a payload would go out with a wrong length.
  if (payload.size() > UINT32_MAX) too_large(words, payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<std::uint8_t, 4> header{static_cast<std::uint8_t>(length >> 24U),
                                           static_cast<std::uint8_t>(length >> 16U),
                                           static_cast<std::uint8_t>(length >> 8U), static_cast<std::uint8_t>(length)};
  out.write_all(header);
  if (!payload.empty()) out.write_all(payload);
}

std::vector<std::uint8_t> read_frame(RecvStream& in, std::uint32_t limit) {
  auto payload = read_frame_or_end(in, std::min(limit, kMaxFrame), kPeerFrameWords);
  if (!payload) {
    throw tr_core::Error::wrap(std::string(kPeerFrameWords.cut_short),
                               tr_core::Error("the stream ended after 0 of 4 bytes"));
  }
  return std::move(*payload);
}

std::optional<std::vector<std::uint8_t>> read_json_frame_body(RecvStream& in, std::uint32_t limit) {
  return read_frame_or_end(in, limit, kJsonFrameWords);
}

bool tree_fits(std::string_view body) {
  // What the parsed tree takes, about: a value's slot, a container's own allocation, an object member's node
  // with its key.
  constexpr std::uint64_t kValue = 32;
  constexpr std::uint64_t kContainer = 64;
  constexpr std::uint64_t kMember = 96;
  const std::uint64_t budget = std::uint64_t{16} * body.size() + std::uint64_t{64} * 1024U;
  std::uint64_t cost = kValue;
  bool in_string = false;
  bool escaped = false;
  for (const char c : body) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        cost += kContainer;
        break;
      case ',':
        cost += kValue;
        break;
      case ':':
        cost += kMember;
        break;
      default:
        break;
    }
    if (cost > budget) return false;
  }
  return true;
}

std::optional<tr_core::json::Value> read_json_frame(RecvStream& in, std::uint32_t limit) {
  auto body = read_json_frame_body(in, limit);
  if (!body) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  if (!tree_fits(text)) tr_core::fail("frame holds too many values ({} bytes)", text.size());
  return tr_core::json::parse(text);
}

void write_json_frame_body(SendStream& out, std::string_view body) {
  write_frame(out, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), kJsonFrameWords);
}

void write_json_frame(SendStream& out, const tr_core::json::Value& value) {
  write_json_frame_body(out, tr_core::json::write(value));
}

void write_json_frame(SendStream& out, const tr_core::json::Ordered& value) {
  write_json_frame_body(out, tr_core::json::write(value));
}

}  // namespace tr_sync
