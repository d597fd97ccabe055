#pragma once
// The comparisons every ordering of memory results shares: scores by the
// IEEE 754 total order, texts byte-wise.
#include <bit>
#include <compare>
#include <cstdint>
#include <string_view>

namespace tr_memory::order {

// IEEE 754 totalOrder: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
inline std::strong_ordering total_cmp(float a, float b) {
  auto key = [](float f) {
    auto bits = std::bit_cast<std::int32_t>(f);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  };
  return key(a) <=> key(b);
}

inline std::strong_ordering total_cmp(double a, double b) {
  auto key = [](double f) {
    auto bits = std::bit_cast<std::int64_t>(f);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) <=> key(b);
}

// Byte-wise comparison of UTF-8 texts (a prefix comes first).
inline std::strong_ordering bytes_cmp(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace tr_memory::order
