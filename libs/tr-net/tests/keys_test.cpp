/*
 * Checks how a secret key's seed becomes a public id and how ids are read back from text. Seeds go
 * through SecretKey::from_seed, and the resulting id is printed, or encoded again by the test
 * itself, then handed to EndpointId::parse, which must give the same id or throw an Error.
 */
#include "tr_net/keys.hpp"

#include <gtest/gtest.h>

#include "tr_net/error.hpp"

namespace tr_net {
namespace {

std::vector<std::uint8_t> seed_of(std::uint8_t b) { return std::vector<std::uint8_t>(32, b); }

TEST(Keys, SeedGivesTheEd25519PublicKeyAsLowercaseHex) {
  // RFC 8032, test 1.
  const std::vector<std::uint8_t> seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                          0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                          0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  const auto key = SecretKey::from_seed(seed);
  EXPECT_EQ(key.public_key().to_string(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(EndpointId::parse(key.public_key().to_string()), key.public_key());
}

TEST(Keys, SeedOfAnyOtherLengthIsRefused) {
  // 31 and 33 are the lengths right beside the 32 bytes a seed must have.
  EXPECT_THROW(SecretKey::from_seed(std::vector<std::uint8_t>(31, 1)), Error);
  EXPECT_THROW(SecretKey::from_seed(std::vector<std::uint8_t>(33, 1)), Error);
}

TEST(Keys, GeneratedKeysDiffer) { EXPECT_NE(SecretKey::generate().public_key(), SecretKey::generate().public_key()); }

TEST(Keys, IdIsReadAsHexOrBase32) {
  const auto id = SecretKey::from_seed(seed_of(7)).public_key();
  // Unpadded RFC 4648 base32 of the same 32 bytes.
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string b32;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const auto b : id.bytes()) {
    // `acc` may overflow without harm: it is unsigned, and at most 12 low bits are still unread, 4
    // left over plus 8 new. The first byte yields one character and leaves 3 bits; the second
    // makes 11, yielding two and leaving 1.
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      b32.push_back(alphabet[(acc >> bits) & 31]);
    }
  }
  // 256 bits fill 51 characters and leave one bit, which is moved to the top of a last group of
  // five: the 52nd character is `a` or `q`.
  b32.push_back(alphabet[(acc << (5 - bits)) & 31]);
  ASSERT_EQ(b32.size(), 52u);
  EXPECT_EQ(EndpointId::parse(b32), id);
  std::string upper = b32;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(EndpointId::parse(upper), id);
}

TEST(Keys, BadIdsAreRefused) {
  const auto hex = SecretKey::from_seed(seed_of(7)).public_key().to_string();
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last two entries probe base32: 52 characters is the right length but `=` is outside the
  // alphabet, and 53 is one too many.
  const std::vector<std::string> bad = {
      "",
      hex.substr(1),
      upper,  // upper-case hexadecimal is not accepted
      hex.substr(0, 63) + "g",
      std::string(64, '0'),  // not a valid point
      std::string(52, '='),
      std::string(53, 'a'),
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    try {
      EndpointId::parse(text);
      // This records a failure without leaving the loop, so the remaining texts are still tried,
      // and the trace names the one accepted.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::invalid);
    }
  }
}

}  // namespace
}  // namespace tr_net
