/*
 * Feeds parse_prompt() screens of text and compares the question, detail lines, choices and
 * selected index it finds, or that it finds none. Most screens are built row by row with lines();
 * the recorded ones are raw terminal bytes that pass through a Screen first, so that the parser
 * sees the text left standing. Both sides of a comparison go through describe(), which turns them
 * into JSON. The small helpers for frames, indents, hints and numbers are also tested by
 * themselves, because the rules for a whole menu rest on them.
 */
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tr_session/platform/terminal.hpp"
#include "tr_test.hpp"

namespace tr_session::terminal {
namespace {

// Puts a line feed between the rows and none after the last.
std::string lines(std::initializer_list<std::string_view> rows) {
  std::string out;
  bool first = true;
  for (auto r : rows) {
    if (!first) out += '\n';
    first = false;
    out += r;
  }
  return out;
}

// As text, a mismatch shows the whole prompt in the failure message, and no prompt reads "none".
std::string describe(const std::optional<Prompt>& p) { return p ? to_json(*p).dump() : std::string("none"); }

TEST(Prompt, FramedPermissionQuestion) {
  const std::string screen = lines({
      "╭──────────────────────────────────────╮",
      "│ Bash command                         │",
      "│                                      │",
      "│   ls -la build                       │",
      "│   List the build folder              │",
      "│                                      │",
      "│ Do you want to proceed?              │",
      "│ ❯ 1. Yes                             │",
      "│   2. Yes, and don't ask again        │",
      "│      for ls commands                 │",
      "│   3. No                              │",
      "╰──────────────────────────────────────╯",
  });
  // The fields are the question, the detail lines above it, the choices with key and label, and
  // the index of the selected choice counted from 0. Frame and blank lines are gone. The row "for
  // ls commands" is indented deeper than the labels, so it is joined to the second choice with a
  // space.
  Prompt expected{"Do you want to proceed?",
                  {"Bash command", "ls -la build", "List the build folder"},
                  {{"1", "Yes"}, {"2", "Yes, and don't ask again for ls commands"}, {"3", "No"}},
                  0};
  EXPECT_EQ(describe(parse_prompt(screen)), describe(expected));
}

TEST(Prompt, ScreensWithAndWithoutAQuestion) {
  struct Case {
    const char* name;
    std::string screen;
    std::optional<Prompt> expected;
  };
  // A key help line. Placed within three lines below the choices, it lets a menu count that has no
  // numbers or no question mark.
  const std::string enter = "Enter to confirm · Esc to cancel";
  // The marks ❯ and › point at the selected choice, while > counts only above a navigation footer;
  // fewer than two choices make no prompt. If one choice lacks a number, the whole menu is
  // unnumbered: with a footer, "1. A", "2. B" and "other" keep their full text as labels and get
  // the keys 1 to 3, and without one there is no prompt. A question starts after the last point,
  // colon or exclamation mark before it, so "Note: ready! Run tests? yes" gives "Run tests?".
  // Without a question mark, the nearest line serves as question and also stays in the detail.
  const std::vector<Case> cases = {
      {"empty text", "", std::nullopt},
      {"no cursor mark", lines({"Pick one?", "  1. A", "  2. B"}), std::nullopt},
      {"an input line is no cursor line", lines({"Pick one?", "> 1. A", "  2. B"}), std::nullopt},
      {"an input line with the navigation footer below", lines({"Pick one?", "> 1. A", "  2. B", "", "↑/↓ Navigate"}),
       Prompt{"Pick one?", {}, {{"1", "A"}, {"2", "B"}}, 0}},
      {"a single choice", lines({"Go on?", "❯ 1. Yes", "", enter}), std::nullopt},
      {"the cursor on the second choice", lines({"Which?", "  1. A", "› 2. B", "  3. C"}),
       Prompt{"Which?", {}, {{"1", "A"}, {"2", "B"}, {"3", "C"}}, 1}},
      {"two menus: the lowest counts", lines({"First?", "❯ 1. A", "  2. B", "", "Second?", "  1. C", "❯ 2. D"}),
       Prompt{"Second?", {"First?", "❯ 1. A", "2. B"}, {{"1", "C"}, {"2", "D"}}, 1}},
      {"a blank line ends the block", lines({"Which?", "❯ 1. A", "  2. B", "", "  3. C"}),
       Prompt{"Which?", {}, {{"1", "A"}, {"2", "B"}}, 0}},
      {"a hint line ends the block", lines({"Which?", "❯ 1. A", "  2. B", "  Enter to select"}),
       Prompt{"Which?", {}, {{"1", "A"}, {"2", "B"}}, 0}},
      {"unnumbered choices under a title with a footer", lines({"Allow the edit", "❯ Yes", "  No", "", enter}),
       Prompt{"Allow the edit", {"Allow the edit"}, {{"1", "Yes"}, {"2", "No"}}, 0}},
      {"unnumbered choices without a footer", lines({"Allow the edit", "❯ Yes", "  No"}), std::nullopt},
      {"unnumbered choices under a question without a footer", lines({"Allow?", "❯ Yes", "  No"}), std::nullopt},
      {"unnumbered choices under a rule and a question, nothing below",
       lines({"─────", "Allow?", "", "It runs once.", "", "❯ Yes", "  No", "", ""}),
       Prompt{"Allow?", {}, {{"1", "Yes"}, {"2", "No"}}, 0}},
      {"unnumbered choices under a rule and a question, more below",
       lines({"─────", "Allow?", "❯ Yes", "  No", "", "done"}), std::nullopt},
      {"unnumbered choices under a rule, no question, nothing below", lines({"─────", "Allow", "❯ Yes", "  No"}),
       std::nullopt},
      {"a footer more than three lines below does not count",
       lines({"Allow the edit", "❯ Yes", "  No", "", "", "", enter}), std::nullopt},
      {"a third choice without a number, with a footer", lines({"Pick?", "❯ 1. A", "  2. B", "  other", enter}),
       Prompt{"Pick?", {}, {{"1", "1. A"}, {"2", "2. B"}, {"3", "other"}}, 0}},
      {"a third choice without a number, no footer", lines({"Pick?", "❯ 1. A", "  2. B", "  other"}), std::nullopt},
      {"two digits keep their key", lines({"Pick?", "❯ 9. A", "  10. B"}),
       Prompt{"Pick?", {}, {{"9", "A"}, {"10", "B"}}, 0}},
      {"three digits make the menu unnumbered", lines({"Pick?", "❯ 99. A", "  100. B"}), std::nullopt},
      {"only the short question of a sentence",
       lines({"I will run it. Shall I go on? (you can change this later)", "❯ 1. Yes", "  2. No"}),
       Prompt{"Shall I go on?", {}, {{"1", "Yes"}, {"2", "No"}}, 0}},
      {"a colon or an exclamation starts the question too",
       lines({"Note: ready! Run tests? yes", "❯ 1. Yes", "  2. No"}),
       Prompt{"Run tests?", {}, {{"1", "Yes"}, {"2", "No"}}, 0}},
      {"a numbered menu under a line without a question mark", lines({"Proceed", "❯ 1. Yes", "  2. No"}), std::nullopt},
      {"no question mark, a hint below: the nearest line is question and last detail",
       lines({"Plan ready", "", "Approve the plan", "", "❯ 1. Yes", "  2. No", enter}),
       Prompt{"Approve the plan", {"Plan ready", "Approve the plan"}, {{"1", "Yes"}, {"2", "No"}}, 0}},
      {"the menu on the first line", lines({"❯ 1. Yes", "  2. No", enter}), std::nullopt},
      {"only blank context", lines({"│    │", "❯ 1. Yes", "  2. No", enter}), std::nullopt},
      {"a rule ends the context", lines({"older?", "─────", "context", "Go?", "❯ 1. Yes", "  2. No"}),
       Prompt{"Go?", {"context"}, {{"1", "Yes"}, {"2", "No"}}, 0}},
      {"a rule with a question only above it", lines({"Go?", "  ━━━━━", "plain", "❯ 1. Yes", "  2. No"}), std::nullopt},
      {"a label keeps its own point", lines({"Use it?", "❯ 1. Yes. Always.", "  2. No"}),
       Prompt{"Use it?", {}, {{"1", "Yes. Always."}, {"2", "No"}}, 0}},
      {"carriage returns at line ends are dropped", "Go?\r\n❯ 1. Yes\r\n  2. No\r",
       Prompt{"Go?", {}, {{"1", "Yes"}, {"2", "No"}}, 0}},
      {"a line at the text column with only a frame character ends the block",
       lines({"Go?", "  ❯ 1. Yes", "    2. No", "    ───", "    3. Later"}),
       Prompt{"Go?", {}, {{"1", "Yes"}, {"2", "No"}}, 0}},
      {"a deeper line continues even a numbered choice's label",
       lines({"Go?", "❯ 1. Yes", "  2. No,", "     tell it why", "  3. Skip"}),
       Prompt{"Go?", {}, {{"1", "Yes"}, {"2", "No, tell it why"}, {"3", "Skip"}}, 0}},
  };
  // The name goes into the failure message, as the cases share one expectation.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_prompt(c.screen)), describe(c.expected)) << c.name;
  }
}

TEST(Prompt, DetailKeepsTheEightLinesNearestTheQuestionAndContextStopsAtFourteen) {
  std::vector<std::string> rows = {"╭────╮"};
  // Ten lines and the question make eleven above the menu, within the reach of fourteen, so it is
  // the limit on detail that cuts here.
  for (int i = 1; i <= 10; ++i) rows.push_back("│ line " + std::to_string(i) + " │");
  rows.insert(rows.end(), {"│ Go? │", "│ ❯ 1. Yes │", "│   2. No │", "╰────╯"});
  std::string screen;
  for (const auto& r : rows) screen += r + "\n";
  auto p = parse_prompt(screen);
  ASSERT_TRUE(p);
  // Of ten lines the eight nearest the question stay, in screen order: 3 to 10.
  EXPECT_EQ(p->detail, (std::vector<std::string>{"line 3", "line 4", "line 5", "line 6", "line 7", "line 8", "line 9",
                                                 "line 10"}));

  // Fifteen lines above the menu: the top one, the only one with "?", is out of reach.
  std::string far = "Far?\n";
  // "Far?" and fourteen rows of x are fifteen lines above the menu, one more than the parser looks
  // at.
  for (int i = 0; i < 14; ++i) far += "x\n";
  far += "❯ 1. Yes\n  2. No";
  EXPECT_FALSE(parse_prompt(far)) << describe(parse_prompt(far));
  // With one x less, "Far?" is the fourteenth line up and is found. The detail stays empty because
  // the x rows lie below the question and not above it.
  far.erase(far.find("x\n"), 2);
  EXPECT_EQ(describe(parse_prompt(far)), describe(Prompt{"Far?", {}, {{"1", "Yes"}, {"2", "No"}}, 0}));
}

TEST(Prompt, LinePieces) {
  // Frame characters and spaces go from both ends, in whatever mix they come.
  EXPECT_EQ(trim_frame("  │ ╭─ text │ ═ "), "text");
  // The wide, no-break and thin spaces at the ends are trimmed like plain ones; the space between
  // the letters stays.
  EXPECT_EQ(trim_frame("\u3000\u00A0a b\u2009"), "a b");
  // Counts characters and not bytes: three bars and three spaces put the x at column 6, although
  // each bar takes three bytes in UTF-8.
  EXPECT_EQ(indent_of("│ ║ ┃ x"), 6u);
  // The bar and two spaces are skipped, and the rule character at column 3 already counts as text.
  EXPECT_EQ(indent_of("│  ─ x"), 3u);  // a rule character is not a bar
  // A line of bars and spaces has no text column at all, which is different from column 0.
  EXPECT_EQ(indent_of(" │  │ "), std::nullopt);
  EXPECT_EQ(indent_of(""), std::nullopt);

  struct HintCase {
    const char* line;
    bool hint;
  };
  // "Navigate" with its arrows has to match in this exact case, while the phrases with Enter and
  // Esc match in any. "enter to" needs one of the known words after it.
  for (const auto& c : std::vector<HintCase>{{"↑/↓ Navigate · Enter", true},
                                             {"↑/↓ navigate", false},
                                             {"Press ENTER TO CONFIRM", true},
                                             {"enter to select", true},
                                             {"Esc To Cancel", true},
                                             {"enter to go", false}}) {
    EXPECT_EQ(is_hint(c.line), c.hint) << c.line;
  }

  struct NumberCase {
    const char* entry;
    std::optional<PromptOption> option;
  };
  // A number is one or two digits, a point and a space at the very start. The label is trimmed and
  // may be empty, as "3. " shows; "123. Yes" and "1.Yes" are plain text.
  for (const auto& c : std::vector<NumberCase>{{"1. Yes", PromptOption{"1", "Yes"}},
                                               {"12.   spaced  ", PromptOption{"12", "spaced"}},
                                               {"3. ", PromptOption{"3", ""}},
                                               {"1.Yes", std::nullopt},
                                               {"a. Yes", std::nullopt},
                                               {"1a. Yes", std::nullopt},
                                               {"123. Yes", std::nullopt},
                                               {". Yes", std::nullopt},
                                               {"Yes. 1. No", std::nullopt}}) {
    EXPECT_EQ(parse_numbered(c.entry), c.option) << c.entry;
  }
}

TEST(Prompt, NumberedOptionsCountFromOne) {
  EXPECT_TRUE(numbered_options({}).empty());
  std::vector<std::string> labels;
  // Twelve labels, "choice a" to "choice l", take the keys past one digit.
  for (int i = 0; i < 12; ++i) labels.push_back("choice " + std::string(1, static_cast<char>('a' + i)));
  auto options = numbered_options(std::move(labels));
  ASSERT_EQ(options.size(), 12u);
  for (std::size_t i = 0; i < options.size(); ++i) {
    // The key is the position counted from one, as decimal text: index 0 has "1" and index 11 has
    // "12".
    EXPECT_EQ(options[i].key, std::to_string(i + 1));
    EXPECT_EQ(options[i].label, "choice " + std::string(1, static_cast<char>('a' + i)));
  }
}

}  // namespace
}  // namespace tr_session::terminal

namespace tr_session::terminal {
namespace {

// Read in binary, so escape sequences and carriage returns arrive as recorded. A file that cannot
// be opened gives an empty string.
std::string recorded(const std::string& name) {
  std::ifstream in((tr_test::source_dir() / "libs/tr-session/tests/screens").string() + "/" + name, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Plays the bytes into a 30 by 100 terminal and returns the text it then shows. Parts that were
// drawn and later overwritten are gone, as they would be for a user.
std::string screen_of(const std::string& bytes) {
  Screen s(30, 100);
  s.feed(bytes);
  return s.contents();
}

// Recorded from the real Claude Code with tr_capture_screens, and made by hand for the
// question forms of other agents.
TEST(Prompt, QuestionsOnRecordedScreens) {
  struct Case {
    const char* file;
    std::optional<Prompt> expected;
  };
  // The idle and busy screens hold no question and guard against finding one in ordinary output.
  // In the last screen the choices have no numbers, so their keys come from their position.
  const std::vector<Case> cases = {
      {"trust.bin", Prompt{"Is this a project you created or one you trust?",
                           {"Accessing workspace:", "/tmp/tr-capture/work"},
                           {{"1", "No, exit"}, {"2", "Yes, I trust this folder"}},
                           0}},
      {"permission.bin",
       Prompt{"Do you want to proceed?",
              {"Bash command", "Tip: auto mode handles these prompts for you — choose \"switch to auto mode\" below",
               "Create the notes file", "touch notes.txt"},
              {{"1", "Yes"},
               {"2", "Yes, and always allow access to /tmp/tr-capture/work from this project"},
               {"3", "Yes, and switch to auto mode · auto mode handles these prompts for you"},
               {"4", "No"}},
              0}},
      // Two unnumbered choices under a question, with no key help and nothing else drawn below them.
      {"automode.bin",
       Prompt{"Make auto mode your default permission mode?",
              {},
              {{"1", "Yes, set auto mode as my default permission mode"}, {"2", "No, keep manual mode"}},
              0}},
      {"idle.bin", std::nullopt},
      {"busy.bin", std::nullopt},
      // Made by hand: a framed question with "›" marks and a key help line inside the frame.
      {"framed-numbered.bin", Prompt{"Allow command?",
                                     {},
                                     {{"1", "Yes, run it"},
                                      {"2", "Yes, and always allow cargo test"},
                                      {"3", "No, and tell the agent what to do differently"}},
                                     0}},
      // Made by hand: ">" marks the choice only because a navigation footer is below.
      {"navigate-footer.bin",
       Prompt{"Allow the edit",
              {"Apply this change", "src/main.rs: replace the loop with an iterator", "Allow the edit"},
              {{"1", "Allow once"}, {"2", "Allow always"}, {"3", "No, suggest changes (esc)"}},
              0}},
  };
  for (const auto& c : cases) {
    const std::string bytes = recorded(c.file);
    // An empty recording would parse as no prompt, and the idle and busy cases would then pass
    // without testing anything.
    ASSERT_FALSE(bytes.empty()) << c.file;
    // The message carries the drawn screen, since the raw bytes would be hard to read.
    EXPECT_EQ(describe(parse_prompt(screen_of(bytes))), describe(c.expected)) << c.file << "\n" << screen_of(bytes);
  }
}

}  // namespace
}  // namespace tr_session::terminal
