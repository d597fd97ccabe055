// Small text helpers: ASCII lower case, fixed-width digit runs and the UTF-8 encoding of single
// code points (checked against utf8proc's encoder).
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "tr_core/text.hpp"

namespace {

TEST(Text, AppendUtf8MatchesUtf8procAtEveryLengthBoundary) {
  for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0xE9u, 0x7FFu, 0x800u, 0x20ACu, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                      0x10000u, 0x1F44Du, 0x10FFFFu}) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    std::string expected(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    std::string got = "x";
    tr_core::text::append_utf8(got, cp);
    EXPECT_EQ(got, "x" + expected) << std::hex << static_cast<unsigned>(cp);
    EXPECT_TRUE(tr_core::text::valid_utf8(got));
  }
}

TEST(Text, AsciiLowerChangesOnlyAsciiCapitals) {
  // "É" (C3 89) and the bytes around 'A'..'Z' stay as they are.
  EXPECT_EQ(tr_core::text::ascii_lower("@AZ[ When \xC3\x89T\xC3\xA9"), "@az[ when \xC3\x89t\xC3\xA9");
  EXPECT_EQ(tr_core::text::ascii_lower(""), "");
}

TEST(Text, DigitsReadExactlyNDigitsOrLeaveTheValue) {
  struct Case {
    std::string_view text;
    std::size_t pos, n;
    bool ok;
    int value;
  };
  const Case cases[] = {
      {"2026-03-01", 0, 4, true, 2026}, {"2026-03-01", 5, 2, true, 3},  {"2026-03-01", 8, 2, true, 1},
      {"2026-03-01", 3, 2, false, -1},  {"2026-03-01", 9, 2, false, -1}, {"12", 0, 0, true, 0},
      {"12", 3, 1, false, -1},          {"12", static_cast<std::size_t>(-1), 2, false, -1},
  };
  for (const auto& c : cases) {
    int value = -1;
    EXPECT_EQ(tr_core::text::digits(c.text, c.pos, c.n, value), c.ok) << c.text << " at " << c.pos;
    EXPECT_EQ(value, c.value) << c.text << " at " << c.pos;
  }
}

}  // namespace
