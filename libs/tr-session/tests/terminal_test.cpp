#include "tr_session/platform/terminal.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tr_session::terminal {
namespace {

std::string fed_in_two(std::string_view bytes, std::size_t cut, std::uint16_t rows = 5, std::uint16_t cols = 20) {
  Screen s(rows, cols);
  s.feed(bytes.substr(0, cut));
  s.feed(bytes.substr(cut));
  return s.contents();
}

TEST(Screen, ChunksSplitAnywhereReadTheSame) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"a\xE2\x82\xAC"
       "b",
       "a\xE2\x82\xAC"
       "b"},                                                 // three-byte character
      {"x\xF0\x9F\x98\x80y", "x\xF0\x9F\x98\x80y"},          // four bytes, two cells wide
      {"abc\x1b[2;3Hz", "abc\n  z"},                         // cursor position
      {"hello\x1b[1;38;5;196mred\x1b[0m", "hellored"},       // attributes leave no text
      {"keep\x1b]0;title\x07\x1b]52;c;aGk=\x07.", "keep."},  // titles and clipboard
      {"one\r\ntwo\x1b[1A\x1b[2K", "\ntwo"},                 // erase a line
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      EXPECT_EQ(fed_in_two(c.bytes, cut), c.text) << "cut at " << cut << " of " << c.bytes;
    }
  }
}

TEST(Screen, TextKeepsInnerBlanksAndDropsTrailingOnesAndEmptyRows) {
  Screen s(4, 10);
  s.feed("a        b\r\n");  // first and last column
  s.feed("c   \r\n");
  s.feed("\r\n");
  EXPECT_EQ(s.contents(), "a        b\nc");
}

TEST(Screen, LinesScrolledOffTheTopAreGone) {
  Screen s(3, 10);
  s.feed("one\r\ntwo\r\nthree\r\nfour");
  EXPECT_EQ(s.contents(), "two\nthree\nfour");
}

TEST(Screen, AlternateScreenShowsWhileInUseAndThePrimaryComesBack) {
  Screen s(3, 10);
  s.feed("shell$ ");
  s.feed("\x1b[?1049h\x1b[Hfull");
  EXPECT_EQ(s.contents(), "full");
  s.feed("\x1b[?1049l");
  s.feed("ls");  // the cursor is back where the primary screen left it
  EXPECT_EQ(s.contents(), "shell$ ls");
}

TEST(Screen, ResizeChangesTheGridAndKeepsTheText) {
  Screen s(5, 20);
  s.feed("left");
  s.resize(3, 8);
  EXPECT_EQ(s.rows(), 3);
  EXPECT_EQ(s.cols(), 8);
  EXPECT_EQ(s.contents(), "left");
  s.feed("-123456789\r\nnext");  // wraps at the new width
  EXPECT_EQ(s.contents(), "left-123456789\nnext");
}

TEST(Screen, ShrinkingKeepsTheLinesNearTheCursorInView) {
  Screen s(5, 10);
  s.feed("one\r\ntwo\r\nthree\r\nfour");
  s.resize(2, 10);
  EXPECT_EQ(s.contents(), "three\nfour");
  s.feed("!");  // the cursor stayed on its line
  EXPECT_EQ(s.contents(), "three\nfour!");
  Screen top(5, 10);
  top.feed("only\x1b[1;5H");
  top.resize(2, 10);
  top.feed("?");
  EXPECT_EQ(top.contents(), "only?");
}

TEST(Screen, AWrappedLineReadsAsOneLine) {
  struct Case {
    const char* name;
    std::uint16_t rows;
    std::uint16_t cols;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"wrap", 4, 6, "abcdefghij", "abcdefghij"},
      {"a blank kept where it wrapped", 4, 6, "hello world", "hello world"},
      {"a line break at the edge is not a wrap", 4, 4, "abcd\r\nef", "abcd\nef"},
      {"wrapped twice", 4, 4, "abcdefghij\r\nz", "abcdefghij\nz"},
      {"scrolled, the rest still joins", 2, 4, "abcdefghij", "efghij"},
      {"a row scrolled in does not continue the one above", 2, 4, "abcdefghij\r\n\x1b[2Czz", "ij\n  zz"},
      {"an erased continuation breaks the line", 3, 4, "abcdefg\x1b[2K\rxy", "abcd\nxy"},
      {"a wide character that does not fit wraps", 3, 4, "abc\xE2\x9C\x85!", "abc\xE2\x9C\x85!"},
      {"moving away ends the wrap", 3, 4, "abcd\x1b[2;1Hz", "abcd\nz"},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      EXPECT_EQ(fed_in_two(c.bytes, cut, c.rows, c.cols), c.text) << c.name << ", cut at " << cut;
    }
  }
}

TEST(Screen, EditingSequencesShapeTheText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"insert characters", "abcdef\r\x1b[2@", "  abcdef"},
      {"delete characters", "abcdef\r\x1b[2P", "cdef"},
      {"erase characters", "abcdef\r\x1b[2X", "  cdef"},
      {"insert a line", "one\r\ntwo\x1b[1;1H\x1b[L", "\none\ntwo"},
      {"delete a line", "one\r\ntwo\r\nthree\x1b[1;1H\x1b[M", "two\nthree"},
      {"repeat the last character", "x\x1b[3b", "xxxx"},
      {"scroll region", "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[3;1H\n", "1\n3\n\n4"},
      {"save and restore the cursor",
       "ab\x1b"
       "7\r\ncd\x1b"
       "8ef",
       "abef\ncd"},
      {"reverse index at the top", "one\x1b[1;1H\x1bMtop", "top\none"},
      {"full reset",
       "gone\x1b"
       "cnew",
       "new"},
      {"erase below", "one\r\ntwo\r\nthree\x1b[2;1H\x1b[J", "one"},
      {"tab", "a\tb", "a       b"},
      {"over the first half of a wide character", "\xE2\x9C\x85z\rx", "x z"},
      {"over the second half of a wide character", "\xE2\x9C\x85z\x1b[1;2Hx", " xz"},
  };
  for (const auto& c : cases) {
    Screen s(5, 20);
    s.feed(c.bytes);
    EXPECT_EQ(s.contents(), c.text) << c.name;
  }
}

TEST(Screen, AnyBytesAndSizesKeepTheTextWithinTheScreen) {
  // Random output with many escape and UTF-8 lead bytes, fed between resizes.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  const char fragments[] =
      "\x1b[;?0123456789HJKLMPX@bmrhlABCDEFGdnt\x07\r\n\t\x08\xE2\x9C\x85\xF0"
      "abc \x1b"
      "7\x1b"
      "8\x1bM\x1b"
      "c";
  Screen s(6, 12);
  for (int round = 0; round < 300; ++round) {
    std::string chunk;
    for (unsigned n = next() % 64; n > 0; --n) chunk += fragments[next() % (sizeof fragments - 1)];
    s.feed(chunk);
    if (round % 25 == 0)
      s.resize(static_cast<std::uint16_t>(1 + next() % 10), static_cast<std::uint16_t>(1 + next() % 20));
    std::string text = s.contents();
    EXPECT_LT(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), std::size_t{s.rows()});
  }
}

TEST(Screen, QueriesAndBellsChangeNothing) {
  Screen s(3, 10);
  s.feed("q\x1b[6n\x1b[c\x07\x1bg\x1b[8;50;50t!");
  EXPECT_EQ(s.contents(), "q!");
  EXPECT_EQ(s.rows(), 3);
  EXPECT_EQ(s.cols(), 10);
}

std::string recorded(const std::string& name) {
  std::ifstream in(std::string(TR_SESSION_SCREENS_DIR) + "/" + name, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Real agent output cut into pieces of every size from one byte up, so that cuts fall
// inside UTF-8 characters and inside control sequences, reads as when fed whole.
TEST(Screen, RecordedScreensReadTheSameInAnyChunks) {
  for (const char* file : {"trust.bin", "automode.bin", "idle.bin", "busy.bin", "permission.bin"}) {
    const std::string bytes = recorded(file);
    ASSERT_FALSE(bytes.empty()) << file;
    Screen whole(30, 100);
    whole.feed(bytes);
    const std::string expected = whole.contents();
    ASSERT_NE(expected.find("Claude Code"), std::string::npos) << file << "\n" << expected;
    for (std::size_t size : {1, 2, 3, 4, 5, 7, 11, 16, 64, 333, 4096}) {
      Screen s(30, 100);
      for (std::size_t at = 0; at < bytes.size(); at += size) s.feed(std::string_view(bytes).substr(at, size));
      EXPECT_EQ(s.contents(), expected) << file << " in pieces of " << size;
    }
  }
  // Two pieces, cut at every byte.
  const std::string trust = recorded("trust.bin");
  Screen whole(30, 100);
  whole.feed(trust);
  for (std::size_t cut = 0; cut <= trust.size(); ++cut) {
    Screen s(30, 100);
    s.feed(std::string_view(trust).substr(0, cut));
    s.feed(std::string_view(trust).substr(cut));
    EXPECT_EQ(s.contents(), whole.contents()) << "cut at " << cut;
  }
}

TEST(Prompt, JsonFormHasTheFourPartsInOrder) {
  Prompt p{"Trust?", {"/tmp/x"}, {{"1", "Yes"}, {"2", "No"}}, 1};
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(
      R"({"detail":["/tmp/x"],"options":[{"key":"1","label":"Yes"},{"key":"2","label":"No"}],"question":"Trust?","selected":1})");
  EXPECT_EQ(to_json(p).dump(), expected.dump());
}

}  // namespace
}  // namespace tr_session::terminal
