// Failure hints, their grading at the turn's end and the subagent's digest, over a
// ledger in a temporary memory home, the generated test model and a scorer that
// gives each learning the rerank score the test chose.
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_graph.hpp"
#include "test_model.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/time.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/recall.hpp"
#include "tr_memory/recall/hints.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace hints = tr_memory::hints;
namespace hooks = tr_memory::hooks;
namespace learnlog = tr_memory::learnlog;
using Json = nlohmann::json;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using tr_memory::Episode;
using tr_memory::Kind;
using Use = std::pair<std::string, std::string>;

// Begins with a line break because it is appended straight after the last line of the hint.
constexpr std::string_view kRepeatSentence =
    "\nThis is the same failure again after that hint. Do what it says instead of trying another variant of the same "
    "call.";
// Every learning of the failure tests holds these words, so the search finds them all.
const std::string kError = "widget mirror unreachable";

// The gist is what the failure search asks with and what a served event records. Blank lines and
// exit code lines go, the others are trimmed and joined with single spaces, and the result is cut
// at 300 characters. An empty gist means that there is nothing to search for.
TEST(ErrorGist, KeepsTheMeaningfulLinesJoinedAndCut) {
  struct Case {
    std::string text;
    std::string gist;
  };
  // The sixth row hits the cut: 200 a's, one joining space and 99 b's make 300. In the last row
  // each é takes two bytes in UTF-8, so a cut at 300 bytes would leave 150 of them where 300 are
  // expected.
  const std::vector<Case> cases{
      {"Exit code 1", ""},
      {"  Exit code 127\n\n", ""},
      {"", ""},
      {"  first line \r\n\n\tsecond\r\nExit code 2\nthird  ", "first line second third"},
      {"exit code 3 (lower case is not the marker)", "exit code 3 (lower case is not the marker)"},
      {std::string(200, 'a') + "\n" + std::string(200, 'b'), std::string(200, 'a') + " " + std::string(99, 'b')},
      // Characters, not bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += "é";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "é";
         return s;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(hints::error_gist(c.text), c.gist) << c.text;
}

// Each test fills the ledger through add(), gives a failure to on_failure() through fail(), and
// then reads back what was left behind: served events, use rows and log lines. The search and the
// model are real, and only the rerank scores are chosen by the test.
class Hints : public testing::Test {
 protected:
  static void SetUpTestSuite() { tr_test::use_test_model(); }

  // The .git folder marks shopfront as a project root, so the working directory given in input()
  // leads to the project name under which add() files its learnings.
  Hints() { fs::create_directories(dir / "shopfront" / ".git"); }

  // Settings are passed as a map, so a test can switch recall on or off without changing the
  // environment of the process.
  tr_memory::config::Config config(const tr_memory::config::Vars& vars = {}) const {
    return tr_memory::config::Config::from_vars(dir / "memory", dir / "memory" / "memory.env", vars);
  }

  // The score is filed under full_text(), since that is the passage the scorer is handed. Without
  // a score the learning falls to the scorer's default of -9, which is too low to be shown.
  Episode add(const std::string& text, Kind kind, std::optional<float> score) {
    Episode e = Episode::make("dev", tr_memory::Space::private_, kind, std::string("shopfront"), text);
    // One time for all: no learning is a newer twin of another.
    e.created_at = "2026-01-01T00:00:00Z";
    tr_memory::learnlog::insert(ledger, e, false);
    if (score) scores[e.full_text()] = *score;
    return e;
  }
  // Dereferences without a check, so the learning's learned event must still exist. A test that
  // deletes that event has to take the id before.
  std::string id_of(const Episode& e) const { return *learnlog::learning_of_episode(ledger, e.uuid); }

  hooks::HookInput input(std::string session = "s-1") const {
    hooks::HookInput in;
    in.session_id = std::move(session);
    in.cwd = (dir / "shopfront").string();
    return in;
  }

  // Scores the chosen learnings; every other passage scores far below zero.
  tr_memory::search::Scorer scorer() const {
    // Captures this and not a copy of the scores, so scores added or cleared later take effect.
    // The scorer must not outlive the fixture.
    return [this](std::string_view, const std::vector<std::string>& passages) {
      std::vector<float> out;
      for (const auto& p : passages) {
        const auto it = scores.find(p);
        // Pushes one score for every passage, known or not, because scores are matched to passages
        // by position.
        out.push_back(it == scores.end() ? -9.0F : it->second);
      }
      return std::optional(out);
    };
  }

  std::optional<std::string> fail_with(const Json& payload, const std::string& session = "s-1") {
    return hints::on_failure(config(), ledger, input(session), payload, scorer());
  }
  std::optional<std::string> fail(const std::string& error = kError, const std::string& session = "s-1") {
    return fail_with(Json{{"error", error}, {"is_interrupt", false}}, session);
  }

  std::vector<learnlog::Served> served() const {
    std::vector<learnlog::Served> out;
    // The "1" is a condition that holds for every row, so all events are read and the variant
    // check picks out the served ones.
    for (auto& e : learnlog::events_where(ledger, "1"))
      if (auto* s = std::get_if<learnlog::Served>(&e.body)) out.push_back(*s);
    return out;
  }
  std::vector<learnlog::Graded> graded() const {
    std::vector<learnlog::Graded> out;
    for (auto& e : learnlog::events_where(ledger, "1"))
      if (auto* g = std::get_if<learnlog::Graded>(&e.body)) out.push_back(*g);
    return out;
  }
  // (uuid, via) of every use row, in insertion order.
  std::vector<Use> uses() const {
    std::vector<Use> out;
    auto st = tr_core::db::prepare(ledger.db(), "SELECT uuid, via, at FROM episode_uses ORDER BY rowid");
    while (st.executeStep()) {
      out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getString());
      // Checked inside the helper, so every test that reads a use row also proves that its time
      // can be parsed.
      EXPECT_TRUE(tr_core::time::parse_memory(st.getColumn(2).getString())) << st.getColumn(2).getString();
    }
    return out;
  }
  std::vector<std::string> log_messages() const { return tr_test::memory_log_messages(dir / "memory"); }

  // Declared first, as the home folder and the ledger lie below it. Being destroyed last, it
  // outlives the open ledger.
  tr_test::TempDir dir;
  tr_test::EnvGuard home{"TALLOWREACH_HOME", (dir / "home").string()};
  tr_memory::ledger::Ledger ledger = tr_memory::ledger::Ledger::open(dir / "memory" / "ledger.db");
  std::map<std::string, float> scores;
};

// The three learnings with the highest scores (9, 8 and 7) have kinds that do not help with a
// failure and must be passed over. Of the three that remain, those with 3 and 2 are shown, best
// first, and the one with 1 falls to the limit of two.
TEST_F(Hints, OnlyTheBestTwoFailedOrEnvironmentLearningsAreShown) {
  add("Worked: clear the widget mirror unreachable cache", Kind::worked, 9.0F);
  add("Decided to keep a widget mirror unreachable runbook", Kind::decision, 8.0F);
  add("Note: the widget mirror unreachable page", Kind::note, 7.0F);
  Episode a = add("Widget mirror unreachable: the VPN must be up", Kind::environment, 3.0F);
  Episode b = add("Retrying a widget mirror unreachable fetch never helped", Kind::failed, 2.0F);
  add("The widget mirror unreachable alarm pages nobody", Kind::environment, 1.0F);
  // A learning whose learned event is missing gets one when it is first shown.
  ledger.db().exec(fmt::format("DELETE FROM events WHERE id = '{}'", id_of(b)));

  // The exit code line is not part of the gist, so the served events below hold only "Error:
  // widget mirror unreachable" as their query.
  const auto reply = fail("Error: " + kError + "\nExit code 1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, fmt::format("Tallowreach's learning memory has seen this failure before:\n- [environment] {}\n- "
                                "[failed] {}",
                                a.text, b.text));
  // The event deleted above is back. Without it the served event of this learning would have no
  // learning id to refer to.
  ASSERT_TRUE(learnlog::learning_of_episode(ledger, b.uuid));
  EXPECT_THAT(served(), ElementsAre(learnlog::Served{id_of(a), "s-1", "failure-hint", "Error: " + kError},
                                    learnlog::Served{id_of(b), "s-1", "failure-hint", "Error: " + kError}));
  EXPECT_THAT(uses(), ElementsAre(Use{a.uuid, "failure-hint"}, Use{b.uuid, "failure-hint"}));
  EXPECT_THAT(log_messages(), ElementsAre("failure-hint s-1 project shopfront: 2 learning(s)"));
}

// The old learning has by far the best score, but it is superseded and so never shown. Its
// successor is not shown in its place either, as -0.5 lies below the limit. A score of exactly 0
// still passes.
TEST_F(Hints, OlderOrNegativelyScoredLearningsAreSkipped) {
  Episode old = add("Old: widget mirror unreachable means a DNS outage", Kind::failed, 20.0F);
  Episode newer = add("New: widget mirror unreachable means the proxy is down", Kind::failed, -0.5F);
  learnlog::append(ledger, learnlog::Scope::project, learnlog::SupersededBy{id_of(old), id_of(newer), "moved"});
  Episode zero = add("The widget mirror unreachable host needs the VPN", Kind::environment, 0.0F);

  const auto reply = fail();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "Tallowreach's learning memory has seen this failure before:\n- [environment] " + zero.text);
  EXPECT_THAT(uses(), ElementsAre(Use{zero.uuid, "failure-hint"}));
}

// Showing nothing must also leave no trace: no served event, no use row and no log line, or a
// later failure would be taken for a repeat of a hint that nobody saw.
TEST_F(Hints, NothingIsShownWithoutAUsableMatch) {
  add("Widget mirror unreachable: the VPN must be up", Kind::environment, -1.0F);
  EXPECT_EQ(fail(), std::nullopt);
  // A reranker that gives no scores shows nothing at all.
  scores.clear();
  add("Retrying a widget mirror unreachable fetch never helped", Kind::failed, std::nullopt);
  // No value differs from low scores: the reranker gave no answer. The hint is then withheld, and
  // the order of the plain search is not used in its place.
  const auto none = [](std::string_view, const std::vector<std::string>&) -> std::optional<std::vector<float>> {
    return std::nullopt;
  };
  EXPECT_EQ(hints::on_failure(config(), ledger, input(), Json{{"error", kError}}, none), std::nullopt);
  EXPECT_THAT(served(), IsEmpty());
  EXPECT_THAT(uses(), IsEmpty());
  EXPECT_THAT(log_messages(), IsEmpty());
}

TEST_F(Hints, PayloadsThatGetNoHint) {
  add("Widget mirror unreachable: the VPN must be up", Kind::environment, 1.0F);
  // The defaults describe the usual row, with recall on and no hint expected, so a row names only
  // what differs from that.
  struct Case {
    Json payload;
    bool recall = true;
    bool hint = false;
  };
  // A hint needs recall switched on, no interrupt by the user, and an error that is a string with
  // enough text left in its gist. "short error" with 11 characters is too little, and "Exit code
  // 1" leaves an empty gist. A missing or null payload must be borne as well.
  const std::vector<Case> cases{
      {Json{{"error", kError}, {"is_interrupt", true}}},
      {Json{{"error", "Exit code 1"}}},
      {Json{{"error", "short error"}}},  // 11 characters
      {Json{{"error", 42}}},
      {Json::object()},
      {Json()},
      {Json{{"error", kError}}, false},
      // A non-boolean interrupt mark counts as none.
      {Json{{"error", kError}, {"is_interrupt", "yes"}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const auto settings = config({{"TR_AGENT_RECALL", c.recall ? "on" : "off"}});
    const auto reply = hints::on_failure(settings, ledger, input(), c.payload, scorer());
    EXPECT_EQ(reply.has_value(), c.hint);
  }
  // One row of the table gets a hint, so exactly one served event may exist in the end.
  EXPECT_EQ(served().size(), 1u);
}

// The second failure in s-1 finds the served event of the first, so the same hint comes with the
// added sentence and is recorded as failure-repeat. An empty session id is stored as no session
// and matches no earlier showing, so two such failures in a row both give the plain hint.
TEST_F(Hints, TheSameLearningAgainInTheSessionIsARepeat) {
  Episode a = add("Widget mirror unreachable: the VPN must be up", Kind::environment, 1.0F);
  const std::string hint = "Tallowreach's learning memory has seen this failure before:\n- [environment] " + a.text;
  EXPECT_EQ(fail(), hint);
  EXPECT_EQ(fail(), hint + std::string(kRepeatSentence));
  // Another session starts over; without a session every showing is a plain hint.
  EXPECT_EQ(fail(kError, "s-2"), hint);
  EXPECT_EQ(fail(kError, ""), hint);
  EXPECT_EQ(fail(kError, ""), hint);

  std::vector<std::pair<std::optional<std::string>, std::string>> modes;
  // Session and mode are compared as pairs and in order, so a repeat booked under the wrong
  // session would show.
  for (const auto& s : served()) modes.emplace_back(s.session, s.mode);
  using M = std::pair<std::optional<std::string>, std::string>;
  EXPECT_THAT(modes, ElementsAre(M{"s-1", "failure-hint"}, M{"s-1", "failure-repeat"}, M{"s-2", "failure-hint"},
                                 M{std::nullopt, "failure-hint"}, M{std::nullopt, "failure-hint"}));
  // With an empty session id the log line keeps the place of the id, which leaves two blanks
  // before "project".
  EXPECT_THAT(log_messages(), ElementsAre("failure-hint s-1 project shopfront: 1 learning(s)",
                                          "failure-hint s-1 project shopfront: 1 learning(s), repeat",
                                          "failure-hint s-2 project shopfront: 1 learning(s)",
                                          "failure-hint  project shopfront: 1 learning(s)",
                                          "failure-hint  project shopfront: 1 learning(s)"));
}

// All of learning, session and mode must agree, and since is an inclusive lower bound: an event at
// exactly 10:00:00.000000 counts, while a bound one microsecond later leaves it out. An empty
// session never matches, not even L2, which was served without one.
TEST_F(Hints, ServedBeforeMatchesLearningSessionModeAndTime) {
  // append_at takes the time from the caller, so the rows can sit exactly on the bound or just
  // beside it.
  auto serve = [&](std::string learning, std::optional<std::string> session, std::string mode, std::string at) {
    learnlog::append_at(ledger, std::move(at), learnlog::Scope::project,
                        learnlog::Served{std::move(learning), std::move(session), std::move(mode), std::nullopt});
  };
  serve("L1", "s-1", "failure-hint", "2026-05-01T10:00:00.000000Z");
  serve("L2", std::nullopt, "failure-hint", "2026-05-01T10:00:00.000000Z");
  // Quotes in the values stay values.
  serve("L'3", "s'1", "failure-hint", "2026-05-01T10:00:00.000000Z");
  struct Case {
    std::string learning, session, mode;
    std::optional<std::string_view> since;
    bool want;
  };
  // The last row is looked up as one literal learning id. As no learning has that id, the answer
  // is false, and the quote does not end the value early.
  const std::vector<Case> cases{
      {"L1", "s-1", "failure-hint", std::nullopt, true},
      {"L1", "s-1", "failure-hint", "2026-05-01T10:00:00.000000Z", true},
      {"L1", "s-1", "failure-hint", "2026-05-01T10:00:00.000001Z", false},
      {"L1", "s-2", "failure-hint", std::nullopt, false},
      {"L1", "s-1", "failure-repeat", std::nullopt, false},
      {"L2", "", "failure-hint", std::nullopt, false},
      {"L'3", "s'1", "failure-hint", std::nullopt, true},
      {"L1' OR '1'='1", "s-1", "failure-hint", std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hints::served_before(ledger, c.learning, c.session, c.mode, c.since), c.want)
        << c.learning << " " << c.session << " " << c.mode << " " << c.since.value_or("any time");
}

// A hint counts as helpful when it was shown in this session since the start of the turn and no
// repeat of it followed. Of the five learnings only A meets this: B came back, C lies before the
// window, D belongs to another session and E was served by recall and not as a hint.
TEST_F(Hints, HintsOfTheTurnNotRepeatedAreGradedOncePerSession) {
  Episode a = add("A", Kind::failed, std::nullopt);
  Episode b = add("B", Kind::failed, std::nullopt);
  Episode c = add("C", Kind::failed, std::nullopt);
  Episode d = add("D", Kind::failed, std::nullopt);
  Episode e = add("E", Kind::failed, std::nullopt);
  // Takes only the time of day and puts it on a fixed date, so the rows below compare directly
  // with the start of the window.
  auto serve = [&](const Episode& ep, std::string session, std::string mode, std::string at) {
    learnlog::append_at(ledger, "2026-05-01T" + at + ".000000Z", learnlog::Scope::project,
                        learnlog::Served{id_of(ep), std::move(session), std::move(mode), kError});
  };
  serve(a, "s-1", "failure-hint", "10:01:00");
  serve(b, "s-1", "failure-hint", "10:02:00");
  serve(b, "s-1", "failure-repeat", "10:03:00");  // the failure came back
  serve(c, "s-1", "failure-hint", "09:00:00");    // before the window
  serve(d, "s-2", "failure-hint", "10:01:00");    // another session
  serve(e, "s-1", "recall", "10:01:00");          // not a hint
  const std::string window = "2026-05-01T10:00:00.000000Z";

  // The ids of the newly graded learnings are returned, and the grade itself is appended to the
  // ledger as an event, which the next check reads.
  EXPECT_THAT(hints::grade_hints(ledger, "s-1", window), ElementsAre(id_of(a)));
  EXPECT_THAT(graded(), ElementsAre(learnlog::Graded{id_of(a), learnlog::Grade::correct,
                                                     "the failure didn't come back after the hint", "s-1"}));
  // The same window a second time gives nothing, because a learning already graded in this session
  // is left out. Without that rule each turn's end would add another grade for the same hint.
  EXPECT_THAT(hints::grade_hints(ledger, "s-1", window), IsEmpty());
  // Shown again in a later turn of the session: already graded there.
  serve(a, "s-1", "failure-hint", "11:01:00");
  EXPECT_THAT(hints::grade_hints(ledger, "s-1", "2026-05-01T11:00:00.000000Z"), IsEmpty());
  EXPECT_EQ(graded().size(), 1u);
  // The other session grades its own hint.
  EXPECT_THAT(hints::grade_hints(ledger, "s-2", window), ElementsAre(id_of(d)));
}

// Which digest a subagent gets depends on the prompt last saved for its session: "task" if typed
// text is left after the harness blocks are stripped, otherwise "session". With no saved prompt,
// or no session id to look one up by, it is "session" too.
TEST_F(Hints, ASubagentGetsTheDigestOfTheLatestTypedRequest) {
  add("Run the shopfront tests with make check", Kind::worked, std::nullopt);
  // The graph address answers nothing and the budget is 50 ms, so recall soon falls back to the
  // facts in the cache files.
  const auto settings = config({{"TR_AGENT_MEMORY_GRAPH", "on"},
                                {"TR_MEMORY_RECALL_BUDGET_MS", "50"},
                                {"TR_AGENT_RECALL", "on"},
                                {"GRAPHITI_MCP_URL", tr_test::dead_graph_url()}});
  // The graph does not answer, so each mode's cached facts show which digest was made.
  for (const std::string_view mode : {"session", "task"}) {
    const fs::path p = tr_memory::recall::cache_path(settings, "shopfront", mode);
    fs::create_directories(p.parent_path());
    // The mode's name is written into the fact, so the reply itself tells which cache file was
    // read.
    tr_test::write_file(p, fmt::format("- fact of the {} digest\n", mode));
  }
  struct Case {
    std::string session;
    std::optional<std::string> prompt;
    std::string_view mode;
  };
  // In the second row the saved prompt is all harness text and strips to nothing. In the third
  // "fix the checkout" remains, and that is enough for a task digest.
  const std::vector<Case> cases{
      {"s-1", std::nullopt, "session"},
      {"s-2", "<system-reminder>the harness speaking</system-reminder>", "session"},
      {"s-3", "fix the checkout <system-reminder>x</system-reminder>", "task"},
      {"", std::nullopt, "session"},
  };
  std::vector<std::string> logged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    // Has to come before the subagent starts, since the request is not passed along but looked up
    // by session id.
    if (c.prompt) hooks::save_prompt(settings, c.session, *c.prompt);
    const auto reply = hints::on_subagent_start(settings, ledger, input(c.session), "Explore");
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, HasSubstr(fmt::format("- fact of the {} digest\n", c.mode)));
    EXPECT_THAT(*reply, HasSubstr("Learning memory for project `shopfront`"));
    // Holds only the fixed beginning of each log line. The number of learnings after it is left
    // open, and the ending is checked further down.
    logged.push_back(fmt::format("recall subagent {} (Explore) project shopfront: ", c.session));
  }
  const auto messages = log_messages();
  // Stops the test when the counts differ, as the loop below uses the same index for both lists.
  ASSERT_EQ(messages.size(), logged.size());
  for (std::size_t i = 0; i < logged.size(); ++i) {
    EXPECT_THAT(messages[i], testing::StartsWith(logged[i]));
    EXPECT_THAT(messages[i], EndsWith(" learning(s)"));
  }
  // Each digest served the learning to its session.
  EXPECT_EQ(served().size(), cases.size());

  // With recall off there is neither a digest nor a new log line, so the number of messages stays
  // as it was.
  EXPECT_EQ(hints::on_subagent_start(config({{"TR_AGENT_RECALL", "off"}}), ledger, input(), "Explore"), std::nullopt);
  EXPECT_EQ(log_messages().size(), logged.size());
}

}  // namespace
