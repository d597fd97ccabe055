// Reading and writing the JSON frames of the remote protocols.
#include "tr_remote/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/error.hpp"

namespace tr_remote {

namespace {

// The body's first allocation; it doubles from there as bytes arrive.
constexpr std::size_t kFirstChunk = std::size_t{64} * 1024U;

// Fills `into` from `from` bytes already read; an early end throws with the counts.
void read_exact(tr_sync::RecvStream& in, std::span<std::uint8_t> into, std::size_t from) {
  std::size_t got = from;
  while (got < into.size()) {
    std::size_t n = in.read_some(into.subspan(got));
    if (n == 0) {
      throw tr_core::Error(fmt::format("the stream ended after {} of {} bytes", got, into.size()));
    }
    got += n;
  }
}

void read_or_lost(tr_sync::RecvStream& in, std::span<std::uint8_t> into, std::size_t from) {
  try {
    read_exact(in, into, from);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("connection lost", e);
  }
}

void write_body(tr_sync::SendStream& out, std::string_view body) {
  if (body.size() > UINT32_MAX) tr_core::fail("frame too large ({} bytes)", body.size());
  auto length = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> header{static_cast<std::uint8_t>(length >> 24U),
                                           static_cast<std::uint8_t>(length >> 16U),
                                           static_cast<std::uint8_t>(length >> 8U), static_cast<std::uint8_t>(length)};
  out.write_all(header);
  out.write_all(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_frame_body(tr_sync::RecvStream& in, std::uint32_t limit) {
  std::array<std::uint8_t, 4> header{};
  std::size_t first = 0;
  try {
    first = in.read_some(header);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("connection lost", e);
  }
  if (first == 0) return std::nullopt;  // the peer finished between frames
  read_or_lost(in, header, first);
  std::uint32_t length = (std::uint32_t{header[0]} << 24U) | (std::uint32_t{header[1]} << 16U) |
                         (std::uint32_t{header[2]} << 8U) | std::uint32_t{header[3]};
  if (length > limit) tr_core::fail("frame too large ({} bytes)", length);
  // Grown as the bytes come, so that a header alone holds next to nothing.
  std::vector<std::uint8_t> body;
  std::size_t got = 0;
  try {
    while (got < length) {
      if (got == body.size()) body.resize(std::min<std::size_t>(length, std::max(kFirstChunk, 2 * body.size())));
      const std::size_t n = in.read_some(std::span(body).subspan(got));
      if (n == 0) throw tr_core::Error(fmt::format("the stream ended after {} of {} bytes", got, length));
      got += n;
    }
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("connection lost", e);
  }
  return body;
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

std::optional<tr_core::json::Value> read_frame(tr_sync::RecvStream& in, std::uint32_t limit) {
  auto body = read_frame_body(in, limit);
  if (!body) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  if (!tree_fits(text)) tr_core::fail("frame holds too many values ({} bytes)", text.size());
  return tr_core::json::parse(text);
}

void write_frame_body(tr_sync::SendStream& out, std::string_view body) { write_body(out, body); }

void write_frame(tr_sync::SendStream& out, const tr_core::json::Value& value) {
  write_body(out, tr_core::json::write(value));
}

void write_frame(tr_sync::SendStream& out, const tr_core::json::Ordered& value) {
  write_body(out, tr_core::json::write(value));
}

}  // namespace tr_remote
