// Small text helpers: ASCII lower case, fixed-width digit runs, the UTF-8 encoding of single
// code points (checked against utf8proc's encoder) and text made safe for terminals.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_core/base/stem.hpp"
#include "tr_core/base/text.hpp"

namespace {

// The values include both sides of each change in length, 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
// and 0x10000, and the neighbours of the surrogate range, 0xD7FF and 0xE000.
TEST(Text, AppendUtf8MatchesUtf8procAtEveryLengthBoundary) {
  for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0xE9u, 0x7FFu, 0x800u, 0x20ACu, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                      0x10000u, 0x1F44Du, 0x10FFFFu}) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    // The length is passed along because U+0000 is encoded as a single zero byte, which would end
    // a C string.
    std::string expected(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    // Starting with "x" shows that append_utf8 adds to the string and does not replace it.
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

TEST(Text, WordFormsMeetInOneStem) {
  const std::vector<std::vector<std::string>> forms = {
      {"format", "formats", "formatted", "formatting"},
      {"store", "stored", "stores", "storing"},
      {"zone", "zones"},
      {"value", "values"},
      {"deploy", "deployed", "deploying", "deployment"},
      {"dependency", "dependencies"},
      {"happy", "happiness"},
  };
  // Forms are compared with the stem of their group's first word, so the test does not fix how a
  // stem is spelled.
  for (const auto& group : forms)
    for (const auto& word : group) EXPECT_EQ(tr_core::text::stem(word), tr_core::text::stem(group[0])) << word;
  // Different words stay apart; a word with no stem, or not English, is kept.
  EXPECT_NE(tr_core::text::stem("format"), tr_core::text::stem("form"));
  EXPECT_NE(tr_core::text::stem("secret"), tr_core::text::stem("secretary"));
  EXPECT_EQ(tr_core::text::stem(""), "");
  EXPECT_EQ(tr_core::text::stem("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Text, DigitsReadExactlyNDigitsOrLeaveTheValue) {
  struct Case {
    std::string_view text;
    std::size_t pos, n;
    bool ok;
    int value;
  };
  // The whole run must lie inside the text and consist of digits: at 9 only one character is left,
  // and at 3 the second one is a hyphen. A run of zero digits succeeds with the value 0. In the
  // last case pos + n wraps round to 1, so comparing that sum with the size would let it through.
  const Case cases[] = {
      {"2026-03-01", 0, 4, true, 2026}, {"2026-03-01", 5, 2, true, 3},
      {"2026-03-01", 8, 2, true, 1},    {"2026-03-01", 3, 2, false, -1},
      {"2026-03-01", 9, 2, false, -1},  {"12", 0, 0, true, 0},
      {"12", 3, 1, false, -1},          {"12", static_cast<std::size_t>(-1), 2, false, -1},
  };
  for (const auto& c : cases) {
    // No run of digits gives -1, so finding it afterwards proves that a refused read left the
    // value alone.
    int value = -1;
    EXPECT_EQ(tr_core::text::digits(c.text, c.pos, c.n, value), c.ok) << c.text << " at " << c.pos;
    EXPECT_EQ(value, c.value) << c.text << " at " << c.pos;
  }
}

TEST(Text, LetterOrNumberTakesEveryScriptAndNothingElse) {
  struct Case {
    char32_t cp;
    bool expected;
  };
  // Numbers include the Roman numeral and the superscript two, and letters include the titlecase
  // and modifier forms. A combining accent is neither, so an é written as two code points is a
  // letter followed by something that is not one.
  const Case cases[] = {{U'a', true},          {U'Z', true},       {U'7', true},
                        {U'\u00e9', true},     {U'\u03a9', true},  // é Ω
                        {U'\u4e2d', true},     {U'\u2167', true},  {U'\u00b2', true},
                        {U'\u01c5', true},     {U'\u02b0', true},  // 中 Ⅷ ² ǅ ʰ
                        {U'_', false},         {U'-', false},      {U' ', false},
                        {U'.', false},         {U'\u0301', false},  // combining acute
                        {U'\u20ac', false},    {U'\u00a0', false}, {U'\x1b', false},
                        {U'\U0001f600', false}};  // € nbsp ESC 😀
  // The plus turns the char32_t into a plain integer, which the stream can print.
  for (const auto& c : cases) EXPECT_EQ(tr_core::text::letter_or_number(c.cp), c.expected) << std::hex << +c.cp;
}

TEST(Text, PrintableEscapesWhatATerminalWouldObey) {
  using tr_core::text::printable;
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Some literals are split in two because a hex escape takes in all hex digits that follow:
  // "\x9B31m" would be read as one number too large for a char.
  const Case cases[] = {
      {"Ship it \xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x91\x8D", "Ship it \xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x91\x8D"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"\x1b]52;c;aGk=\x07title", "\\x1b]52;c;aGk=\\x07title"},  // OSC 52 writes the clipboard
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"over\rwrite\b", "over\\x0dwrite\\x08"},
      {std::string_view("nul\0end", 7), "nul\\x00end"},
      {"\x1f \x7f", "\\x1f \\x7f"},
      {"\xC2\x9B"
       "31m",
       "\\u009b31m"},                                          // C1 CSI, as UTF-8
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\\u0080\\u009f\xC2\xA0"},  // no-break space is no control
      {"\x9B"
       "31m \x80",
       "\\x9b31m \\x80"},         // raw C1 bytes that are no UTF-8
      {"\xE0\x9B", "\xE0\\x9b"},  // an overlong start, then a stray continuation byte
      {"\xFF\xC2", "\xFF\xC2"},   // other invalid bytes are no controls
      {"C:\\x1b", "C:\\x1b"},     // backslashes stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

TEST(Text, PrintableJsonReadsBackTheSameValue) {
  using tr_core::text::Escapes;
  using tr_core::text::printable;
  namespace json = tr_core::json;
  json::Value v = {{"title", "\x1b]52;c;aGk=\x07 x"}, {"c1", "\xC2\x9B\xC2\x85 \x7f"}, {"plain", "\xC3\xA9\n\t"}};
  for (const auto& text : {json::write(v), json::write_pretty(v)}) {
    // In JSON mode the escapes are ones that a JSON parser understands, so parsing the shown text
    // gives the original value again.
    const std::string shown = printable(text, Escapes::json);
    EXPECT_EQ(json::parse(shown), v) << shown;
    // Line feed is the one control allowed, since write_pretty puts it between items. Line feeds
    // and tabs inside the values are already escaped by the writer.
    for (unsigned char c : shown) EXPECT_TRUE(c >= 0x20 ? c != 0x7f : c == '\n') << shown;
    EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\\u009b"), std::string::npos) << shown;
  }
  // JSON has no escape for a raw byte, so a stray one becomes U+FFFD and its value is lost.
  EXPECT_EQ(printable("\"\x9B\"", Escapes::json), "\"\\ufffd\"");
}

}  // namespace

TEST(Text, PercentDecodeTakesOnlyWholeEscapes) {
  // A percent sign without two hex digits after it stays as text and decoding goes on behind it:
  // "%zz%41" keeps "%zz" and turns "%41" into "A". The zero byte in the last case needs the
  // explicit length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plugin:app%7Cversion", "plugin:app|version"},
      {"%2f%2F", "//"},
      {"a%20b%", "a b%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"100%", "100%"},
      {"%00x", std::string("\0x", 2)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tr_core::text::percent_decode(in), want) << in;
}

TEST(Text, SplitLinesEndsLinesAtLineFeedsAndDropsTheirCarriageReturns) {
  using V = std::vector<std::string_view>;
  // A line feed ends a line and does not start another, so "one\n" is one line and "\n\n" is two
  // empty ones. A carriage return goes only when it stands right before a line feed; the one
  // inside "a\rb" and the one ending "last\r" stay.
  const std::pair<std::string_view, V> cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo", {"one", "two"}},
      {"\n\n", {"", ""}},
      {"a\rb\r\n\r\n", {"a\rb", ""}},
      {"last\r", {"last\r"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(tr_core::text::split_lines(text), lines) << text;
}
