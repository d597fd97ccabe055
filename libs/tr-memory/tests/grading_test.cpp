// Recall grading over a real ledger in a temporary folder: what a prompt or the end of
// a turn grades, read back from the learning log; and the check commands that passed
// in a transcript.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "feedback/grading.hpp"
#include "sample_text.hpp"
#include "tr_core/base/db.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/ledger/procedure.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_test.hpp"

namespace {

namespace grading = tr_memory::grading;
namespace learnlog = tr_memory::learnlog;
using grading::Entry;
using grading::What;
using learnlog::Grade;
using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
using tr_test::joined_lines;
using tr_test::prompt_line;

// ---- transcripts ----

std::string bash_line(const std::string& id, const std::string& command, const std::string& tool = "Bash") {
  // Builds one assistant line holding a single tool call; dump() without an indent keeps it on one
  // line, as a line-based transcript needs. The id ties the call to a later result_line, and tool
  // lets a test put a check command under a tool other than Bash.
  return json{
      {"type", "assistant"},
      {"message",
       {{"role", "assistant"},
        {"content",
         json::array({{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", {{"command", command}}}}})}}}}
      .dump();
}

// Answers the call with the same id. is_error is a json value rather than a bool so that a test
// can also pass null, which leaves the key out, or a value of the wrong type such as the string
// "true".
std::string result_line(const std::string& id, json is_error = false) {
  json result = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}};
  if (!is_error.is_null()) result["is_error"] = std::move(is_error);
  return json{{"type", "user"}, {"message", {{"role", "user"}, {"content", json::array({result})}}}}.dump();
}

TEST(GradingRedirect, SignalsOfAPrompt) {
  // The quoted prompt is trimmed and then cut to 80 characters: "No, " takes 4, which leaves 76 of
  // the 100 x's.
  const std::string long_prompt = "  No, " + std::string(100, 'x');
  // The limit counts characters, not bytes. This prefix has 44 characters, so 36 of the 60
  // accented letters still fit, and at two bytes each they fill 72 bytes. A cut by bytes would
  // keep fewer letters.
  const std::string accents = "no, " + std::string(40, 'a');
  std::string accented = accents;
  for (int i = 0; i < 60; ++i) accented += "\xC3\xA9";
  // Asking for a fresh check takes precedence when the prompt also says something is wrong. The
  // "no" must be a word of its own: "nano," and "casino." end in the same letters and give no
  // signal.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"That\xE2\x80\x99s WRONG, use the other flag", "the user said: \"That\xE2\x80\x99s WRONG, use the other flag\""},
      {"  undo that please\n", "the user said: \"undo that please\""},
      {"Try the other one then, no.", "the user said: \"Try the other one then, no.\""},
      {"No, use pnpm", "the user said: \"No, use pnpm\""},
      {"that didn't work either", "the user said: \"that didn't work either\""},
      {"Please do a fresh check, that's wrong", "the user asked for a fresh check"},
      {"is that up to date?", "the user asked for a fresh check"},
      {"now run the tests", std::nullopt},
      {"Open the file in nano, then save it", std::nullopt},
      {"Deploy it to casino. Then check", std::nullopt},
      {"Looks good, thanks", std::nullopt},
      {"", std::nullopt},
      {long_prompt, "the user said: \"No, " + std::string(76, 'x') + "\""},
      {accented, "the user said: \"" + accents + std::string(accented, accents.size(), 36 * 2) + "\""},
  };
  for (const auto& [prompt, signal] : cases) EXPECT_EQ(grading::redirect(prompt), signal) << prompt;
}

// The turn runs from the last typed prompt to the end, with CRLF turned into LF and the final line
// break dropped. When no line is a typed prompt, the whole transcript counts as the turn.
TEST(GradingLastTurn, FromTheLastTypedPrompt) {
  const std::string first = prompt_line("Fix the build");
  const std::string second = prompt_line("Now run the tests");
  const std::string call = bash_line("t1", "ctest");
  const std::string result = result_line("t1");
  const std::string tagged = prompt_line("<command-name>/clear</command-name>");
  struct Case {
    std::string transcript;
    std::string turn;
  } cases[] = {
      {first + "\n" + call + "\n" + second + "\r\n" + call + "\r\n" + result + "\n",
       second + "\n" + call + "\n" + result},
      // A tool result or a tagged line is no prompt; text that is not JSON is kept.
      {first + "\nnot json\n" + result + "\n" + tagged, first + "\nnot json\n" + result + "\n" + tagged},
      {call + "\r\n" + result, call + "\n" + result},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(grading::last_turn(c.transcript), c.turn) << c.transcript;
}

TEST(PassedChecks, ChecksWhoseResultsWereNoErrors) {
  // A call counts when it ran under Bash, its command is a check, and a result with its id follows
  // without is_error being the boolean true. That leaves a, d and g: b is no check, c failed, e
  // used another tool and f was answered too early. The same command under two ids is listed
  // twice.
  const std::string transcript = joined_lines({
      bash_line("a", "npm test"), bash_line("b", "ls -la"), "not json", result_line("b"), result_line("a"),
      result_line("a"),  // answered twice: counted once
      bash_line("c", "make -j3"), result_line("c", true),
      bash_line("d", "cd build && ctest --output-on-failure | tail"), result_line("d", nullptr),  // no is_error
      bash_line("e", "npm test", "Read"), result_line("e"),
      result_line("f"),                                                                    // before its call
      bash_line("f", "cargo test"), bash_line("g", "npm test"), result_line("g", "true"),  // not the value true
  });
  EXPECT_THAT(tr_memory::procedure::passed_checks(transcript),
              ElementsAre("npm test", "cd build && ctest --output-on-failure | tail", "npm test"));
  // Valid JSON of an unexpected shape, here a content that is a string and a line that is an
  // array, is passed over without an exception.
  EXPECT_THAT(tr_memory::procedure::passed_checks("{\"message\":{\"content\":\"text\"}}\n[]\n"), IsEmpty());
}

// ---- over the learning log ----

constexpr const char* kBefore = "2025-01-01T00:00:00.000000Z";
// The window opens one second after kBefore, so events at kBefore fall outside it and those at
// at(2) or later fall inside.
constexpr const char* kSince = "2025-01-01T00:00:01.000000Z";

// Pads to two digits so that the times have a fixed width and sort correctly as text. It holds for
// 0 to 59 only, as nothing carries over into minutes.
std::string at(int second) {
  return "2025-01-01T00:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".000000Z";
}

// Gives each test a ledger with four learnings, one for each way grading treats them: research,
// user guidance, a procedure and one that is none of these. All were learned before the window
// opens, so a test decides by its own serve and grade calls what the session has seen.
class Grading : public testing::Test {
 protected:
  Grading() {
    tr_memory::research::Research r;
    r.id = "s0:1";
    r.session = "s0";
    r.question = "How do I keep pnpm from changing the lockfile in CI?";
    r.queries = {r.question};
    r.sources = {"https://example.org/doc"};
    r.conclusion = "Pass --frozen-lockfile to pnpm install so that the lockfile is never rewritten in CI.";
    r.created_at = "2024-12-30T10:00:00Z";
    learnlog::append_at(ledger, "2024-12-30T10:00:00.000000Z", learnlog::Scope::project,
                        learnlog::Learned{learnlog::Learning{r}});
    // The id is read back from the log. At this point the log holds a single learned event, so the
    // first row is the research; the learn calls below add more and must stay after this line.
    research = learnlog::events_where(ledger, "type = 'learned'").at(0).id;
    // Stored with the kind note, yet grading reports this learning as What::user_guidance.
    guidance = learn("User guidance: Always run the linter before you commit.", tr_memory::Kind::note);
    procedure = learn("In this project `make` fails; run `make deps` then `make` instead.", tr_memory::Kind::procedure);
    other = learn("The cart module keeps prices in cents.", tr_memory::Kind::worked);
  }

  // Records an episode and returns the id under which the log knows the learning, which is what
  // serve and grade expect. The creation time is overwritten so that the episode is older than
  // every serving in the tests.
  std::string learn(const std::string& text, tr_memory::Kind kind) {
    auto e = tr_memory::Episode::make("me", tr_memory::Space::private_, kind, std::string("shop"), text);
    e.created_at = "2024-12-30T10:00:00Z";
    return learnlog::learned_episode(ledger, e);
  }
  // Served as the recall digest records it.
  void serve(const std::string& learning, const std::string& session, const std::string& time) {
    learnlog::append_at(ledger, time, learnlog::Scope::project,
                        learnlog::Served{learning, session, learning == research ? "answer" : "recall", std::nullopt});
  }
  // Plants a grade as if given earlier. The tests pass times on 2025-01-01, which new_grades
  // filters out, so planted grades never mix with those written by the code under test.
  void grade(const std::string& learning, Grade g, const std::string& session, const std::string& time) {
    learnlog::append_at(ledger, time, learnlog::Scope::project, learnlog::Graded{learning, g, "earlier", session});
  }
  // The grades given after the fixture's times, as (learning, grade, signal).
  std::vector<std::tuple<std::string, Grade, std::string>> new_grades() {
    std::vector<std::tuple<std::string, Grade, std::string>> out;
    // The times compare as text: "2025-01-01T00:00:05..." sorts before "2025-01-02" and is
    // dropped. Grades written by the code under test must therefore carry a later time to be seen
    // here.
    for (const auto& e : learnlog::events_where(ledger, "type = 'graded' AND at > '2025-01-02'")) {
      const auto& g = std::get<learnlog::Graded>(e.body);
      // Makes this helper fit only for tests that grade session s1; a new grade for another
      // session fails the test that reads it.
      EXPECT_EQ(g.session, "s1");
      out.emplace_back(g.learning, g.grade, g.signal);
    }
    return out;
  }

  // Declaration order matters: tr_home and ledger both build their paths from dir, and the
  // variable is set before the ledger opens. Destruction runs in reverse, so the ledger is closed
  // before dir goes away.
  tr_test::TempDir dir;
  // Usage counts of recorded learnings go to a home folder of the test's own.
  tr_test::EnvGuard tr_home{"TALLOWREACH_HOME", (dir / "tr-home").string()};
  tr_memory::ledger::Ledger ledger = tr_memory::ledger::Ledger::open(dir / "memory" / "ledger.db");
  std::string research, guidance, procedure, other;
};

TEST_F(Grading, ServedSinceKeepsTheSessionsServingsAndGrades) {
  serve(research, "s1", kBefore);  // before the window
  grade(research, Grade::wrong, "s1", kBefore);
  serve(guidance, "s1", at(2));
  serve(research, "s1", at(3));
  serve(procedure, "s10", at(3));  // another session, its id holding this one's
  serve(other, "s2", at(3));
  serve("unknown", "s1", at(4));  // no learned event
  grade(research, Grade::partial, "s1", at(5));
  grade(guidance, Grade::correct, "s2", at(5));
  grade(procedure, Grade::wrong, "s1", at(5));  // not served in the session
  serve(research, "s1", at(6));
  grade(research, Grade::correct, "s1", at(7));
  serve(other, "s1", at(8));
  // A row whose JSON lacks its closing brace, written with plain SQL because append_at takes a
  // typed event. Reading the session's servings has to step over it instead of failing.
  tr_core::db::exec(ledger.db(),
                    "INSERT INTO events (id, type, learning, at, scope, json) VALUES ('x', 'served', 'l', ?1, "
                    "'project', '{\"session\":\"s1\"')",
                    at(9));
  // One entry per learning, in order of its first serving inside the window. Research was served
  // at 3 and 6 but appears once, with the grades from 5 and 7; its wrong from before the window is
  // gone, and so is the grade that s2 gave the guidance.
  EXPECT_THAT(grading::served_since(ledger, "s1", kSince),
              ElementsAre(Entry{guidance, What::user_guidance, {}},
                          Entry{research, What::research, {Grade::partial, Grade::correct}},
                          Entry{"unknown", What::other_learning, {}}, Entry{other, What::other_learning, {}}));
  EXPECT_THAT(grading::served_since(ledger, "s3", kSince), IsEmpty());
}

// A redirect speaks against served research only; the guidance served at the same time gets no
// grade. An earlier partial does not stop the wrong from being added, but an earlier wrong does.
TEST_F(Grading, ARedirectGradesServedResearchWrongOnce) {
  serve(research, "s1", at(2));
  serve(guidance, "s1", at(2));
  grade(research, Grade::partial, "s1", at(3));
  const std::string prompt = "That\xE2\x80\x99s outdated, the flag was renamed";
  EXPECT_THAT(grading::on_prompt(ledger, "s1", prompt, kSince), ElementsAre(std::pair(research, Grade::wrong)));
  EXPECT_THAT(new_grades(), ElementsAre(std::tuple(research, Grade::wrong, "the user said: \"" + prompt + "\"")));
  // Already wrong in this session: the next redirect adds nothing.
  EXPECT_THAT(grading::on_prompt(ledger, "s1", "no, that's wrong", kSince), IsEmpty());
  EXPECT_EQ(new_grades().size(), 1u);
}

// A prompt without a redirect signal counts in favour of served guidance only, so research and the
// cart learning stay ungraded. The second prompt finds the correct grade already given in this
// session and adds none.
TEST_F(Grading, APlainPromptGradesServedGuidanceCorrectOnce) {
  serve(guidance, "s1", at(2));
  serve(research, "s1", at(2));
  serve(other, "s1", at(2));
  EXPECT_THAT(grading::on_prompt(ledger, "s1", "Now fix the cart total", kSince),
              ElementsAre(std::pair(guidance, Grade::correct)));
  EXPECT_THAT(grading::on_prompt(ledger, "s1", "And the tax too", kSince), IsEmpty());
  EXPECT_THAT(new_grades(), ElementsAre(std::tuple(guidance, Grade::correct, "applied with no redirect")));
  // Guidance served before the window is not judged by this prompt.
  EXPECT_THAT(grading::on_prompt(ledger, "s1", "Thanks", at(3)), IsEmpty());
}

TEST_F(Grading, PassingChecksGradeServedResearchAndProceduresAtTurnEnd) {
  // 27 characters and 100 x's make 127, well over the 80 that the signal quotes.
  const std::string long_check = "npm test -- --reporter=dot " + std::string(100, 'x');
  const std::string passed = joined_lines({bash_line("a", "make"), result_line("a"), bash_line("b", long_check),
                                           result_line("b"), bash_line("c", "npm run lint"), result_line("c", true)});
  // Nothing to grade by: `make` ended in an error, and `ls` succeeded but is no check.
  const std::string failed =
      joined_lines({bash_line("a", "make"), result_line("a", true), bash_line("b", "ls"), result_line("b")});
  serve(procedure, "s1", at(2));
  serve(guidance, "s1", at(2));
  serve(other, "s1", at(2));
  serve(research, "s1", at(3));
  EXPECT_THAT(grading::on_turn_end(ledger, "s1", kSince, failed), IsEmpty());
  EXPECT_THAT(new_grades(), IsEmpty());

  // The signal quotes the later passing command, cut to 80 characters, and not the `make` that
  // passed before it or the lint run that failed.
  const std::string signal = "`" + long_check.substr(0, 80) + "` passed";
  // The ids come back in the order served, procedure at 2 and research at 3. Guidance and the cart
  // learning were served too, but a passing check says nothing about them.
  EXPECT_THAT(grading::on_turn_end(ledger, "s1", kSince, passed), ElementsAre(procedure, research));
  EXPECT_THAT(new_grades(),
              ElementsAre(std::tuple(procedure, Grade::correct, signal), std::tuple(research, Grade::correct, signal)));
  // Graded once per session: the next turn end adds nothing.
  EXPECT_THAT(grading::on_turn_end(ledger, "s1", kSince, passed), IsEmpty());
}

TEST_F(Grading, ALedgerErrorIsReturned) {
  serve(guidance, "s1", at(2));
  // With the table gone, reading the log throws. Both entry points must let that exception reach
  // the caller, since an empty list would look the same as having nothing to grade.
  tr_core::db::exec(ledger.db(), "DROP TABLE events");
  EXPECT_THROW(grading::on_prompt(ledger, "s1", "go on", kSince), tr_core::Error);
  EXPECT_THROW(grading::on_turn_end(ledger, "s1", kSince, joined_lines({bash_line("a", "make"), result_line("a")})),
               tr_core::Error);
}

}  // namespace
