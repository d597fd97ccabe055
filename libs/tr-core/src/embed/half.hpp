/*
 * Moves the sign, exponent and mantissa fields between the 16-bit and 32-bit layouts with integer
 * arithmetic, using memcpy to reinterpret the bits. Widening is exact. Narrowing rounds, so a
 * float survives the trip there and back only when half precision can hold it.
 */
#pragma once
// IEEE 754 half precision to single precision and back.
#include <cstdint>
#include <cstring>

namespace tr_core::embed::detail {

inline float half_to_float(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else if (exp != 0) {
    // 112 is the difference of the exponent biases, 127 - 15: 0x3c00 has exponent 15, which
    // becomes 127, giving 1.0.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal: shift the mantissa up until its leading 1 reaches the hidden bit.
    int e = -1;
    do {
      ++e;
      mant <<= 1;
    } while ((mant & 0x400u) == 0);
    // The smallest subnormal, mant = 1, takes ten shifts and leaves e = 9, so the exponent field
    // is 103 and the result 2^-24.
    bits = sign | (static_cast<std::uint32_t>(112 - e) << 23) | ((mant & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline float bf16_to_float(std::uint16_t h) {
  std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Single to half precision, rounding to nearest even.
inline std::uint16_t float_to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t absx = x & 0x7fffffffu;
  if (absx >= 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0));
  if (absx >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past the largest half
  const int exp = static_cast<int>(absx >> 23) - 127;
  if (exp >= -14) {
    const std::uint32_t mant = absx & 0x7fffffu;
    std::uint32_t h = (static_cast<std::uint32_t>(exp + 15) << 10) | (mant >> 13);
    const std::uint32_t rest = mant & 0x1fffu;
    // A carry out of the mantissa runs into the exponent and gives the right next value: 0x3bff
    // rounded up is 0x3c00, or 1.0.
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  // At exp = -25 the shift below is 24 and h starts at 0: exactly 2^-25 is a tie and stays zero,
  // anything larger rounds up to 2^-24.
  if (exp < -25) return sign;
  // Subnormal half: value = m * 2^-24.
  const std::uint32_t mant = (absx & 0x7fffffu) | 0x800000u;
  const int shift = -exp - 14 + 13;
  std::uint32_t h = mant >> shift;
  const std::uint32_t rest = mant & ((1u << shift) - 1);
  const std::uint32_t half = 1u << (shift - 1);
  if (rest > half || (rest == half && (h & 1u))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

}  // namespace tr_core::embed::detail
