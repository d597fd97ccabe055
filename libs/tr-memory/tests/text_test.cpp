// Text and command tests of hooks and write-back, and the word-overlap rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "feedback/guidance.hpp"
#include "llm/llm.hpp"
#include "tr_core/base/json.hpp"
#include "tr_memory/common/credentials.hpp"
#include "tr_memory/hooks/trim.hpp"
#include "tr_memory/ledger/procedure.hpp"
#include "tr_memory/recall.hpp"
#include "tr_memory/writeback.hpp"

namespace {

namespace procedure = tr_memory::procedure;
namespace writeback = tr_memory::writeback;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using tr_memory::Episode;

// The texts are passed with a space on both sides because a phrase matches only as a whole, with
// spaces around it. Callers have to pad their text in the same way before asking.
TEST(GuidancePhrases, MentionsWholePhrases) {
  using tr_memory::guidance::mentions_any;
  EXPECT_TRUE(mentions_any(tr_memory::guidance::STANDING_PHRASES, " we always use pnpm "));
  EXPECT_TRUE(mentions_any(tr_memory::guidance::STANDING_PHRASES, " from now on run tests "));
  EXPECT_FALSE(mentions_any(tr_memory::guidance::STANDING_PHRASES, " alwaysx use pnpm "));
  // The leading space is gone, so a phrase at the very start of the text is not found.
  EXPECT_FALSE(mentions_any(tr_memory::guidance::STANDING_PHRASES, "always use pnpm"));
  EXPECT_TRUE(mentions_any(tr_memory::guidance::DIRECTIVE_WORDS, " please don't push "));
  EXPECT_FALSE(mentions_any({}, " always "));
  // Both list sizes are pinned, so adding or dropping a phrase means changing these numbers too.
  EXPECT_EQ(tr_memory::guidance::STANDING_PHRASES.size(), 17u);
  EXPECT_EQ(tr_memory::guidance::DIRECTIVE_WORDS.size(), 10u);
}

TEST(ProcedureCommands, CommandAnalysis) {
  // The script's name is judged by how it starts: `test:unit` and `build-all` pass, while
  // `unit-test` fails although it contains the word test. A missing name, as in `npm run`, counts
  // as no check.
  EXPECT_TRUE(procedure::runs_check_script({"npm", "run", "test:unit"}));
  EXPECT_TRUE(procedure::runs_check_script({"pnpm", "run", "build-all"}));
  EXPECT_TRUE(procedure::runs_check_script({"bun", "run", "e2e"}));
  EXPECT_FALSE(procedure::runs_check_script({"npm", "run", "unit-test"}));
  EXPECT_FALSE(procedure::runs_check_script({"npm", "run", "dev"}));
  EXPECT_FALSE(procedure::runs_check_script({"npm", "run"}));

  EXPECT_EQ(procedure::program_of("./node_modules/.bin/jest --watch"), "jest");
  EXPECT_EQ(procedure::program_of("CI=1 FOO= npm test"), "npm");
  // Two cuts are at work here: the part after `&&` is taken, then the pipe's first program, and
  // last the folder is dropped. This gives `make`, not `cd` or `tee`.
  EXPECT_EQ(procedure::program_of("cd app && /usr/bin/make check | tee log"), "make");
  EXPECT_EQ(procedure::program_of("   "), "");
  // Assignments are dropped just from the front. `-x=2` is no assignment because of its dash, so
  // it ends that prefix and `B=3` behind it stays a word.
  EXPECT_THAT(procedure::command_words("A=1 -x=2 B=3 run"), ElementsAre("-x=2", "B=3", "run"));
  EXPECT_EQ(procedure::last_command("a; b || c | d"), "c");

  // Once the outer spaces are trimmed these are the same command, and a plain repeat is not a
  // related one.
  EXPECT_FALSE(procedure::related_commands("npm test ", " npm test"));
  EXPECT_TRUE(procedure::related_commands("pytest tests/a.py", "pytest tests/a.py -x"));  // 2 of 3 words
  EXPECT_FALSE(procedure::related_commands("pytest tests/a.py", "pytest tests/b.py"));    // 1 of 3 words
  EXPECT_FALSE(procedure::related_commands("npm install", "pnpm install"));               // first words differ
  EXPECT_TRUE(procedure::related_commands("npm  install", "npm install"));                // same words in order
}

TEST(ProcedureCommands, Steps) {
  using procedure::Run;
  // The arguments are the failed command and a later run. The run's last field decides first: the
  // same `pnpm install` counts when it is true and not when it is false.
  EXPECT_TRUE(procedure::is_step("npm install", Run{"pnpm install", "", true}));
  EXPECT_FALSE(procedure::is_step("npm install", Run{"pnpm install", "", false}));
  // Commands that just look at things are no steps, and the folder in `/bin/ls` does not hide the
  // program.
  EXPECT_FALSE(procedure::is_step("npm install", Run{"cat package.json", "", true}));
  EXPECT_FALSE(procedure::is_step("npm install", Run{"/bin/ls -la", "", true}));
  // Neither the failed command itself nor a related one is a step towards the fix. The next case
  // shares 2 of 3 words with the failed command, which makes it a variant of it; `pip install -e
  // .` shares none and counts.
  EXPECT_FALSE(procedure::is_step("npm install", Run{"npm install", "", true}));
  EXPECT_FALSE(procedure::is_step("pytest tests/a.py", Run{"pytest tests/a.py -x", "", true}));
  EXPECT_TRUE(procedure::is_step("pytest tests/a.py", Run{"pip install -e .", "", true}));
}

TEST(SecretPieces, TextPieces) {
  using namespace tr_memory::credentials;
  // The key is read backwards from the end of the text, past trailing spaces and quotes, until a
  // character that cannot be in a key. A dot is such a character, so `a.b` gives `b` and `end. `
  // gives nothing.
  EXPECT_EQ(key_before("export api_key "), "api_key");
  EXPECT_EQ(key_before("\"token\""), "token");
  EXPECT_EQ(key_before("note: token"), "token");
  EXPECT_EQ(key_before("a.b"), "b");
  EXPECT_EQ(key_before("end. "), "");
  EXPECT_EQ(key_before(""), "");
  EXPECT_EQ(header_value("abc123 rest"), "abc123");
  // A quote ends the value, and here it is the first character, so nothing is left.
  EXPECT_EQ(header_value("\"abc\""), "");
  EXPECT_EQ(header_value("abc,def"), "abc,def");
  EXPECT_EQ(header_value("tok\xE2\x80\x83x"), "tok");  // em space
  // Unlike a header value, an assigned value also ends at a comma; `;` and `&` end it as well.
  EXPECT_EQ(assigned_value("value1;next"), "value1");
  EXPECT_EQ(assigned_value("a&b"), "a");
  EXPECT_EQ(assigned_value("a,b c"), "a");
  EXPECT_EQ(assigned_value("whole"), "whole");
}

TEST(TrimIds, CleanId) {
  using tr_memory::trim::clean_id;
  EXPECT_EQ(clean_id("toolu_01:AB/cd", 64), "toolu_01ABcd");
  EXPECT_EQ(clean_id(std::string(70, 'a'), 64), std::string(64, 'a'));
  EXPECT_EQ(clean_id(":/!?", 64), "");
  // The limit counts the characters kept, not the bytes read. Both bytes of the accented letter
  // are dropped first, so `a`, `-` and `b` fill the limit of 3; cutting the input to 3 bytes first
  // would leave just `a`.
  EXPECT_EQ(clean_id("a\xC3\xA9-b", 3), "a-b");
}

TEST(LlmReply, ReplyText) {
  // Blocks without a usable text are passed over instead of failing: one with no text, one whose
  // text is a number, and a bare string. The remaining texts are joined with nothing between them.
  auto content = tr_core::json::parse(
      R"([{"type":"text","text":"Hello"},{"type":"tool_use"},{"text":5},"x",{"type":"text","text":"World"}])");
  EXPECT_EQ(tr_memory::llm::reply_text(content), "HelloWorld");
  EXPECT_EQ(tr_memory::llm::reply_text(tr_core::json::Value::array()), "");
}

TEST(WordOverlap, WordSets) {
  EXPECT_THAT(writeback::word_set("Run the tests before pushing!"),
              UnorderedElementsAre("run", "the", "tests", "before", "pushing"));
  EXPECT_THAT(writeback::word_set("don't snake_case abc1.2"),
              UnorderedElementsAre("don", "t", "snake", "case", "abc1", "2"));
  // Words are lowercased but not folded, so the sharp s does not become `ss` and the two spellings
  // stay different words. The literals are split because a hex escape would otherwise swallow the
  // following `e` as another digit.
  EXPECT_THAT(writeback::word_set("Stra\xC3\x9F"
                                  "e STRASSE"),
              UnorderedElementsAre("stra\xC3\x9F"
                                   "e",
                                   "strasse"));
  EXPECT_THAT(writeback::word_set("\xC3\x89"
                                  "COLE"),
              UnorderedElementsAre("\xC3\xA9"
                                   "cole"));
  // Lowercasing depends on the position: a capital sigma at the end of a word becomes the final
  // form, not the ordinary one. The Roman numeral has a lowercase form too, and the superscript
  // digit belongs to the word.
  EXPECT_THAT(writeback::word_set("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xE2\x85\xA0\xC2\xB2"),  // ΟΔΟΣ Ⅰ²
              UnorderedElementsAre("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xE2\x85\xB0\xC2\xB2"));
  EXPECT_THAT(writeback::word_set("a \xF0\x9F\x98\x80 b-c"), UnorderedElementsAre("a", "b", "c"));  // emoji separates
  EXPECT_TRUE(writeback::word_set(" ... !? ").empty());
  auto a = writeback::word_set("a b c"), b = writeback::word_set("b c d e");
  EXPECT_EQ(writeback::shared_words(a, b), 2u);
  // The count is one-sided: it takes the words of the first set that the second lacks. Here that
  // is just `a`; `d` and `e` are not counted.
  EXPECT_EQ(writeback::unshared_words(a, b), 1u);
  EXPECT_EQ(writeback::unshared_words(a, {}), 3u);
}

TEST(WordOverlap, SameText) {
  // Two texts without words count as the same, which also settles the case of an empty union.
  EXPECT_TRUE(writeback::same_text("...", "!?"));
  EXPECT_FALSE(writeback::same_text("...", "word"));
  EXPECT_FALSE(writeback::same_text("the build failed", "build failed"));  // Jaccard 2/3
  // Both sides reduce to the set fix, the, build, so order, case and repeated words make no
  // difference. The cases below place the limit above 0.667 and let exactly 0.8 pass.
  EXPECT_TRUE(writeback::same_text("Fix the build, fix!", "the BUILD fix"));
  // Nine shared out of ten distinct words: 0.9.
  EXPECT_TRUE(writeback::same_text("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10", "w1 w2 w3 w4 w5 w6 w7 w8 w9"));
  // Eight shared, |A| = 9 and |B| = 11: union 12, 0.667.
  EXPECT_FALSE(writeback::same_text("s1 s2 s3 s4 s5 s6 s7 s8 a1", "s1 s2 s3 s4 s5 s6 s7 s8 b1 b2 b3"));
  // Four shared out of five: exactly 0.8.
  EXPECT_TRUE(writeback::same_text("a b c d e", "a b c d"));
}

Episode with_text(const std::string& text) {
  Episode e;
  e.text = text;
  return e;
}

TEST(WordOverlap, KnownTextsAndProcedures) {
  std::vector<Episode> first = {with_text("Use pnpm for installs")};
  std::vector<Episode> second = {with_text("Run migrations first")};
  EXPECT_TRUE(writeback::known_text(first, second, "run migrations first!"));
  EXPECT_TRUE(writeback::known_text({}, first, "use PNPM for installs"));
  EXPECT_FALSE(writeback::known_text(first, {}, "run migrations first"));

  Episode proc = with_text("In this project `npm test` fails; run `pnpm i` then `pnpm test` instead.");
  proc.procedure = procedure::Procedure{"", "npm test", "", {"pnpm i", "pnpm test"}, std::nullopt};
  std::vector<Episode> kept = {proc};
  // The failed command and the steps match in order, so the procedure is known however different
  // its text is.
  EXPECT_TRUE(writeback::known_procedure(kept, {}, "npm test", {"pnpm i", "pnpm test"}, "something else entirely"));
  EXPECT_FALSE(writeback::known_procedure(kept, {}, "npm test", {"pnpm test", "pnpm i"}, "something else entirely"));
  // The steps are swapped, but the failed command is the same and the text is equal, and that is
  // enough.
  EXPECT_TRUE(writeback::known_procedure({}, kept, "npm test", {"pnpm test", "pnpm i"}, proc.text));
  // The failed command is compared as written, so the double space makes it another one.
  EXPECT_FALSE(writeback::known_procedure(kept, {}, "npm  test", {"pnpm i", "pnpm test"}, "other"));

  // Another failed command whose text reads almost the same is no repeat; the same
  // text kept without a procedure is.
  const std::string lint = "In this project `npm run lint` fails; run `pnpm i` then `pnpm run lint` instead.";
  // Each text has 11 distinct words. They share 10 out of 12 in all, about 0.83, so the text rule
  // alone would call them the same; this must hold for the next check to prove anything.
  ASSERT_TRUE(writeback::same_text(proc.text, lint));
  EXPECT_FALSE(writeback::known_procedure(kept, {}, "npm run lint", {"pnpm i", "pnpm run lint"}, lint));
  const std::vector<Episode> by_hand = {with_text(proc.text)};
  EXPECT_TRUE(writeback::known_procedure(by_hand, {}, "npm run lint", {"pnpm run lint"}, lint));
}

TEST(WordOverlap, DistinctLines) {
  // The blank line goes, the rest are trimmed, and of two lines with the same words the first
  // spelling stays. The order of the input is kept.
  std::vector<std::string> lines = {"   ", "  Use the staging database, not production. ",
                                    "use the staging database not production", "Run the linter"};
  EXPECT_THAT(tr_memory::recall::distinct_lines(lines, {}),
              ElementsAre("Use the staging database, not production.", "Run the linter"));
  std::vector<std::string> known = {"run the LINTER"};
  EXPECT_THAT(tr_memory::recall::distinct_lines({"Run the linter", "Deploy on Fridays"}, known),
              ElementsAre("Deploy on Fridays"));
}

}  // namespace
