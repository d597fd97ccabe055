/*
 * Converts bytes to and from two forms of base64: the padded standard one through libsodium, and
 * the unpadded URL form by hand. The decoders treat bad input differently: decode returns nothing,
 * while decode_url fails with a message about what is wrong. Both URL functions use the same
 * alphabet string, in which a symbol's position is its value.
 */
#include "tr_core/base/base64.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"

namespace tr_core::base64 {

std::string encode(std::string_view bytes) {
  // The length includes a terminating NUL: three bytes need four symbols, so 5.
  const std::size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // without the terminating NUL
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  // An upper limit that also covers a partial group: 5 symbols give 5 / 4 * 3 + 3 = 6 bytes. The
  // real length is set after decoding.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // sodium_init may be called repeatedly; only a negative result is a failure. Given `end`, the
  // decoder reports where it stopped, so the comparison with the end of the text is what refuses
  // trailing characters.
  if (sodium_init() < 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

namespace {

constexpr std::string_view kB64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string encode_url(std::string_view bytes) {
  std::string out;
  // The exact length without padding: 1 byte gives (4 + 2) / 3 = 2 symbols, 2 bytes give 3, and 3
  // bytes give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned bytes matter: a negative char would otherwise spread its sign over the
    // bits of its neighbours.
    const std::uint32_t v = (std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16U) |
                            (std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8U) |
                            std::uint32_t{static_cast<std::uint8_t>(bytes[i + 2])};
    for (int shift = 18; shift >= 0; shift -= 6) out += kB64Alphabet[(v >> static_cast<unsigned>(shift)) & 63U];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over fills two symbols, and two bytes fill three. The bits of the last symbol
  // that hold no data stay zero, which decode_url insists on.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16U;
    out += kB64Alphabet[(v >> 18U) & 63U];
    out += kB64Alphabet[(v >> 12U) & 63U];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16U) |
                            (std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8U);
    out += kB64Alphabet[(v >> 18U) & 63U];
    out += kB64Alphabet[(v >> 12U) & 63U];
    out += kB64Alphabet[(v >> 6U) & 63U];
  }
  return out;
}

// Only the canonical unpadded form of some bytes is accepted.
std::string decode_url(std::string_view text) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t k = 0; k < kB64Alphabet.size(); ++k) value[static_cast<std::uint8_t>(kB64Alphabet[k])] = int(k);
  // One symbol carries 6 bits, too few for a byte, so no input encodes to such a length.
  if (text.size() % 4 == 1) fail("invalid length {}: a last group of one character", text.size());
  std::string out;
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = value[static_cast<std::uint8_t>(text[i])];
    if (v < 0) fail("invalid symbol {} at offset {}", json::quote(text.substr(i, 1)), i);
    // Old bits run off the top of the unsigned number, which is harmless: after each step fewer
    // than 8 low bits are still waiting.
    acc = (acc << 6U) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFFU);
    }
  }
  // "QQ" is 16, 16: it yields the byte 65 and leaves four zero bits. "QR" would yield the same
  // byte but leaves a 1, so it is refused, and no two texts decode to the same bytes.
  if ((acc & ((1U << bits) - 1U)) != 0) fail("invalid last symbol: its unused bits are not zero");
  return out;
}

}  // namespace tr_core::base64
