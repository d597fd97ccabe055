/*
 * Cuts text into windows for embedding, and packs embedding vectors into base64 strings and back.
 * chunks joins the lines of each window, trims the result with cut_at_boundary and drops it when
 * has_text finds only white space. quantize and dequantize are a pair: the scale that the first
 * returns has to be stored with its string and given to the second. No state is shared between
 * calls.
 */
#include "chunk.hpp"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"

namespace tr_library::chunk {

namespace {

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::size_t cut_at_boundary(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  // s[max] is the first byte left out; while it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back.
  std::size_t at = max;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

// More than white space: the look ends at the first character that is not.
bool has_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = tr_core::unicode::decode(s, i);
    if (!tr_core::unicode::is_space(d.cp)) return true;
    i += d.len;
  }
  return false;
}

}  // namespace

std::vector<Chunk> chunks(std::string_view text) {
  auto lines = tr_core::text::split_lines(text);
  std::vector<Chunk> out;
  for (std::size_t offset = 0; offset < lines.size(); offset += kStride) {
    std::size_t end = std::min(offset + kWindow, lines.size());
    std::string joined;
    for (std::size_t i = offset; i < end; ++i) {
      if (i > offset) joined += '\n';
      joined += lines[i];
      // The cut below looks no further than the byte at kMaxChunkBytes, so lines joined after this
      // point would be thrown away.
      if (joined.size() > kMaxChunkBytes + 4) break;
    }
    joined.resize(cut_at_boundary(joined, kMaxChunkBytes));
    // end_line is the end of the window even when its text was cut short, and n counts only the
    // chunks kept, so numbers have no gaps.
    if (has_text(joined))
      out.push_back(Chunk{.n = out.size(), .start_line = offset + 1, .end_line = end, .text = std::move(joined)});
    if (end == lines.size()) break;
  }
  return out;
}

std::pair<std::string, float> quantize(const std::vector<float>& v) {
  float m = 0.0f;
  for (float x : v)
    if (!std::isnan(x)) m = std::max(m, std::fabs(x));
  // The largest magnitude maps to 127: for {1, -0.25} the step is 1/127 and the bytes are 127 and
  // -32. The lower bound keeps the step above zero for an empty or all-zero vector.
  float s = std::max(m, std::numeric_limits<float>::min()) / 127.0f;
  std::vector<unsigned char> bytes;
  bytes.reserve(v.size());
  for (float x : v) {
    // NaN becomes 0, as converting it to an integer type is undefined.
    float q = std::isnan(x) ? 0.0f : std::round(x / s);
    q = std::clamp(q, -127.0f, 127.0f);
    bytes.push_back(static_cast<unsigned char>(static_cast<signed char>(q)));
  }
  std::string b64(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminating NUL
  return {b64, s};
}

std::optional<std::vector<float>> dequantize(std::string_view q, float s) {
  if (q.size() % 4 != 0) return std::nullopt;
  if (q.empty()) return std::vector<float>{};
  std::vector<unsigned char> bytes(q.size() / 4 * 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), q.data(), q.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != q.data() + q.size())
    return std::nullopt;
  std::vector<float> out;
  out.reserve(len);
  double sum = 0;
  for (std::size_t i = 0; i < len; ++i) {
    float x = static_cast<float>(static_cast<signed char>(bytes[i])) * s;
    out.push_back(x);
    sum += static_cast<double>(x) * x;
  }
  // An all-zero vector has no direction and is returned as it is, which avoids a division by zero.
  if (sum > 0) {
    auto norm = static_cast<float>(std::sqrt(sum));
    for (float& x : out) x /= norm;
  }
  return out;
}

}  // namespace tr_library::chunk
