// The Unicode module: full lower-casing with the word-final sigma, and the one white-space
// table that space_at, words and trim_unicode all read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"

namespace {

namespace unicode = tr_core::unicode;

TEST(Unicode, LowerMapsACapitalSigmaByWhereItStands) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const std::vector<Case> cases = {
      {"ΟΔΟΣ", "οδος"},                        // at the end of a word: final
      {"ΟΔΟΣ ΠΑΝΟΣ", "οδος πανος"},            // at the end of each word
      {"ΟΔΟΣΗΜΑ", "οδοσημα"},                  // inside a word
      {"Σ", "σ"},                              // alone: no cased letter before it
      {"ΟΔΟΣ.txt", "οδοσ.txt"},                // a full stop is passed over, and a letter follows
      {"ΟΔΟΣ.", "οδος."},                      // nothing cased after the full stop
      {"ΑΣ\xCC\x81", "ας\xCC\x81"},            // a combining accent after it is passed over
      {"İstanbul", "i\xCC\x87stanbul"},        // the one mapping longer than its character
      {"ÄPFEL \xFF\xFEZ", "äpfel \xFF\xFEz"},  // bytes that are not UTF-8 stay as they are
  };
  for (const Case& c : cases) EXPECT_EQ(unicode::lower(c.text), c.lowered) << c.text;
}

// Every code point: the White_Space property's list, and the readers of white space agree with it.
TEST(Unicode, EveryReaderOfWhiteSpaceUsesTheOneTable) {
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t found = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const bool space = unicode::is_space(cp);
    found += space;
    std::string one;
    tr_core::text::append_utf8(one, cp);
    ASSERT_EQ(unicode::space_at("x" + one, 1), space ? one.size() : 0) << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(tr_core::text::trim_unicode(one + "x" + one), space ? "x" : one + "x" + one)
        << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(unicode::words("a" + one + "b").size(), space ? 2u : 1u) << std::hex << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(found, white.size());
  for (char32_t cp : white) EXPECT_TRUE(unicode::is_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(Unicode, SpaceAtReadsNothingPastTheEndOrFromABrokenSequence) {
  EXPECT_EQ(unicode::space_at("a ", 2), 0u);
  EXPECT_EQ(unicode::space_at("a\xE3\x80", 1), 0u);  // the ideographic space cut short
  EXPECT_EQ(unicode::space_at("a\xE3\x80\x80", 1), 3u);
}

}  // namespace
