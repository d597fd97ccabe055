#include "tr_session/terminal.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tr_session::terminal {
namespace {

std::string fed_in_two(std::string_view bytes, std::size_t cut, std::uint16_t rows = 5, std::uint16_t cols = 20) {
  Screen s(rows, cols);
  s.feed(bytes.substr(0, cut));
  s.feed(bytes.substr(cut));
  return s.text();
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
  EXPECT_EQ(s.text(), "a        b\nc");
}

TEST(Screen, LinesScrolledOffTheTopAreGone) {
  Screen s(3, 10);
  s.feed("one\r\ntwo\r\nthree\r\nfour");
  EXPECT_EQ(s.text(), "two\nthree\nfour");
}

TEST(Screen, AlternateScreenShowsWhileInUseAndThePrimaryComesBack) {
  Screen s(3, 10);
  s.feed("shell$ ");
  s.feed("\x1b[?1049h\x1b[Hfull");
  EXPECT_EQ(s.text(), "full");
  s.feed("\x1b[?1049l");
  s.feed("ls");  // the cursor is back where the primary screen left it
  EXPECT_EQ(s.text(), "shell$ ls");
}

TEST(Screen, ResizeChangesTheGridAndKeepsTheText) {
  Screen s(5, 20);
  s.feed("left");
  s.resize(2, 8);
  EXPECT_EQ(s.rows(), 2);
  EXPECT_EQ(s.cols(), 8);
  EXPECT_EQ(s.text(), "left");
  s.feed("-123456789");  // wraps at the new width
  EXPECT_EQ(s.text(), "left-123\n456789");
}

TEST(Screen, QueriesAndBellsChangeNothing) {
  Screen s(3, 10);
  s.feed("q\x1b[6n\x1b[c\x07\x1bg\x1b[8;50;50t!");
  EXPECT_EQ(s.text(), "q!");
  EXPECT_EQ(s.rows(), 3);
  EXPECT_EQ(s.cols(), 10);
}

TEST(Prompt, JsonFormHasTheFourPartsInOrder) {
  Prompt p{"Trust?", {"/tmp/x"}, {{"1", "Yes"}, {"2", "No"}}, 1};
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(
      R"({"detail":["/tmp/x"],"options":[{"key":"1","label":"Yes"},{"key":"2","label":"No"}],"question":"Trust?","selected":1})");
  EXPECT_EQ(to_json(p).dump(), expected.dump());
}

}  // namespace
}  // namespace tr_session::terminal
