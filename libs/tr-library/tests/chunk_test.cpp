/*
 * Pins down how text is cut into overlapping line windows and how embedding vectors are packed
 * into base64 bytes and unpacked again. The chunk tests feed text to chunks and check line
 * numbers, numbering and the byte limit. The vector tests check exact bytes and scales, then a
 * round trip that has to keep the direction of the vector.
 */
#include "chunk.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tr_test.hpp"

namespace {

using tr_library::chunk::Chunk;
using tr_library::chunk::chunks;

std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// A window holds 40 lines and the next starts 34 further on, so neighbours share six. No window
// starts once one has reached the end: 108 lines stop at 69 to 108, and 41 lines need a second
// one, 35 to 41.
TEST(ChunkTest, WindowsOfFortyLinesEveryThirtyFour) {
  struct Case {
    int lines;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
  };
  for (const auto& c : std::vector<Case>{{1, {{1, 1}}},
                                         {40, {{1, 40}}},
                                         {41, {{1, 40}, {35, 41}}},
                                         {75, {{1, 40}, {35, 74}, {69, 75}}},
                                         {108, {{1, 40}, {35, 74}, {69, 108}}}}) {
    auto got = chunks(numbered_lines(c.lines));
    ASSERT_EQ(got.size(), c.windows.size()) << c.lines;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].n, i);
      EXPECT_EQ(std::pair(got[i].start_line, got[i].end_line), c.windows[i]) << c.lines;
    }
  }
  EXPECT_EQ(chunks(numbered_lines(41))[1].text.substr(0, 7), "line 35");
}

TEST(ChunkTest, LineEndsAndBlankWindows) {
  EXPECT_TRUE(chunks("").empty());
  EXPECT_TRUE(chunks("\n\n  \n\t\n").empty());
  EXPECT_EQ(chunks("abc"), (std::vector<Chunk>{{0, 1, 1, "abc"}}));
  // CRLF becomes LF, and the last line end is not part of the text.
  EXPECT_EQ(chunks("a\r\nb\r\n"), (std::vector<Chunk>{{0, 1, 2, "a\nb"}}));
  std::string blank_first(34, '\n');
  blank_first += std::string(6, '\n') + "text\n";
  auto got = chunks(blank_first);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].n, 0u);
  EXPECT_EQ(got[0].start_line, 35u);
  EXPECT_EQ(got[0].end_line, 41u);
}

TEST(ChunkTest, TextCutAtTwoThousandBytesOnACharacter) {
  auto one = chunks(std::string(2001, 'a'));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text.size(), 2000u);
  // The two-byte character fills bytes 2000 and 2001, so the cut falls back to 1999 instead of
  // splitting it. end_line still covers the whole window.
  auto two = chunks(std::string(1999, 'a') + "\xc3\xa9" + "zz\nsecond");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].text.size(), 1999u);
  EXPECT_EQ(two[0].end_line, 2u);
  // Blankness is judged after the cut, so the word beyond 2000 bytes does not count.
  EXPECT_TRUE(chunks(std::string(2000, ' ') + "after").empty());
}

TEST(ChunkTest, Quantize) {
  // The largest magnitude maps to 127, so the scale is 0.5 / 127. Then -0.25 gives -63.5, rounded
  // to -64, which is byte 0xc0.
  auto [q, s] = tr_library::chunk::quantize({0.5f, -0.25f, 0.0f});
  EXPECT_EQ(s, 0.5f / 127.0f);
  EXPECT_EQ(tr_test::base64_decode(q), std::string("\x7f\xc0\x00", 3));
  auto [q2, s2] = tr_library::chunk::quantize({1.0f, -1.0f});
  EXPECT_EQ(tr_test::base64_decode(q2), std::string("\x7f\x81", 2));
  auto [q3, s3] = tr_library::chunk::quantize({});
  EXPECT_EQ(q3, "");
  // With no values the scale falls back to the smallest normal float over 127, so it is never
  // zero.
  EXPECT_EQ(s3, std::ldexp(1.0f, -126) / 127.0f);
  auto [q4, s4] = tr_library::chunk::quantize(std::vector<float>(384, 0.1f));
  EXPECT_EQ(q4.size(), 512u);
  EXPECT_EQ(tr_library::chunk::quantize({NAN, 0.5f}).first, tr_library::chunk::quantize({0.0f, 0.5f}).first);
}

// The result has unit length: 3 and 4 have norm 5 and give 0.6 and 0.8, whatever the scale.
TEST(ChunkTest, Dequantize) {
  EXPECT_EQ(tr_library::chunk::dequantize("", 1.0f), std::vector<float>{});
  auto v = tr_library::chunk::dequantize("AwQ=", 0.25f);  // the bytes 3 and 4
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  EXPECT_NEAR((*v)[0], 0.6f, 1e-6);
  EXPECT_NEAR((*v)[1], 0.8f, 1e-6);
  // In order: missing padding, leftover bits that are not zero, a character outside the alphabet,
  // data after the padding, and one symbol, too few for a byte.
  for (std::string_view bad : {"AwQ", "AwR=", "Aw!=", "AwQ=A", "A==="})
    EXPECT_FALSE(tr_library::chunk::dequantize(bad, 1.0f)) << bad;
  std::vector<float> in(384);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<float>(i));
  auto [q, s] = tr_library::chunk::quantize(in);
  auto back = tr_library::chunk::dequantize(q, s);
  ASSERT_TRUE(back);
  double dot = 0, norm = 0;
  for (std::size_t i = 0; i < in.size(); ++i) dot += in[i] * (*back)[i], norm += in[i] * in[i];
  // The unpacked vector already has length 1, so dividing by the input's norm alone gives the
  // cosine.
  EXPECT_GT(dot / std::sqrt(norm), 0.999);
}

}  // namespace
