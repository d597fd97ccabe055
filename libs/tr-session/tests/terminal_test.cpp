#include "tr_session/platform/terminal.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include "tr_core/base/text.hpp"
#include "tr_test.hpp"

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
  // A cursor saved below the new bottom comes back on the screen.
  Screen saved(4, 7);
  saved.feed("a\r\nb\r\nc\r\nd\0337");
  saved.resize(3, 12);
  saved.feed("\0338\x1b[K\x1b[2@\x1b[P\x1b[Lx");  // back on the bottom row
  EXPECT_EQ(saved.contents(), "b\nc\n x");
  // Text below a cursor near the top pushes no further than the cursor's line.
  Screen up(5, 10);
  up.feed("one\r\ntwo\r\nthree\r\nfour\x1b[2;1H");
  up.resize(1, 10);
  up.feed("X");
  EXPECT_EQ(up.contents(), "Xwo");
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
      {"a wide character that fills the row wraps", 3, 4, "ab\xE2\x9C\x85!", "ab\xE2\x9C\x85!"},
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

// The text libvterm's own screen layer holds for the same output, read as
// Screen::contents reads lines that never wrap: rows joined by "\n", blanks at the end
// of each row and empty rows at the end dropped.
class ReferenceScreen {
 public:
  ReferenceScreen(int rows, int cols) : rows_(rows), cols_(cols), vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~ReferenceScreen() { vterm_free(vt_); }
  ReferenceScreen(const ReferenceScreen&) = delete;
  ReferenceScreen& operator=(const ReferenceScreen&) = delete;

  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  std::string contents() const {
    std::string out;
    for (int row = 0; row < rows_; ++row) {
      std::string line;
      std::size_t pending_blanks = 0;
      for (int col = 0; col < cols_; ++col) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
        if (cell.chars[0] == 0) {
          ++pending_blanks;
          continue;
        }
        line.append(pending_blanks, ' ');
        pending_blanks = 0;
        for (std::uint32_t c : cell.chars) {
          if (c == 0) break;
          tr_core::text::append_utf8(line, c);
        }
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (row > 0) out += '\n';
      out += line;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  int rows_;
  int cols_;
  VTerm* vt_;
  VTermScreen* screen_;
};

TEST(Screen, ReadsAsLibvtermsOwnScreenForAnyOutput) {
  // Editing, erasing and scrolling (whole screen and regions) in random order, on
  // narrow and wide screens. Neither wrapped lines nor wide characters: this libvterm
  // does not say which rows continue a line, and reads a character written over the
  // first half of a wide one as wide; the tests above cover those.
  const std::vector<std::string> pieces = {
      "abc",     "the quick brown fox ",
      "\r\n",    "\r",
      "\n",      "\t",
      "\x08",    "\x1b[2@",
      "\x1b[3P", "\x1b[2X",
      "\x1b[L",  "\x1b[2M",
      "\x1b[K",  "\x1b[1K",
      "\x1b[2K", "\x1b[J",
      "\x1b[1J", "\x1b[2;4r",
      "\x1b[r",  "\x1bM",
      "\x1b[3S", "\x1b[2T",
      "\x1b[5G", "\x1b[2;3H",
      "\x1b[H",  "\x1b[31mred\x1b[0m",
      "\x1b[4b",
  };
  struct Size {
    std::uint16_t rows, cols;
  };
  for (const Size size : {Size{6, 12}, Size{4, 40}, Size{10, 7}}) {
    std::uint32_t seed = 2024u + size.cols;
    auto next = [&] {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) & 0x7fff;
    };
    Screen ours(size.rows, size.cols);
    ReferenceScreen reference(size.rows, size.cols);
    // No wrapping; a glyph written and erased, for libvterm's REP needs one to repeat.
    const std::string start = "\x1b[?7l.\r\x1b[K";
    ours.feed(start);
    reference.feed(start);
    for (int round = 0; round < 400; ++round) {
      std::string chunk;
      for (unsigned n = 1 + next() % 6; n > 0; --n) chunk += pieces[next() % pieces.size()];
      ours.feed(chunk);
      reference.feed(chunk);
      ASSERT_EQ(ours.contents(), reference.contents()) << size.rows << "x" << size.cols << " after round " << round
                                                       << ", last chunk " << testing::PrintToString(chunk);
    }
  }
}

// Runs `body` in a child process; false when it has not ended within `limit`.
bool ends_within(std::chrono::milliseconds limit, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Screen, ARepeatWithNothingToRepeatIsIgnored) {
  // Each REP here would never end in libvterm; the screen reads as without it.
  struct Case {
    std::vector<std::string> chunks;
    std::string without;
  };
  const Case cases[] = {
      {{"\x1b[4bok"}, "ok"},
      {{"\x1b[", "4", "bok"}, "ok"},
      {{"x\r\n\xCC\x81\x1b[3bz"}, "x\r\n\xCC\x81z"},
      {{"x\x1b[2J\x1b[H\xE2\x80\x8B\x1b[\r5bz"}, "x\x1b[2J\x1b[H\xE2\x80\x8B\rz"},
  };
  for (const auto& c : cases) {
    std::string got;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const bool ended = ends_within(std::chrono::seconds(10), [&] {
      Screen s(4, 20);
      for (const auto& chunk : c.chunks) s.feed(chunk);
      const std::string text = s.contents();
      if (::write(pipe_fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
    });
    ::close(pipe_fds[1]);
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ASSERT_TRUE(ended) << testing::PrintToString(c.chunks);
    Screen plain(4, 20);
    plain.feed(c.without);
    EXPECT_EQ(got, plain.contents()) << testing::PrintToString(c.chunks);
  }
  // After a character, REP repeats it, also split across chunks.
  Screen s(4, 20);
  s.feed("ab\x1b[");
  s.feed("3");
  s.feed("b");
  EXPECT_EQ(s.contents(), "abbbb");
}

TEST(Screen, QueriesAndBellsChangeNothing) {
  Screen s(3, 10);
  s.feed("q\x1b[6n\x1b[c\x07\x1bg\x1b[8;50;50t!");
  EXPECT_EQ(s.contents(), "q!");
  EXPECT_EQ(s.rows(), 3);
  EXPECT_EQ(s.cols(), 10);
}

std::string recorded(const std::string& name) {
  std::ifstream in((tr_test::source_dir() / "libs/tr-session/tests/screens").string() + "/" + name, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Real agent output cut into pieces of every size from one byte up, so that cuts fall
// inside UTF-8 characters and inside control sequences, reads as when fed whole.
TEST(Screen, RecordedScreensReadTheSameInAnyChunks) {
  for (const char* file : {"trust.bin", "automode.bin", "idle.bin", "busy.bin", "permission.bin", "typed.bin",
                           "taken.bin", "folded.bin"}) {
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

// The shortcut for printable text against every byte through libvterm: random mixes of
// text, wide and combining characters, broken UTF-8, attributes, cursor moves, erasing,
// scroll regions, modes and character sets that change what text does, lines that meet
// the margin, cut anywhere, on small and full-screen sizes. After every chunk both
// screens hold the same cells and cursor, and will go on doing so.
TEST(Screen, TheShortcutForTextShowsWhatLibvtermShows) {
  const std::vector<std::string> pieces = {
      "a",
      "xyz",
      "hello world",
      "the quick brown fox jumps over the lazy dog 0123456789 abcdefghij",
      "0123456789012345678901234567890123456789012345678901234567890123456789012345678",
      "\xE6\x97\xA5\xE6\x9C\xAC",
      "\xF0\x9F\x98\x80",
      "\xE2\x94\x82 box \xE2\x94\x82",  // wide, box drawing
      "e\xCC\x81",
      "\xCC\x81",
      "abc\xCC\x81\xCC\x88",
      "\xE2\x80\x8B",
      "\xE3\x82\x99",  // combining, zero width
      "\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC",
      "\xE3\x81\x82\xE3\x82\x99\xE3\x82\x99\xE3\x82\x99",  // 8 cells in one
      "\xC3",
      "\x80",
      "\xFE",
      "\xE2\x82",
      "\xC3(ab",
      "ab\xC3\r",
      "x\xE2\x82\x1b[m",  // broken UTF-8
      "\x1b[31m",
      "\x1b[1;4;38;5;196m",
      "\x1b[38:2::10:20:30m",
      "\x1b[0m",
      "\x1b[m",
      "\x1b[22;39m",
      "\r\n",
      "\r",
      "\n",
      "\t",
      "\x08",
      "\x1b[5G",
      "\x1b[2;3H",
      "\x1b[H",
      "\x1b[3C",
      "\x1b[2D",
      "\x1b[A",
      "\x1b[999;999H",
      "\x1b[1;79H",
      "\x1b[1;78H",
      "\x1b[70G",
      "\x1b[4G",
      "\x1b[1D",
      "\033D",
      "\033E",
      "\x1bM",
      "\x1b[K",
      "\x1b[1K",
      "\x1b[2K",
      "\x1b[J",
      "\x1b[2J",
      "\x1b[3X",
      "\x1b[2@",
      "\x1b[3P",
      "\x1b[L",
      "\x1b[2M",
      "\x1b[2;4r",
      "\x1b[r",
      "\x1b[3S",
      "\x1b[2T",
      "\x1b[4b",
      "\x1b[4h",
      "\x1b[4l",
      "\x1b[?6h",
      "\x1b[?6l",
      "\x1b[?7l",
      "\x1b[?7h",
      "\x1b[?69h\x1b[3;10s",
      "\x1b[?69l",
      "\x1b(0",
      "\x1b(B",
      "\x1b(A",
      "\x0e",
      "\x0f",
      "\x1b)0",
      "\x1b*0",
      "\x1bN",
      "\x1bO",
      "\x1bn",
      "\x1b#8",
      "\x1b#6",
      "\x1b#5",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\0337",
      "\0338",
      "\x1b[s",
      "\x1b[u",
      "\x1b]0;title text\x07",
      "\x1b]2;ends with ST\x1b\\",
      "\x1bPdevice text\x1b\\",
      "\x1b[12",
      "\x18",
      "\x1a",
      "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21m",
      "\x7f",
      std::string(1, '\0'),
  };
  struct Size {
    std::uint16_t rows, cols;
    int rounds;
  };
  for (const Size size : {Size{24, 80, 1500}, Size{5, 12, 3000}, Size{3, 7, 2000}, Size{60, 240, 300}}) {
    std::uint32_t seed = 7u + size.cols;
    auto next = [&] {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) & 0x7fff;
    };
    Screen fast(size.rows, size.cols);
    Screen plain(size.rows, size.cols, Screen::Shortcut::off);
    std::string stream;
    for (int round = 0; round < size.rounds; ++round) {
      // Mostly text, as programs write.
      for (unsigned n = 1 + next() % 12; n > 0; --n) {
        const unsigned pick = next() % 100;
        stream += pick < 40 ? pieces[next() % 5] : pieces[next() % pieces.size()];
      }
      // A reset now and then, so that modes and character sets do not stick for the rest.
      if (next() % 40 == 0) stream += "\033c";
      const std::size_t cut = next() % (stream.size() + 1);
      for (const std::string_view chunk :
           {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
        fast.feed(chunk);
        plain.feed(chunk);
        ASSERT_EQ(fast.dump(), plain.dump()) << size.rows << "x" << size.cols << " after round " << round
                                             << ", last chunk " << testing::PrintToString(std::string(chunk));
      }
      ASSERT_EQ(fast.contents(), plain.contents());
      if (next() % 100 == 0) {
        const auto rows = static_cast<std::uint16_t>(1 + next() % size.rows);
        const auto cols = static_cast<std::uint16_t>(1 + next() % size.cols);
        fast.resize(rows, cols);
        plain.resize(rows, cols);
        ASSERT_EQ(fast.dump(), plain.dump()) << "after a resize to " << rows << "x" << cols;
      }
      stream.clear();
    }
  }
}

TEST(Screen, AControlSequenceWithMoreArgumentsThanLibvtermKeepsLeavesTheRestAlone) {
  // libvterm keeps 16 arguments and wrote any further ones over its own memory.
  std::string many = "\x1b[1";
  std::string move = "\x1b[3";
  for (int n = 0; n < 200; ++n) {
    many += ";1";
    move += n % 2 == 0 ? ";5" : ":7";
  }
  for (const Screen::Shortcut shortcut : {Screen::Shortcut::on, Screen::Shortcut::off}) {
    Screen s(3, 20, shortcut);
    s.feed("a" + many + "mb\r\n");
    s.feed(move + "Hc");  // row 3, column 5
    s.feed(many.substr(0, 20));
    s.feed(many.substr(20) + "md");
    EXPECT_EQ(s.contents(), "ab\n\n    cd");
  }
}

TEST(Prompt, JsonFormHasTheFourPartsInOrder) {
  Prompt p{"Trust?", {"/tmp/x"}, {{"1", "Yes"}, {"2", "No"}}, 1};
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(
      R"({"detail":["/tmp/x"],"options":[{"key":"1","label":"Yes"},{"key":"2","label":"No"}],"question":"Trust?","selected":1})");
  EXPECT_EQ(to_json(p).dump(), expected.dump());
}

TEST(Screen, BeforeTheCursorReadsTheRowsAboveItAndItsOwnRowLeftOfIt) {
  struct Case {
    std::string bytes;
    std::uint16_t cols;
    std::string before;
  };
  const std::vector<Case> cases = {
      {"ab\r\ncd", 10, "ab\ncd"},
      {"ab\r\ncd\r\n", 10, "ab\ncd\n"},                      // an empty row at the cursor is kept
      {"ab\r\ncd\x1b[1;2H", 10, "a"},                        // moved back into the first row
      {"ab  cd\x1b[1;4H", 10, "ab"},                         // blanks before the cursor are dropped
      {"0123456789", 10, "0123456789"},                      // a full row: the cursor waits on its last glyph
      {"01234567\xe6\xbc\xa2", 10, "01234567\xe6\xbc\xa2"},  // a wide character that ends the row
      {"0123456789ab", 10, "0123456789ab"},                  // the line wrapped into the second row
      {"\xe2\x9d\xaf \xe6\xbc\xa2\xe5\xad\x97", 10, "\xe2\x9d\xaf \xe6\xbc\xa2\xe5\xad\x97"},  // wide characters
  };
  for (const Case& c : cases) {
    Screen s(5, c.cols);
    s.feed(c.bytes);
    EXPECT_EQ(s.before_cursor(), c.before) << testing::PrintToString(c.bytes);
  }
}

TEST(Screen, TypedTextStandsAtTheCursorOnlyWhileItsEndIsOnTheCursorsLine) {
  struct Case {
    std::string name;
    std::string bytes;
    std::uint16_t cols;
    bool typed;
  };
  const std::string prompt = "Check the scheduled run";
  const std::vector<Case> cases = {
      {"in an input line",
       "\xe2\x94\x80\xe2\x94\x80\r\n\xe2\x9d\xaf\xc2\xa0"
       "Check the scheduled run",
       40, true},
      {"wrapped by the agent", "\xe2\x9d\xaf Check the sche\r\n  duled run", 16, true},
      {"wrapped by the terminal", "$ Check the scheduled run", 10, true},
      {"echoed with the paste's marks", "^[[200~Check the scheduled run^[[201~", 60, true},
      {"folded by Claude Code", "\xe2\x9d\xaf [Pasted text #1 +12 lines]", 60, true},
      {"only its start", "\xe2\x9d\xaf Check the", 60, false},
      {"an empty input under the sent one", "\xe2\x9d\xaf Check the scheduled run\r\n\r\n\xe2\x9d\xaf\xc2\xa0", 60,
       false},
      {"entered in a shell", "$ Check the scheduled run\r\nrun: not found\r\n$ ", 60, false},
      {"a line above the cursor", "Check the scheduled run\r\n", 60, false},
      {"the cursor moved away", "\r\n$ Check the scheduled run\x1b[1;1H", 60, false},
  };
  for (const Case& c : cases) {
    Screen s(6, c.cols);
    s.feed(c.bytes);
    EXPECT_EQ(typed_at_cursor(s.before_cursor(), prompt), c.typed) << c.name << "\n" << s.contents();
  }
  // The real Claude Code: a pasted prompt that wraps in its input, the same prompt entered
  // (the input empty while the turn runs), and a paste of twelve lines, folded.
  const std::string pasted =
      "Read the notes in the work folder, then list every file that changed since yesterday with one line on what "
      "changed in each of them";
  std::string lines;
  for (int i = 1; i <= 12; ++i) lines += "Step " + std::to_string(i) + " of the plan\n";
  const std::vector<std::tuple<std::string, std::string, bool>> recorded_cases = {{"idle.bin", pasted, false},
                                                                                  {"typed.bin", pasted, true},
                                                                                  {"taken.bin", pasted, false},
                                                                                  {"folded.bin", lines, true}};
  for (const auto& [file, text, typed] : recorded_cases) {
    Screen s(30, 100);
    s.feed(recorded(file));
    EXPECT_EQ(typed_at_cursor(s.before_cursor(), text), typed) << file << "\n" << s.contents();
  }
  // White space and control characters never show; the last characters are what count.
  EXPECT_TRUE(typed_at_cursor("> the end", "  \t\x07 \n"));
  EXPECT_TRUE(typed_at_cursor("> " + std::string(40, 'x'), std::string(3000, 'y') + std::string(32, 'x')));
  EXPECT_FALSE(typed_at_cursor("> " + std::string(40, 'x'), std::string(3000, 'y') + std::string(31, 'x')));
}

}  // namespace
}  // namespace tr_session::terminal
