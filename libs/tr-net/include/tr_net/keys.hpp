#pragma once
// Ed25519 keys of endpoints. The endpoint id is the public key; its text form
// is 64 lowercase hexadecimal digits.
#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tr_net {

class EndpointId {
 public:
  // Exactly 32 bytes that are a valid Ed25519 public key; else "invalid endpoint id".
  static EndpointId from_bytes(std::span<const std::uint8_t> bytes);
  // 64 lowercase hexadecimal digits, or at any other length the unpadded base32
  // text of the 32 bytes (letters in either case).
  static EndpointId parse(std::string_view text);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::string to_string() const;

  auto operator<=>(const EndpointId&) const = default;

 private:
  EndpointId() = default;
  std::array<std::uint8_t, 32> bytes_{};
};

class SecretKey {
 public:
  // From the 32 raw bytes of a key file; other lengths fail.
  static SecretKey from_seed(std::span<const std::uint8_t> seed);
  // A new key from the system's secure random source.
  static SecretKey generate();

  const std::array<std::uint8_t, 32>& seed() const { return seed_; }
  EndpointId public_key() const;

 private:
  SecretKey() = default;
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> public_{};
};

}  // namespace tr_net
