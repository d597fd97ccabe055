#pragma once
// Text cut into overlapping windows of lines, and embeddings packed as signed bytes with a scale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tr_library::chunk {

struct Chunk {
  std::uint64_t n = 0;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::string text{};
  bool operator==(const Chunk&) const = default;
};

inline constexpr std::size_t kWindow = 40;
inline constexpr std::size_t kStride = 34;
inline constexpr std::size_t kMaxChunkBytes = 2000;

// The windows of 40 lines every 34 lines, each cut to 2000 bytes on a character boundary;
// blank windows give no chunk.
std::vector<Chunk> chunks(std::string_view text);

// Base64 of one signed byte per element, and the value of one step.
std::pair<std::string, float> quantize(const std::vector<float>& v);
// The bytes times the scale, made unit length; nothing when `q` is not canonical base64.
std::optional<std::vector<float>> dequantize(std::string_view q, float s);

}  // namespace tr_library::chunk
