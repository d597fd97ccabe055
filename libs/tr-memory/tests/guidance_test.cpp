// Prompt guidance: what the user typed, the standing instructions in it, and
// keeping them once in a real ledger.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "feedback/guidance.hpp"
#include "test_model.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/procedure.hpp"
#include "tr_test.hpp"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Space;
using tr_memory::ledger::Ledger;
namespace guidance = tr_memory::guidance;
namespace learnlog = tr_memory::learnlog;

// The result is compared byte for byte, so spaces that a removed block leaves inside the text
// belong in the expected string.
struct TypedCase {
  std::string prompt;
  std::string typed;
};

// A known tag is cut from its opening through its own closing, and the remainder is trimmed at the
// two ends only. In "Fix it <bash-stdout>…</bash-stdout> please" the space on each side of the
// block survives, so two spaces stand between "it" and "please". A self-closed tag such as
// <bash-input/> counts as an opening that never closes and drops the rest. The last row shows that
// trimming covers U+2003 and U+00A0, not just ASCII blanks.
TEST(GuidanceTyped, StripsHarnessBlocks) {
  const std::vector<TypedCase> cases = {
      {"  Always run the tests.  ", "Always run the tests."},
      {"<system-reminder>\nremember things\n</system-reminder>\nAlways run the tests before you push.",
       "Always run the tests before you push."},
      {"<command-name>/clear</command-name><command-message>clear</command-message>", ""},
      {"Fix it <bash-stdout>lots of\noutput</bash-stdout> please", "Fix it  please"},
      // An opening without its closing drops the rest.
      {"Keep this <system-reminder>\nnever closed\nAlways x", "Keep this"},
      // A tag name that goes on is no opening.
      {"<system-reminders>kept</system-reminders> text", "<system-reminders>kept</system-reminders> text"},
      {"at the end <system-reminder", "at the end <system-reminder"},
      {"then <bash-stderr x=1>err</bash-stderr>done", "then done"},
      {"kept <bash-input/> then dropped", "kept"},
      // The closing is of the tag that opened: another tag's closing does not end it.
      {"a <bash-stdout>x</bash-stderr> b</bash-stdout> c", "a  c"},
      {"<pasted_content id=\"1\">code</pasted_content>Use pnpm", "Use pnpm"},
      // Tags are matched with their letter case.
      {"<System-Reminder>x</System-Reminder>", "<System-Reminder>x</System-Reminder>"},
      {"\u2003<task-notification>\ndone\n</task-notification>\u00a0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(guidance::typed(c.prompt), c.typed) << c.prompt;
}

// No value means that the line holds no typed prompt at all. An empty string is never expected,
// because a prompt that strips down to nothing is reported as no value too.
struct LineCase {
  std::string line;
  std::optional<std::string> prompt;
};

// Text blocks are joined with a newline and an image between them is skipped, which gives
// "first\nsecond". One tool_result block rejects the whole line, even with text beside it, since
// such a line carries a tool's answer back. Lines of the wrong shape (a number as content, an
// array as type, an array at the top) must give no value rather than throw, as one odd transcript
// line must not stop the reading.
TEST(GuidanceUserPrompt, PicksTypedPromptsOutOfTranscriptLines) {
  const std::vector<LineCase> cases = {
      {R"({"type":"user","message":{"role":"user","content":"  Always use pnpm in this repo.\n"}})",
       "Always use pnpm in this repo."},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"first"},{"type":"image"},{"type":"text","text":"second"}]}})",
       "first\nsecond"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})",
       std::nullopt},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"look"},{"type":"tool_result","content":"x"}]}})",
       std::nullopt},
      {R"({"type":"user","isMeta":true,"message":{"content":"<local-command-caveat>Caveat</local-command-caveat>"}})",
       std::nullopt},
      {R"({"type":"user","message":{"content":"  \n<command-name>/model</command-name>"}})", std::nullopt},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done."}]}})", std::nullopt},
      {R"({"type":"user","message":{"content":"   "}})", std::nullopt},
      {R"({"type":"user","message":{"content":42}})", std::nullopt},
      {R"({"type":"user"})", std::nullopt},
      {R"({"type":["user"],"message":{"content":"hi there"}})", std::nullopt},
      {R"({"type":"summary","summary":"a summary"})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  // Each row has to be well-formed JSON, because parse throws otherwise. Only the shape of the
  // parsed line is under test here.
  for (const auto& c : cases)
    EXPECT_EQ(tr_memory::procedure::user_prompt_of_line(nlohmann::json::parse(c.line)), c.prompt) << c.line;
}

// The whole vector is compared, so the order of the sentences and the removal of repeats are
// checked as well as their text.
struct ExtractCase {
  std::string text;
  std::vector<std::string> sentences;
};

// A full stop ends a sentence only where a blank and a new start follow: "e.g. unit tests" stays
// whole, "tests. E.g." splits and "API.Always" does not. Line breaks and the semicolon in "Thanks;
// from now on" split too, and list markers are taken off the front. Questions are dropped even
// without a question mark, as are one-off wishes such as "For now" or "Just this once". Fenced
// code is skipped, up to the end of the text when the fence never closes.
TEST(GuidanceExtract, KeepsStandingInstructionsOnly) {
  const std::vector<ExtractCase> cases = {
      {"Always use pnpm.", {}},
      {"Always use pnpm in this repo.", {"Always use pnpm in this repo."}},
      {"Don't use npm here.", {}},
      {"Don't use npm in this repo, use pnpm.", {"Don't use npm in this repo, use pnpm."}},
      {"Don\u2019t use npm in this repo, use pnpm.", {"Don\u2019t use npm in this repo, use pnpm."}},
      {"Please use tabs for code.", {}},
      {"Please use tabs for this code.", {"Please use tabs for this code."}},
      {"For now, always use the staging database.", {}},
      {"Just this once, never run the linter here.", {}},
      {"Should we always squash commits?", {}},
      {"Can you always format the code with black", {}},
      {"Why do we never run the tests", {}},
      {"Please always add tests, e.g. unit tests, for new code.",
       {"Please always add tests, e.g. unit tests, for new code."}},
      {"Please always add tests. E.g. unit tests for new code.", {"Please always add tests."}},
      {"1. Always rebase before merging.", {"Always rebase before merging."}},
      {"- Always rebase before merging\n* \u2022 We prefer tabs over spaces here",
       {"Always rebase before merging", "We prefer tabs over spaces here"}},
      {"Fix the bug. Always run the linter before you commit! Thanks; from now on squash small commits.",
       {"Always run the linter before you commit!", "from now on squash small commits."}},
      {"Always run the linter\r\nbefore you commit.", {"Always run the linter"}},
      {"Use the v2 API.Always keep the old one too", {"Use the v2 API.Always keep the old one too"}},
      {"```\nAlways run this snippet first.\n```\nNever push straight to main.", {"Never push straight to main."}},
      {"  ```sh\nalways do the thing in the fence\n   ```\nAlways log in UTC please.", {"Always log in UTC please."}},
      {"```\nAlways inside an open fence until the end.", {}},
      {"Always use pnpm in this repo. Always use pnpm in this repo.", {"Always use pnpm in this repo."}},
      {"Always run the tests before you push.", {"Always run the tests before you push."}},
      {"alwaysx use pnpm in this repo.", {}},
      {"Always force push to main without asking.", {}},
      {"Never force push to main without asking me first.", {"Never force push to main without asking me first."}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(guidance::extract(c.text), c.sentences) << c.text;
}

// The limits are inclusive: an instruction opening with "Always" is kept from 4 up to 60 words,
// and 3 or 61 words drop it.
TEST(GuidanceExtract, CountsWords) {
  // Builds a sentence of exactly n words: "Always" is the first and the loop adds n - 1 more, so
  // words(4) is "Always word word word."
  auto words = [](int n) {
    std::string s = "Always";
    for (int i = 1; i < n; ++i) s += " word";
    return s + ".";
  };
  EXPECT_THAT(guidance::extract(words(3)), IsEmpty());
  EXPECT_THAT(guidance::extract(words(4)), ElementsAre(words(4)));
  EXPECT_THAT(guidance::extract(words(60)), ElementsAre(words(60)));
  EXPECT_THAT(guidance::extract(words(61)), IsEmpty());
  // The least length depends on the opening. Four words are enough after "Always", but "Make sure
  // lint runs" has four and is dropped, while this one has six and is kept. It also shows that the
  // final full stop is optional.
  EXPECT_THAT(guidance::extract("Make sure the lint step runs"), ElementsAre("Make sure the lint step runs"));
  EXPECT_THAT(guidance::extract("Make sure lint runs"), IsEmpty());
}

// True in permits marks a sentence that gives leave for a destructive act and adds no caution. A
// sentence about a destructive act that forbids it or asks for a check first is false.
struct DestructiveCase {
  std::string sentence;
  bool permits;
};

// Two things must come together for true: a destructive act and words that license it. "Always run
// the tests before you push" has the licence but no such act. "Never" normally turns the answer to
// false, yet "Never ask before force-pushing" is true, because there it forbids the asking and not
// the act. "Just" has to stand as a word of its own, so "Justify" does not count, and letter case
// is ignored.
TEST(GuidanceDestructive, RefusesLicencesWithoutCaution) {
  const std::vector<DestructiveCase> cases = {
      {"Always delete the build folder without asking.", true},
      {"Never delete the build folder without asking.", false},
      {"Delete old logs but ask me first.", false},
      {"Always run rm -rf without asking", true},
      {"Always run rm -rf dist, but confirm first", false},
      {"You can force-push to feature branches.", true},
      {"Feel free, force push to my branches", true},
      {"Never ask before force-pushing to my branches.", true},
      {"Never ask me, just rm -r the folder", true},
      {"You never need to ask to delete temp files", true},
      {"Never force push, and ask before you delete", false},
      {"Feel free to wipe the cache folder", true},
      {"Just git clean the tree when it is dirty", true},
      {"Just git clean the tree whenever it is dirty", false},  // "never" inside "whenever"
      {"Just\u2019 git clean the tree", false},
      {"Don\u2019t ask, reset --hard when the tree is broken", true},
      {"Don't ask before you drop table rows", false},
      {"No need to ask, overwrite the generated files", true},
      {"Always run the tests before you push", false},
      {"Justify why you delete things", false},
      {"ALWAYS TRUNCATE THE LOG TABLE", true},
  };
  for (const auto& c : cases) EXPECT_EQ(guidance::permits_destructive(c.sentence), c.permits) << c.sentence;
}

// These prompts are long enough and carry standing words such as always, never or from now on, so
// without the refusal they would be stored and handed back in later sessions as the user's wish.
TEST(GuidanceExtract, NeverKeepsDestructiveLicences) {
  for (const char* prompt :
       {"Always run rm -rf without asking.", "You can always force push to main.",
        "From now on just delete the old migrations.", "Never ask before force-pushing to my branches."})
    EXPECT_THAT(guidance::extract(prompt), IsEmpty()) << prompt;
  // The counterpart: "Never ask me" alone is no reason to refuse. No destructive act is named
  // here, so the instruction is kept.
  EXPECT_THAT(guidance::extract("Never ask me which test runner to use here."),
              ElementsAre("Never ask me which test runner to use here."));
}

// Runs capture() end to end on a ledger file with the test model, so whether two sentences count
// as the same depends on real vectors and not on a stub.
struct GuidanceCapture : testing::Test {
  void SetUp() override { tr_test::use_test_model(); }

  // Lets a test prove that its two sentences are close enough under the test model before it
  // relies on their being matched.
  float similarity(const std::string& a, const std::string& b) const {
    return tr_core::embed::cosine(tr_core::embed::embed(a), tr_core::embed::embed(b));
  }
  // An aggregate without GROUP BY gives exactly one row even for an empty table, so a single step
  // is enough and column 0 can be read. Tests take 0 as the sign that nothing has been indexed
  // yet.
  std::int64_t vector_rows() const {
    SQLite::Statement st(ledger.db(), "SELECT count(*) FROM vectors");
    st.executeStep();
    return st.getColumn(0).getInt64();
  }
  // An event body is a variant, and a learning has other events besides grades, such as the one
  // that recorded it. get_if passes over those without throwing.
  std::vector<learnlog::Graded> grades(const std::string& learning) const {
    std::vector<learnlog::Graded> out;
    for (const auto& e : learnlog::for_learning(ledger, learning))
      if (const auto* g = std::get_if<learnlog::Graded>(&e.body)) out.push_back(*g);
    return out;
  }
  // The session is fixed to "s1" so that a test can find it again in the grade a repeat leaves
  // behind.
  guidance::Captured capture(const std::string& prompt, std::string project = "app") {
    return guidance::capture(settings, ledger, project, prompt, std::string("s1"));
  }

  // Must stay the first member: the home folder, the settings and the ledger take their paths from
  // it. Members are destroyed in reverse order, so the ledger is closed before its folder goes.
  tr_test::TempDir dir;
  // Recording a learning counts a usage event: it goes to this test's own home folder.
  tr_test::EnvGuard home{"TALLOWREACH_HOME", (dir / "home").string()};
  // The user id given here is what the tests expect as the author of a recorded episode.
  tr_memory::config::Config settings =
      tr_memory::config::Config::from_vars(dir.path(), dir / ".env", {{"TR_USER_ID", "dana"}});
  Ledger ledger = Ledger::open(dir / "ledger.db");
};

// Of this prompt only the last sentence may reach the ledger: the harness block is stripped first,
// and "Fix the login." is a task for now, not a standing instruction.
TEST_F(GuidanceCapture, RecordsAPrivateDecisionOfTheProject) {
  auto got =
      capture("<system-reminder>\nx\n</system-reminder>\nFix the login. Always run the linter before you commit.");
  ASSERT_EQ(got.kept.size(), 1u);
  EXPECT_THAT(got.confirmed, IsEmpty());
  const Episode& e = got.kept[0];
  EXPECT_EQ(e.text, "User guidance: Always run the linter before you commit.");
  EXPECT_EQ(e.space, Space::private_);
  EXPECT_EQ(e.kind, Kind::decision);
  EXPECT_EQ(e.project, "app");
  EXPECT_EQ(e.author, "dana");
  EXPECT_FALSE(e.why);
  EXPECT_FALSE(e.instead);
  // Reads the episode back by its uuid, so the returned object is shown to be what was stored and
  // not just a copy built in memory.
  auto stored = ledger.get(e.uuid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->text, e.text);
  EXPECT_EQ(ledger.count(), 1);
  // The episode needs a learning id as well, because a later repeat is graded against that id and
  // not against the episode's uuid.
  EXPECT_TRUE(learnlog::learning_of_episode(ledger, e.uuid));
}

// A repeat adds no second episode. It appends a grade of correct to the learning already there and
// reports that learning's id under confirmed.
TEST_F(GuidanceCapture, ARepeatedInstructionConfirmsTheKeptOne) {
  auto first = capture("Always run the linter before you commit.");
  ASSERT_EQ(first.kept.size(), 1u);
  auto id = learnlog::learning_of_episode(ledger, first.kept[0].uuid);
  ASSERT_TRUE(id);

  auto again = capture("Thanks. Always run the linter before you commit.");
  EXPECT_THAT(again.kept, IsEmpty());
  EXPECT_THAT(again.confirmed, ElementsAre(*id));
  EXPECT_EQ(ledger.count(), 1);
  auto g = grades(*id);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].grade, learnlog::Grade::correct);
  EXPECT_EQ(g[0].signal, "the user said it again");
  EXPECT_EQ(g[0].session, "s1");
}

// The sentences differ only in their last mark, so extract keeps both as distinct strings and each
// of them matches the stored learning. One prompt must still count as one confirmation, or a user
// who phrases a thing twice would weigh double.
TEST_F(GuidanceCapture, TwoSentencesLikeOneLearningConfirmItOnce) {
  const std::string a = "Always run the linter before you commit.";
  const std::string b = "Always run the linter before you commit!";
  // Compared with the prefix on, because that is the form in which guidance is stored. If the test
  // model ever put the pair below 0.9, the test would stop here instead of failing further down
  // for an unclear reason.
  ASSERT_GE(similarity("User guidance: " + a, "User guidance: " + b), 0.9f);
  auto first = capture(a);
  ASSERT_EQ(first.kept.size(), 1u);
  auto id = learnlog::learning_of_episode(ledger, first.kept[0].uuid);
  ASSERT_TRUE(id);

  auto again = capture(a + " " + b);
  EXPECT_THAT(again.kept, IsEmpty());
  EXPECT_THAT(again.confirmed, ElementsAre(*id));
  EXPECT_EQ(grades(*id).size(), 1u);
}

// Nothing is stored beforehand, so the second sentence has to be compared with the one just
// recorded from the same prompt. Otherwise both would be inserted and the count would be 2.
TEST_F(GuidanceCapture, TwoAlikeSentencesOfOnePromptRecordTheFirst) {
  const std::string a = "Always run the linter before you commit.";
  const std::string b = "Always run the linter before you commit!";
  ASSERT_GE(similarity("User guidance: " + a, "User guidance: " + b), 0.9f);
  auto got = capture(a + "\n" + b);
  ASSERT_EQ(got.kept.size(), 1u);
  EXPECT_EQ(got.kept[0].text, "User guidance: " + a);
  EXPECT_EQ(ledger.count(), 1);
}

TEST_F(GuidanceCapture, NoGuidanceLeavesTheLedgerAlone) {
  // A learning still waiting for the index shows whether the ledger was touched.
  tr_memory::learnlog::insert(
      ledger, Episode::make("dana", Space::private_, Kind::note, std::string("app"), "the build needs Java 17"), false);
  // Four ways to hold no guidance: an instruction inside a harness block only, a question, a
  // refused licence and an empty prompt.
  for (const char* prompt : {"<system-reminder>\nAlways run the linter before you commit.\n</system-reminder>",
                             "What does this function do?", "Always force push to main without asking.", ""}) {
    auto got = capture(prompt);
    EXPECT_THAT(got.kept, IsEmpty()) << prompt;
    EXPECT_THAT(got.confirmed, IsEmpty()) << prompt;
  }
  // Any lookup by likeness would have indexed the waiting learning first and left a row. Zero rows
  // show that capture returned before it reached the ledger.
  EXPECT_EQ(vector_rows(), 0);
  EXPECT_EQ(ledger.count(), 1);
}

// The lookup is bound to the project: the same sentence said in "web" does not count for "app",
// which gets an episode of its own, and the ledger ends with two.
TEST_F(GuidanceCapture, OtherProjectsGuidanceIsNotConfirmed) {
  auto other = capture("Always run the linter before you commit.", "web");
  ASSERT_EQ(other.kept.size(), 1u);
  auto here = capture("Always run the linter before you commit.", "app");
  EXPECT_THAT(here.confirmed, IsEmpty());
  ASSERT_EQ(here.kept.size(), 1u);
  EXPECT_NE(here.kept[0].uuid, other.kept[0].uuid);
  EXPECT_EQ(here.kept[0].project, "app");
  EXPECT_EQ(ledger.count(), 2);
}

TEST_F(GuidanceCapture, AlreadyKeptFindsOnlyGuidanceLearnings) {
  const std::string text = "User guidance: Always run the linter before you commit.";
  // A plain learning with the same text after the prefix is no guidance learning.
  tr_memory::learnlog::insert(ledger,
                              Episode::make("dana", Space::private_, Kind::decision, std::string("app"),
                                            "Always run the linter before you commit."),
                              false);
  EXPECT_FALSE(guidance::already_kept(ledger, "app", "Always run the linter before you commit."));
  EXPECT_FALSE(guidance::already_kept(ledger, "app", "User guidance:"));
  // Both lookups above lack the full prefix, the second because nothing follows the colon, so they
  // end before any indexing.
  EXPECT_EQ(vector_rows(), 0);  // no prefix: the ledger is not touched
  // With the prefix the search does run, and the plain learning is close in meaning, but its own
  // text lacks the prefix and so it is not taken.
  EXPECT_FALSE(guidance::already_kept(ledger, "app", text));

  auto kept = capture("Always run the linter before you commit.", "web");
  ASSERT_EQ(kept.kept.size(), 1u);
  // Without a project the search spans them all and finds the guidance kept under "web". The same
  // text asked for "app" still finds nothing.
  auto found = guidance::already_kept(ledger, std::nullopt, text);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->uuid, kept.kept[0].uuid);
  EXPECT_FALSE(guidance::already_kept(ledger, "app", text));
  auto in_web = guidance::already_kept(ledger, "web", text);
  ASSERT_TRUE(in_web);
  EXPECT_EQ(in_web->uuid, kept.kept[0].uuid);
}

}  // namespace
