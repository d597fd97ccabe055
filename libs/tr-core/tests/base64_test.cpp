// Base64 as page screenshots and movie frames arrive: only canonical standard text decodes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tr_core/base/base64.hpp"

namespace {

TEST(Base64, OnlyCanonicalStandardTextDecodes) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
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
  for (std::size_t n : {0u, 1u, 2u, 3u, 256u}) {
    const std::string part = all.substr(0, n);
    const std::string text = tr_core::base64::encode(part);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(tr_core::base64::decode(text), part) << n;
  }
}

}  // namespace
