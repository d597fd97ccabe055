// Base64 as page screenshots and movie frames arrive: only canonical standard text decodes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tr_core/base/base64.hpp"
#include "tr_test.hpp"

namespace {

TEST(Base64, OnlyCanonicalStandardTextDecodes) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // An empty result and a refusal differ: "" decodes to no bytes, nullopt means not canonical. In
  // "/w==" the values 63 and 48 give eight one bits followed by four unused zeros, hence the byte
  // 0xff.
  const Case cases[] = {
      {"", std::string()},            // nothing
      {"aGk=", std::string("hi")},    // one pad
      {"aGkh", std::string("hi!")},   // no pad needed
      {"/w==", std::string("\xff")},  // two pads, the standard alphabet
      {"aGk", std::nullopt},          // padding left out
      {"aGk==", std::nullopt},        // padding too long
      {"aG k=", std::nullopt},        // a space inside
      {"aGk=\n", std::nullopt},       // text after the end
      {"_w==", std::nullopt},         // the URL-safe alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(tr_core::base64::decode(c.text), c.bytes) << c.text;
}

TEST(Base64, EveryByteSurvivesARoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 3 cover each remainder of a division by three, and 256 brings in all byte values,
  // the zero byte included.
  for (std::size_t n : {0u, 1u, 2u, 3u, 256u}) {
    const std::string part = all.substr(0, n);
    const std::string text = tr_core::base64::encode(part);
    // Padding fills the last group of four: 256 bytes give 258 / 3 = 86 groups, so 344 characters.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(tr_core::base64::decode(text), part) << n;
  }
}

TEST(Base64, UrlFormIsUnpaddedAndOnlyCanonicalTextDecodes) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n : {0U, 1U, 2U, 3U, 256U}) {
    const std::string text = tr_core::base64::encode_url(all.substr(0, n));
    // The full run would need both special symbols of the standard alphabet: its group f9 fa fb
    // starts with value 62 and fc fd fe with 63.
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    EXPECT_EQ(tr_core::base64::decode_url(text), all.substr(0, n)) << n;
  }
  EXPECT_EQ(tr_core::base64::decode_url("_w"), "\xff");
  struct Case {
    std::string text;
    std::string error;
  };
  // Offsets count from zero. One leftover character holds six bits, too few for a byte. In "aGl"
  // the l is 37, binary 100101, and its last two bits belong to no byte, so they would have to be
  // zero.
  for (const auto& c :
       {Case{"aGk=", "invalid symbol \"=\" at offset 3"}, Case{"aG k", "invalid symbol \" \" at offset 2"},
        Case{"aGkhx", "invalid length 5: a last group of one character"},
        Case{"aGl", "invalid last symbol: its unused bits are not zero"}}) {
    EXPECT_EQ(tr_test::message_of([&] { tr_core::base64::decode_url(c.text); }), c.error) << c.text;
  }
}

}  // namespace
