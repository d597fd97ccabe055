#include "tr_net/keys.hpp"

#include <sodium.h>

#include <stdexcept>

#include "tr_net/error.hpp"

namespace tr_net {

namespace {

void init_sodium() {
  if (::sodium_init() < 0) throw Error(ErrorKind::load, "cannot start libsodium");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int base32_digit(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

[[noreturn]] void invalid_id(std::string_view text) {
  throw Error(ErrorKind::invalid, "invalid endpoint id: " + std::string(text.substr(0, 80)));
}

}  // namespace

EndpointId EndpointId::from_bytes(std::span<const std::uint8_t> bytes) {
  init_sodium();
  if (bytes.size() != 32 || ::crypto_core_ed25519_is_valid_point(bytes.data()) != 1)
    throw Error(ErrorKind::invalid, "invalid endpoint id: not an Ed25519 public key");
  EndpointId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes_.begin());
  return id;
}

EndpointId EndpointId::parse(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  if (text.size() == 64) {
    for (std::size_t i = 0; i < 32; ++i) {
      const int hi = hex_digit(text[2 * i]);
      const int lo = hex_digit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) invalid_id(text);
      out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
  } else {
    // 32 bytes are 256 bits: 52 base32 digits, the last 4 bits spare and zero.
    if (text.size() != 52) invalid_id(text);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (const char c : text) {
      const int d = base32_digit(c);
      if (d < 0) invalid_id(text);
      acc = acc << 5 | static_cast<std::uint32_t>(d);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        out[n++] = static_cast<std::uint8_t>(acc >> bits);
        acc &= (1u << bits) - 1;
      }
    }
    if (n != 32 || acc != 0) invalid_id(text);
  }
  try {
    return from_bytes(out);
  } catch (const Error&) {
    invalid_id(text);
  }
}

std::string EndpointId::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (const auto b : bytes_) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

SecretKey SecretKey::from_seed(std::span<const std::uint8_t> seed) {
  init_sodium();
  if (seed.size() != 32) throw Error(ErrorKind::invalid, "a secret key is 32 bytes");
  SecretKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> full{};
  ::crypto_sign_seed_keypair(key.public_.data(), full.data(), key.seed_.data());
  ::sodium_memzero(full.data(), full.size());
  return key;
}

SecretKey SecretKey::generate() {
  init_sodium();
  std::array<std::uint8_t, 32> seed{};
  ::randombytes_buf(seed.data(), seed.size());
  auto key = from_seed(seed);
  ::sodium_memzero(seed.data(), seed.size());
  return key;
}

EndpointId SecretKey::public_key() const { return EndpointId::from_bytes(public_); }

}  // namespace tr_net
