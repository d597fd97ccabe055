// SHA-256 digests in their hexadecimal record form.
#include <gtest/gtest.h>

#include <string>

#include "tr_core/base/digest.hpp"

namespace {

namespace digest = tr_core::digest;

TEST(Digest, Sha256HexGivesTheStandardDigestInLowerCase) {
  EXPECT_EQ(digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is given so that the zero byte and the "b" after it are hashed; built from the bare
  // literal, the string would end after "a".
  EXPECT_EQ(digest::sha256_hex(std::string("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

TEST(Digest, OnlySixtyFourLowerCaseHexDigitsAreADigest) {
  const std::string abc = digest::sha256_hex("abc");
  struct Case {
    std::string text;
    bool digest;
  };
  // Each wrong case breaks one rule alone. Dropping the first digit and adding "g" keeps the
  // length at 64, so only the character can be the reason for refusal, just as the upper-case text
  // is the right digest in the wrong case.
  const Case cases[] = {
      {abc, true},
      {abc.substr(1), false},                                                       // 63 digits
      {abc + "0", false},                                                           // 65 digits
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false},  // upper case
      {abc.substr(1) + "g", false},                                                 // not a hex digit
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(digest::is_sha256(c.text), c.digest) << c.text;
}

}  // namespace
