/*
 * Runs searches over small files in a temporary folder and checks which hits come back, where they
 * lie and when the search stops. A test builds pairs of path and display name with the fixture,
 * passes them to search_in through contents or names, and compares the hits. Tests of time limits
 * and of the worker pool call detail::search_in instead, whose options replace the clock or force
 * one file after another. The order of the supplied files matters throughout, because content hits
 * follow it and name hits use it to settle ties.
 */
#include "workspace/workspace_search.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_session/workspace/workspace.hpp"
#include "tr_test.hpp"

namespace tr_session::workspace {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class WorkspaceSearch : public ::testing::Test {
 protected:
  tr_test::TempDir dir;

  // Writes the file and returns its pair: the full path that is opened, and the relative one that
  // is shown and matched by name searches.
  SearchFile file(const std::string& rel, std::string_view content) {
    tr_test::write_file(dir / rel, content);
    return {(dir / rel).string(), rel};
  }
  // Builds the pair without touching the disk. It also serves for folders, links and pipes that a
  // test creates by other means.
  SearchFile missing(const std::string& rel) const { return {(dir / rel).string(), rel}; }
};

// The third argument of search_in chooses between searching contents, as here, and names, as in
// the helper below.
SearchResults contents(const std::vector<SearchFile>& files, std::string_view query, bool match_case = false,
                       bool regex = false) {
  return search_in(files, query, true, match_case, regex);
}

SearchResults names(const std::vector<SearchFile>& files, std::string_view query, bool match_case = false,
                    bool regex = false) {
  return search_in(files, query, false, match_case, regex);
}

std::vector<std::string> displays(const SearchResults& r) {
  std::vector<std::string> out;
  for (const Hit& h : r.hits) out.push_back(h.display);
  return out;
}

// A hit without a line shows as 0, which can't be mistaken for a real line since those count from
// 1.
std::vector<std::uint64_t> lines(const SearchResults& r) {
  std::vector<std::uint64_t> out;
  for (const Hit& h : r.hits) out.push_back(h.line.value_or(0));
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(WorkspaceSearch, WhiteSpaceQueryFindsNothing) {
  // The content is white space too, so an unguarded query would find matches in it.
  const std::vector<SearchFile> files = {file("a.txt", "   \n\t\n")};
  // The last query holds U+3000, the ideographic space, so more than the ASCII white space has to
  // be recognised.
  for (const char* q : {"   ", "\t \n", "\xE3\x80\x80 "}) {
    for (bool in_contents : {false, true}) {
      for (bool regex : {false, true}) {
        const SearchResults r = search_in(files, q, in_contents, false, regex);
        EXPECT_TRUE(r.hits.empty()) << q;
        EXPECT_EQ(r.files, 0U);
        EXPECT_FALSE(r.truncated);
      }
    }
  }
}

TEST_F(WorkspaceSearch, LiteralQueryEscapesMetaCharacters) {
  const std::vector<SearchFile> files = {file("a.txt", "a.b\naxb\n(x)+\n")};
  EXPECT_EQ(lines(contents(files, "a.b")), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(lines(contents(files, "a.b", false, true)), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(lines(contents(files, "(x)+")), (std::vector<std::uint64_t>{3}));
}

TEST_F(WorkspaceSearch, BadPatternsFailTheSearch) {
  const std::vector<SearchFile> files = {file("a.txt", "x\n")};
  struct Case {
    std::string query;
    std::string cause;  // part of RE2's own text
  };
  const std::vector<Case> cases = {
      {"(", "missing )"},
      {"a{2,1}", "invalid repetition size"},
      // Compiles within RE2's default 8 MiB but not within 4 MiB.
      {"(?:\\pL\\pN){300}", "pattern too large"},
  };
  for (const Case& c : cases) {
    // A bad pattern has to be reported in both modes and must not look like a search without hits.
    for (bool in_contents : {false, true}) {
      try {
        search_in(files, c.query, in_contents, false, true);
        // Reached when the search returns instead of throwing.
        ADD_FAILURE() << c.query << " was taken";
      } catch (const tr_core::Error& e) {
        // rfind with position 0 tests for a prefix: it gives 0 just when the message starts with
        // the text.
        EXPECT_EQ(e.message().rfind("not a valid pattern: ", 0), 0U) << e.message();
        EXPECT_NE(e.message().find(c.cause), std::string::npos) << e.message();
      }
    }
  }
}

TEST(QueryTerms, SplitAtWhiteSpaceAndLowerUnlessCase) {
  struct Case {
    std::string query;
    bool match_case;
    std::vector<std::string> terms;
  };
  // Repeated white space gives no empty terms, and a blank query gives none at all. The literal
  // with the wide spaces is split because a hex escape would otherwise take the following "b" or
  // "c" as another digit. Lowering can change the length: İ goes from two bytes to three, as "i"
  // and a combining dot.
  const std::vector<Case> cases = {
      {"Foo\t  Bar", false, {"foo", "bar"}},
      {"Foo\t  Bar", true, {"Foo", "Bar"}},
      {"  \t ", false, {}},
      {"", false, {}},
      {"a\xE3\x80\x80"
       "b\xC2\xA0\xC2\xA0"
       "c",
       false,
       {"a", "b", "c"}},                                                              // ideographic and no-break spaces
      {"\xC4\xB0stanbul \xC3\x84pfel", false, {"i\xCC\x87stanbul", "\xC3\xA4pfel"}},  // full mapping: İ grows
      {"\xC3\x84pfel", true, {"\xC3\x84pfel"}},
      {"ΟΔΟΣ ΟΔΟΣΗΜΑ", false, {"οδος", "οδοσημα"}},  // a capital sigma ending a word lowers to the final form
  };
  for (const Case& c : cases) EXPECT_EQ(query_terms(c.query, c.match_case), c.terms) << c.query;
}

TEST_F(WorkspaceSearch, NextRegularFileFollowsLinksAndSkipsTheRest) {
  const SearchFile plain = file("plain.txt", "x");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "plain.txt", dir / "link.txt");
  fs::create_symlink(dir / "nowhere", dir / "broken.txt");
  fs::create_symlink(dir / "folder", dir / "folder-link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The last path contains a zero byte after "plain.txt". Handed to the system as a C string it
  // would end there and open the real file, so it must be rejected. The pipe and the device are
  // present but are not regular files.
  const std::vector<SearchFile> files = {
      missing("folder"),      missing("broken.txt"), missing("link.txt"),
      missing("folder-link"), missing("gone.txt"),   plain,
      {"/dev/null", "null"},  missing("fifo"),       {(dir / "plain.txt").string() + std::string("\0x", 2), "nul"}};
  // next_regular_file moves the start of this span past the entry it returns and past those it
  // skipped, so repeated calls walk the list until it gives null.
  std::span<const SearchFile> rest(files);
  std::vector<std::string> found;
  while (const SearchFile* f = next_regular_file(rest)) found.push_back(f->second);
  // A link to a regular file counts as one and keeps its own display name, not that of its target.
  EXPECT_EQ(found, (std::vector<std::string>{"link.txt", "plain.txt"}));
  EXPECT_TRUE(rest.empty());
}

TEST_F(WorkspaceSearch, NameTermsMatchAnywhereInTheDisplay) {
  const std::vector<SearchFile> files = {file("docs/README.md", ""), file("src/reader.cpp", ""),
                                         file("readme/notes.txt", "")};
  // Both terms must occur, in any place: "README" contains "read" and "me", while "src/reader.cpp"
  // has just the first.
  EXPECT_EQ(displays(names(files, "read me")), (std::vector<std::string>{"docs/README.md", "readme/notes.txt"}));
  EXPECT_EQ(displays(names(files, "read me", true)), (std::vector<std::string>{"readme/notes.txt"}));
  EXPECT_EQ(displays(names(files, "README", true)), (std::vector<std::string>{"docs/README.md"}));
  // A pattern is applied to the whole display with its folders, so "^src/" can match.
  EXPECT_EQ(displays(names(files, "^src/.*\\.cpp$", false, true)), (std::vector<std::string>{"src/reader.cpp"}));
  EXPECT_EQ(displays(names(files, "readme", false, true)),
            (std::vector<std::string>{"docs/README.md", "readme/notes.txt"}));
  EXPECT_EQ(displays(names(files, "readme", true, true)), (std::vector<std::string>{"readme/notes.txt"}));
}

// A word written in capitals is found by the word as written in small letters, its final sigma included.
TEST_F(WorkspaceSearch, NameTermsTellTheFinalSigmaFromTheOneInsideAWord) {
  // Lowered, the first name becomes "οδος πανος.txt" with the final sigma, and the second
  // "οδοσημα.txt" with the ordinary one. The two sigmas are different characters, so each query
  // below finds one file.
  const std::vector<SearchFile> files = {file("ΟΔΟΣ ΠΑΝΟΣ.txt", ""), file("ΟΔΟΣΗΜΑ.txt", "")};
  EXPECT_EQ(displays(names(files, "οδος")), (std::vector<std::string>{"ΟΔΟΣ ΠΑΝΟΣ.txt"}));
  EXPECT_EQ(displays(names(files, "οδοσ")), (std::vector<std::string>{"ΟΔΟΣΗΜΑ.txt"}));
}

TEST_F(WorkspaceSearch, NameHitsCarryNoLineAndZeroOffsets) {
  // The content holds the word twice, yet a name search gives one hit per file and doesn't count
  // inside it.
  const std::vector<SearchFile> files = {file("a/main.ts", "main main")};
  const SearchResults r = names(files, "main");
  ASSERT_EQ(r.hits.size(), 1U);
  // The doubled braces are how fmt writes a single one. The path is inserted without JSON
  // escaping, so it must hold no character that would need any.
  EXPECT_EQ(to_json(r).dump(),
            fmt::format(R"({{"files":1,"hits":[{{"column":0,"display":"a/main.ts","len":0,"line":null,)"
                        R"("path":"{}","start":0,"text":null}}],"truncated":false}})",
                        (dir / "a/main.ts").string()));
}

TEST_F(WorkspaceSearch, OwnNameMatchesRankBeforeFolderMatches) {
  // Three of these displays are 11 characters long. "main/lib.ts" still comes last, because only
  // its folder matches; "src/main.ts" and "lib/main.ts" tie and keep the order given here.
  const std::vector<SearchFile> files = {file("main/lib.ts", ""), file("a/very/long/path/main.ts", ""),
                                         file("src/main.ts", ""), file("lib/main.ts", "")};
  EXPECT_EQ(displays(names(files, "main")),
            (std::vector<std::string>{"src/main.ts", "lib/main.ts", "a/very/long/path/main.ts", "main/lib.ts"}));
  // The same rule for a pattern: "ma.n" matches the folder "main" but no file name there.
  EXPECT_EQ(displays(names(files, "ma.n", false, true)),
            (std::vector<std::string>{"src/main.ts", "lib/main.ts", "a/very/long/path/main.ts", "main/lib.ts"}));
}

TEST_F(WorkspaceSearch, NameSearchKeepsTheBestTwoHundred) {
  std::vector<SearchFile> files;
  // Numbers run downwards, so the supplied order is the reverse of the alphabetical one, and up to
  // six "x" vary the length of the display.
  for (int i = 249; i >= 0; --i) files.push_back(file(fmt::format("f{:03}/{}.txt", i, std::string(i % 7, 'x')), ""));
  // Matches the query by name but doesn't exist.
  files.push_back(missing("f999/gone.txt"));
  const SearchResults r = names(files, "txt");
  EXPECT_EQ(r.hits.size(), 200U);
  // A name search gives one hit per file, so both counts are 200 although 250 files match.
  EXPECT_EQ(r.files, 200U);
  EXPECT_TRUE(r.truncated);
  // Shortest displays first, ties in the supplied order.
  for (std::size_t i = 1; i < r.hits.size(); ++i) {
    const std::string& a = r.hits[i - 1].display;
    const std::string& b = r.hits[i].display;
    // Among displays of equal length the greater name comes first, because the files were supplied
    // from f249 down to f000.
    EXPECT_TRUE(a.size() < b.size() || (a.size() == b.size() && a > b)) << a << " then " << b;
  }
  // Exactly 200 matches fill the list without dropping one, so the result is not marked as cut.
  const SearchResults all = names(std::vector<SearchFile>(files.begin(), files.begin() + 200), "txt");
  EXPECT_EQ(all.files, 200U);
  EXPECT_FALSE(all.truncated);
}

TEST_F(WorkspaceSearch, OffsetsCountUtf16Units) {
  struct Case {
    std::string line;
    std::string query;
    std::uint64_t column;
    std::uint64_t len;
  };
  // In "héllo wörld" the match starts at byte 7 but at unit 6, since é takes two bytes and one
  // UTF-16 unit; its length is 5 units for 6 bytes. A character beyond U+FFFF counts 2.
  const std::vector<Case> cases = {
      {"h\xC3\xA9llo w\xC3\xB6rld", "w\xC3\xB6rld", 6, 5},
      {"\xF0\x9F\x98\x80 x", "x", 3, 1},  // the emoji counts 2
      {"a\xF0\x9F\x98\x80"
       "b",
       "\xF0\x9F\x98\x80"
       "b",
       1, 3},                                    // and so in a match
      {"\xE2\x82\xAC\xE2\x82\xAC=", "=", 2, 1},  // three-byte characters count 1
  };
  for (const Case& c : cases) {
    // A line before the tested one shows that columns are counted from the start of the line and
    // not of the file.
    const SearchResults r = contents({file("u.txt", "first\n" + c.line + "\n")}, c.query);
    ASSERT_EQ(r.hits.size(), 1U) << c.line;
    const Hit& h = r.hits[0];
    EXPECT_EQ(h.line, 2U);
    EXPECT_EQ(h.column, c.column) << c.line;
    EXPECT_EQ(h.len, c.len) << c.line;
    EXPECT_EQ(h.start, c.column) << c.line;  // short lines: the excerpt is the whole line
    EXPECT_EQ(h.text, c.line);
  }
}

TEST_F(WorkspaceSearch, ExcerptKeepsSixtySixCharactersBeforeAndTwoHundredAfter) {
  struct Case {
    std::string before;
    std::string after;
    std::string excerpt_before;
    std::string excerpt_after;
    std::uint64_t start;
  };
  // The excerpt is cut by characters, whatever their size in bytes, while start counts UTF-16
  // units: 66 emoji give a start of 132. Where fewer characters surround the match, all of them
  // are kept.
  const std::vector<Case> cases = {
      {repeat("a", 100), repeat("b", 300), repeat("a", 66), repeat("b", 200), 66},
      {repeat("\xC3\xA9", 100), repeat("\xE2\x82\xAC", 250), repeat("\xC3\xA9", 66), repeat("\xE2\x82\xAC", 200), 66},
      {repeat("\xF0\x9F\x98\x80", 70), "", repeat("\xF0\x9F\x98\x80", 66), "", 132},
      {repeat("a", 66), repeat("b", 200), repeat("a", 66), repeat("b", 200), 66},
      {repeat("a", 10), "tail", repeat("a", 10), "tail", 10},
  };
  for (const Case& c : cases) {
    // The query is in small letters and case is ignored, but the excerpt keeps the text as it
    // stands in the file.
    const SearchResults r = contents({file("x.txt", c.before + "MATCH" + c.after)}, "match");
    ASSERT_EQ(r.hits.size(), 1U);
    EXPECT_EQ(r.hits[0].text, c.excerpt_before + "MATCH" + c.excerpt_after);
    EXPECT_EQ(r.hits[0].start, c.start);
    EXPECT_EQ(r.hits[0].len, 5U);
  }
}

TEST_F(WorkspaceSearch, LargeAndBinaryFilesAreSkipped) {
  // The zero byte is at offset 8192, just after the first 8192 bytes, so the file still counts as
  // text. One byte earlier, as in nul_early, it makes the file binary.
  std::string nul_late = repeat("x", 8192) + std::string(1, '\0') + "\nneedle\n";
  std::string nul_early = repeat("x", 8191) + std::string(1, '\0') + "\nneedle\n";
  // "needle\n" is 7 bytes, so this file is exactly 2097152 bytes long and is searched; the next
  // one is a byte longer and is skipped.
  std::string limit = "needle\n" + repeat("y", 2097152 - 7);
  std::string over = "needle\n" + repeat("y", 2097152 - 6);
  const std::vector<SearchFile> files = {
      file("big.txt", "needle\n" + repeat("z", 3 * 1024 * 1024)),
      file("nul_early.bin", nul_early),
      file("nul_late.txt", nul_late),
      file("limit.txt", limit),
      file("over.txt", over),
  };
  // Both ways of running must apply the same limits.
  for (bool sequential : {true, false}) {
    detail::SearchOptions options;
    options.sequential = sequential;
    const SearchResults r = detail::search_in(files, "needle", true, false, false, options);
    EXPECT_EQ(displays(r), (std::vector<std::string>{"nul_late.txt", "limit.txt"}));
    EXPECT_EQ(lines(r), (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(r.files, 2U);
    EXPECT_FALSE(r.truncated);
  }
}

TEST_F(WorkspaceSearch, UnreadableAndMissingFilesArePassedOver) {
  // Permissions don't stop root from reading, so the locked file would be found.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const SearchFile locked = file("locked.txt", "needle\n");
  fs::permissions(dir / "locked.txt", fs::perms::none);
  const SearchResults r = contents({missing("gone.txt"), locked, file("ok.txt", "needle\n")}, "needle");
  EXPECT_EQ(displays(r), (std::vector<std::string>{"ok.txt"}));
}

TEST_F(WorkspaceSearch, FileGivesAtMostFiftyHits) {
  const SearchResults r = contents({file("many.txt", repeat("needle needle\n", 120))}, "needle");
  ASSERT_EQ(r.hits.size(), 50U);
  EXPECT_EQ(r.files, 1U);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.hits[48].line, 25U);
  EXPECT_EQ(r.hits[49].line, 25U);
  EXPECT_EQ(r.hits[49].column, 7U);
}

TEST_F(WorkspaceSearch, CarriageReturnsBeforeLineFeedsAreDropped) {
  // Holds a carriage return in the middle of a line and a last line without an ending, neither of
  // which may be treated as a line break.
  const std::string lf = "one\n  two end\nthree\rmid\nlast end";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // If the carriage return were left in the line, "end$" would miss the lines of the second file,
  // as the end of the line would lie one character further on.
  for (const char* q : {"end", "end$", "^  two", "d\\s*$"}) {
    const bool regex = q[0] == '^' || std::string_view(q).find('$') != std::string_view::npos;
    const SearchResults a = contents({file("lf.txt", lf)}, q, false, regex);
    const SearchResults b = contents({file("crlf.txt", crlf)}, q, false, regex);
    // An ASSERT, because the loop below indexes both lists by the size of the first.
    ASSERT_EQ(a.hits.size(), b.hits.size()) << q;
    EXPECT_FALSE(a.hits.empty()) << q;
    for (std::size_t i = 0; i < a.hits.size(); ++i) {
      EXPECT_EQ(a.hits[i].line, b.hits[i].line) << q;
      EXPECT_EQ(a.hits[i].column, b.hits[i].column) << q;
      EXPECT_EQ(a.hits[i].text, b.hits[i].text) << q;
    }
  }
  // A carriage return that stands alone stays in its line.
  const SearchResults r = contents({file("cr.txt", lf)}, "three\rmid");
  EXPECT_EQ(lines(r), (std::vector<std::uint64_t>{3}));
  // A trailing carriage return without a line feed stays too.
  EXPECT_EQ(lines(contents({file("tail.txt", "a\nb end\r")}, "end$", false, true)), (std::vector<std::uint64_t>{}));
}

TEST_F(WorkspaceSearch, EmptyMatchesAreIgnored) {
  // "x*" matches the empty text at most positions; what counts are "xx" in column 2 and the last
  // "x" in column 6. The é before that takes two bytes but one unit, so a byte count would give 7.
  // The blank line and "none" give nothing.
  const SearchResults r = contents({file("x.txt", "abxxc\xC3\xA9x\n\nnone\n")}, "x*", false, true);
  ASSERT_EQ(r.hits.size(), 2U);
  EXPECT_EQ(r.hits[0].column, 2U);
  EXPECT_EQ(r.hits[0].len, 2U);
  EXPECT_EQ(r.hits[1].column, 6U);
  EXPECT_EQ(r.hits[1].len, 1U);
  EXPECT_EQ(r.files, 1U);
}

TEST_F(WorkspaceSearch, LineAnchorsSeeLinesNotTheFile) {
  const std::vector<SearchFile> files = {file("a.txt", "foo\nxfoo\nfoo\nfoox\n  foo"), file("b.txt", "\nfoo")};
  EXPECT_EQ(lines(contents(files, "^foo$", false, true)), (std::vector<std::uint64_t>{1, 3, 2}));
  EXPECT_EQ(lines(contents(files, "\\Afoo\\z", false, true)), (std::vector<std::uint64_t>{1, 3, 2}));
  EXPECT_EQ(lines(contents(files, "\\bfoo\\b", false, true)), (std::vector<std::uint64_t>{1, 3, 5, 2}));
  // A pattern that would reach over a line feed still matches inside lines only.
  EXPECT_EQ(lines(contents(files, "o\\s+f", false, true)), (std::vector<std::uint64_t>{}));
  // "foo" and "x" do stand on either side of a line feed in a.txt, but a query containing one
  // can't match within a line.
  EXPECT_EQ(lines(contents(files, "foo\nx")), (std::vector<std::uint64_t>{}));
}

TEST_F(WorkspaceSearch, LineNumbersCountEveryLine) {
  const std::string text = "a\n\nneedle\nb\nc\r\n\nNEEDLE x needle\nz";
  for (bool match_case : {false, true}) {
    const SearchResults r = contents({file("n.txt", text)}, "needle", match_case);
    const std::vector<std::uint64_t> expected =
        match_case ? std::vector<std::uint64_t>{3, 7} : std::vector<std::uint64_t>{3, 7, 7};
    EXPECT_EQ(lines(r), expected);
    EXPECT_EQ(r.hits.back().column, 9U);
    EXPECT_EQ(r.hits.back().text, "NEEDLE x needle");
  }
}

TEST_F(WorkspaceSearch, MatchesFarApartInALongFileKeepTheirLines) {
  // About 190 KiB: the matches lie in different stretches of the file, one on its last line.
  const std::vector<std::uint64_t> marked = {1, 1500, 1501, 2999, 6000, 9000};
  std::string text;
  for (std::uint64_t n = 1; n <= 9000; ++n) {
    const bool mark = std::find(marked.begin(), marked.end(), n) != marked.end();
    // Even lines end in a carriage return and a line feed, odd ones in a line feed alone, so line
    // numbers can't depend on one kind of ending.
    text += fmt::format("filler {} {}{}", n, mark ? "needle7" : "", n < 9000 ? (n % 2 == 0 ? "\r\n" : "\n") : "");
  }
  const std::vector<SearchFile> files = {file("long.txt", text)};
  struct Query {
    const char* text;
    bool match_case;
    bool regex;
  };
  // A literal with and without case, a plain pattern and an anchored one: however the search finds
  // its matches, the four must agree.
  for (const Query& q : {Query{"needle7", true, false}, Query{"NEEDLE7", false, false},
                         Query{"needle[0-9]", true, true}, Query{"^filler \\d+ needle[0-9]$", true, true}}) {
    const SearchResults r = contents(files, q.text, q.match_case, q.regex);
    EXPECT_EQ(lines(r), marked) << q.text;
    // The anchored pattern matches from column 0; the others start after "filler ", the number and
    // a space, whose length grows with the number.
    for (const Hit& h : r.hits) EXPECT_EQ(h.column, q.text[0] == '^' ? 0U : fmt::format("filler {} ", *h.line).size());
  }
}

TEST_F(WorkspaceSearch, InvalidBytesReadAsReplacementCharacters) {
  const SearchResults r = contents({file("bad.txt",
                                         "a\xFF\xFE"
                                         "b needle")},
                                   "needle");
  ASSERT_EQ(r.hits.size(), 1U);
  // Each bad byte becomes a U+FFFD of its own, three bytes long but one unit, so the match is in
  // column 5: "a", two replacements, "b" and a space.
  EXPECT_EQ(r.hits[0].text,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b needle");
  EXPECT_EQ(r.hits[0].column, 5U);
  // The search runs on the converted text, so a query for the replacement character finds the bad
  // byte.
  EXPECT_EQ(lines(contents({file("bad.txt", "x\xFFy")}, "\xEF\xBF\xBD")), (std::vector<std::uint64_t>{1}));
}

TEST_F(WorkspaceSearch, StopsAfterTheFileThatReachesAThousandHits) {
  struct Case {
    int per_file;
    std::size_t hits;
    std::uint64_t files;
  };
  // 50 a file: twenty files make exactly 1000; 30 a file: the 34th file passes it.
  const std::vector<Case> cases = {{50, 1000, 20}, {30, 1020, 34}};
  for (const Case& c : cases) {
    std::vector<SearchFile> files;
    for (int i = 0; i < 40; ++i) {
      files.push_back(file(fmt::format("{}/f{:02}.txt", c.per_file, i), repeat("hit\n", c.per_file)));
      // Files without a hit lie in between and must not be counted in r.files.
      files.push_back(file(fmt::format("{}/empty{:02}.txt", c.per_file, i), "nothing\n"));
    }
    const SearchResults r = contents(files, "hit");
    EXPECT_EQ(r.hits.size(), c.hits);
    EXPECT_EQ(r.files, c.files);
    EXPECT_TRUE(r.truncated);
    // The last hit comes from the file that reached the limit; files are numbered from 0, hence
    // the minus one.
    EXPECT_EQ(r.hits.back().display, fmt::format("{}/f{:02}.txt", c.per_file, c.files - 1));
  }
  std::vector<SearchFile> few;
  // 19 files of 50 hits stay below the limit at 950, so all are searched and nothing is cut.
  for (int i = 0; i < 19; ++i) few.push_back(file(fmt::format("few/f{:02}.txt", i), repeat("hit\n", 50)));
  const SearchResults r = contents(few, "hit");
  EXPECT_EQ(r.hits.size(), 950U);
  EXPECT_FALSE(r.truncated);
}

// A clock that moves one second on every reading.
struct SteppingClock {
  // Shared, so that copies of the clock go on counting together when the options are copied.
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  Clock::time_point origin = Clock::now();
  // fetch_add returns the value before adding, so the first reading is the origin itself.
  Clock::time_point operator()() const { return origin + std::chrono::seconds(reads->fetch_add(1)); }
};

TEST_F(WorkspaceSearch, TheTimeBudgetIsCheckedBeforeEachFile) {
  std::vector<SearchFile> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(file(fmt::format("f{}.txt", i), "hit\n"));
    // In a content search these missing files cost no reading of the clock: f0 to f3 take seconds
    // 1 to 4 although a missing file follows each.
    files.push_back(missing(fmt::format("gone{}.txt", i)));
  }
  detail::SearchOptions options;
  options.now = SteppingClock{};
  // With several workers the order of the readings would not be fixed, and neither would the
  // result.
  options.sequential = true;
  // The deadline is read at second 0; files read at seconds 1 to 4 are searched.
  const SearchResults r = detail::search_in(files, "hit", true, false, false, options);
  EXPECT_EQ(displays(r), (std::vector<std::string>{"f0.txt", "f1.txt", "f2.txt", "f3.txt"}));
  EXPECT_EQ(r.files, 4U);
  EXPECT_TRUE(r.truncated);

  // A new clock, since the old one has already moved on.
  options.now = SteppingClock{};
  const SearchResults n = detail::search_in(files, "txt", false, false, false, options);
  // Here missing files cost a reading too: f0, gone0, f1 and gone1 use up seconds 1 to 4.
  EXPECT_EQ(displays(n), (std::vector<std::string>{"f0.txt", "f1.txt"}));
  EXPECT_TRUE(n.truncated);
}

TEST_F(WorkspaceSearch, AnExpiredBudgetEndsEverySearchAtOnce) {
  std::vector<SearchFile> files;
  for (int i = 0; i < 100; ++i) files.push_back(file(fmt::format("f{:03}.txt", i), "hit\n"));
  auto start = std::make_shared<std::atomic<bool>>(true);
  detail::SearchOptions options;
  // The deadline's reading, then a clock far past it.
  options.now = [start] {
    // exchange gives the old value and clears the flag in one step, so exactly one reading gets
    // the early time even when several threads ask.
    return start->exchange(false) ? Clock::time_point{} : Clock::time_point{} + std::chrono::hours(1);
  };
  for (bool sequential : {true, false}) {
    for (bool in_contents : {true, false}) {
      // The flag was cleared by the previous search, so it is set again for the deadline of this
      // one.
      start->store(true);
      options.sequential = sequential;
      const SearchResults r = detail::search_in(files, "hit", in_contents, false, false, options);
      // Every file matches, so an empty result shows that not one was looked at after the
      // deadline.
      EXPECT_TRUE(r.hits.empty());
      EXPECT_EQ(r.files, 0U);
      EXPECT_TRUE(r.truncated);
    }
  }
}

// The worker pool's results are those of one file after another, limits included.
TEST_F(WorkspaceSearch, ParallelSearchGivesTheSequentialResults) {
  std::vector<SearchFile> files;
  for (int i = 0; i < 600; ++i) {
    const std::string name = fmt::format("d{}/f{:03}.txt", i % 9, i);
    // A mix of entries that are missing, are folders, are binary, have many hits, or are ordinary
    // text, so that the workers meet files that take very different amounts of work.
    switch (i % 11) {
      case 0:
        files.push_back(missing(name));
        break;
      case 1:
        fs::create_directories(dir / name);
        files.push_back(missing(name));
        break;
      case 2:
        files.push_back(file(name, "needle\n" + std::string(1, '\0') + "bin"));
        break;
      case 3:
        // Up to 69 lines, each with one match or, when case is ignored, two, so that some files go
        // over the limit of 50. A count of 0 gives an empty file.
        files.push_back(file(name, repeat("fn needle() { Needle }\n", i % 70)));
        break;
      default: {
        std::string text;
        for (int l = 0; l < (i * 7) % 40; ++l) {
          text += fmt::format("line {} of {}{}\n", l, i, (l * i) % 13 == 0 ? " needle" : "");
          // Adds a bad byte and a carriage return, which the last query needs: it looks for U+FFFD
          // and " here" at the end of the line.
          if ((i + l) % 97 == 0) text += "  rare_marker \xFF here\r\n";
        }
        files.push_back(file(name, text));
      }
    }
  }
  struct Query {
    std::string text;
    bool match_case;
    bool regex;
  };
  // Rare, common and absent words, anchors, an alternative, and "o*", which also matches the empty
  // text.
  const std::vector<Query> queries = {
      {"rare_marker", true, false},   {"needle", true, false},
      {"NEEDLE", false, false},       {"^fn\\s", false, true},
      {"needle\\b|of 5", true, true}, {"o*", false, true},
      {"absent", false, false},       {"\xEF\xBF\xBD here$", true, true},
  };
  for (const Query& q : queries) {
    detail::SearchOptions one;
    one.sequential = true;
    const SearchResults a = detail::search_in(files, q.text, true, q.match_case, q.regex, one);
    const SearchResults b = detail::search_in(files, q.text, true, q.match_case, q.regex, {});
    // Compared as JSON, so each field it writes is covered, along with the order of the hits, the
    // file count and the truncated flag.
    EXPECT_EQ(to_json(a), to_json(b)) << q.text;
  }
  // The common query reaches the limit, the rare one does not.
  detail::SearchOptions one;
  one.sequential = true;
  // Makes sure that the comparisons above covered a search that was cut short and a rare query
  // that does find something; otherwise they could agree on too little.
  EXPECT_TRUE(detail::search_in(files, "needle", true, false, false, one).truncated);
  EXPECT_FALSE(detail::search_in(files, "rare_marker", true, true, false, one).hits.empty());
}

}  // namespace
}  // namespace tr_session::workspace
