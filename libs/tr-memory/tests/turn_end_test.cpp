// The stop and session-end handlers over a memory home in a temporary folder: the
// research a turn did, the grading at its end and the queueing of an ended session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sample_text.hpp"
#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_memory/handlers.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace hooks = tr_memory::hooks;
using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
using tr_test::transcript_line;

const std::string kQuestion = "How do I stop pnpm rewriting the lockfile in CI?";
const std::string kAnswer =
    "Use pnpm install --frozen-lockfile in CI: it fails instead of rewriting pnpm-lock.yaml when they disagree.";

json tool_use(const std::string& id, const std::string& name, json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}
json tool_result(const std::string& id, bool error = false) {
  json result = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", error ? "Exit code 1\nERESOLVE" : "ok"}};
  if (error) result["is_error"] = true;
  return json::array({std::move(result)});
}

// A turn that looked something up, answered, and then ran the tests, which passed.
std::string research_turn() {
  return transcript_line("user", "Fix the build") + transcript_line("user", kQuestion) +
         transcript_line("assistant",
                         json::array({tool_use("w", "WebSearch", {{"query", "pnpm frozen lockfile ci"}})})) +
         transcript_line("user", tool_result("w")) +
         transcript_line("assistant", json::array({{{"type", "text"}, {"text", kAnswer}}})) +
         transcript_line("assistant", json::array({tool_use("t", "Bash", {{"command", "npm test"}})})) +
         transcript_line("user", tool_result("t"));
}

class TurnEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() { tr_test::use_test_model(); }

  TurnEnd() { tr_test::write_file(transcript(), research_turn()); }

  fs::path home() const { return dir / "memory"; }
  fs::path transcript() const { return dir / "s1.jsonl"; }
  hooks::HookInput input(std::string session, std::optional<std::string> path) const {
    return {.session_id = std::move(session),
            .transcript_path = std::move(path),
            .cwd = (dir / "shop").string(),
            .prompt = std::nullopt,
            .source = std::nullopt};
  }
  void end_turn() const {
    hooks::turn_end(settings, input("s1", transcript().string()), tr_memory::stack::TrCommand::of("tr"));
  }

  tr_test::TempDir dir;
  // Usage counts of recorded learnings go to a home folder of the test's own.
  tr_test::EnvGuard tr_home{"TALLOWREACH_HOME", (dir / "tr-home").string()};
  tr_memory::config::Config settings = tr_memory::config::Config::from_vars(home(), home() / "memory.env", {});
};

TEST_F(TurnEnd, KeepsTheTurnsResearchAndGradesWhatWasServedByItsChecks) {
  std::string procedure;
  std::string hinted;
  {
    auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
    const auto e = tr_memory::Episode::make("me", tr_memory::Space::private_, tr_memory::Kind::procedure,
                                            std::string("shop"), "In this project run `npm ci` before `npm test`.");
    procedure = tr_memory::learnlog::learned_episode(ledger, e);
    tr_memory::learnlog::append(ledger, tr_memory::learnlog::Scope::project,
                                tr_memory::learnlog::Served{procedure, std::string("s1"), "recall", std::nullopt});
    const auto f = tr_memory::Episode::make("me", tr_memory::Space::private_, tr_memory::Kind::failed,
                                            std::string("shop"), "`npm test` fails without a built bundle.")
                       .with_reason(tr_memory::Reason::make("the bundle is missing", "run npm run build first"));
    hinted = tr_memory::learnlog::learned_episode(ledger, f);
    tr_memory::learnlog::append(ledger, tr_memory::learnlog::Scope::project,
                                tr_memory::learnlog::Served{hinted, std::string("s1"), "failure-hint", std::nullopt});
  }
  // Without a prompt window nothing is graded.
  end_turn();
  EXPECT_THAT(tr_test::memory_log_messages(home()), ElementsAre("research s1: 1 kept at turn end"));

  tr_memory::ledger::Ledger::open(settings.ledger_path()).set_meta("prompt_at:s1", "2025-01-01T00:00:00.000000Z");
  end_turn();
  end_turn();  // kept and graded once
  EXPECT_THAT(tr_test::memory_log_messages(home()),
              ElementsAre("research s1: 1 kept at turn end", "graded s1: 1 correct at turn end",
                          "graded s1: 1 failure hint(s) correct (no repeat)"));
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  const auto records = tr_memory::research::current(ledger);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first.question, kQuestion);
  EXPECT_EQ(records[0].first.project, "shop");
  const auto grades = tr_memory::learnlog::states(ledger).at(procedure).grades;
  ASSERT_EQ(grades.size(), 1u);
  EXPECT_EQ(grades[0].grade, tr_memory::learnlog::Grade::correct);
  EXPECT_EQ(grades[0].signal, "`npm test` passed");
  const auto hint_grades = tr_memory::learnlog::states(ledger).at(hinted).grades;
  ASSERT_EQ(hint_grades.size(), 1u);
  EXPECT_EQ(hint_grades[0].signal, "the failure didn't come back after the hint");
}

TEST_F(TurnEnd, KeepsTheTurnsProceduresWhenWriteBackIsOn) {
  // npm install fails, a variant passes, then the tests.
  const std::string turn =
      transcript_line("user", "Install the dependencies") +
      transcript_line("assistant", json::array({tool_use("a", "Bash", {{"command", "npm install"}})})) +
      transcript_line("user", tool_result("a", true)) +
      transcript_line("assistant",
                      json::array({tool_use("b", "Bash", {{"command", "npm install --legacy-peer-deps"}})})) +
      transcript_line("user", tool_result("b")) +
      transcript_line("assistant", json::array({tool_use("c", "Bash", {{"command", "npm test"}})})) +
      transcript_line("user", tool_result("c"));
  tr_test::write_file(transcript(), turn);

  settings.features.set(tr_memory::features::Feature::writeback, false);
  end_turn();
  EXPECT_EQ(tr_memory::ledger::Ledger::open(settings.ledger_path()).count(), 0);
  EXPECT_THAT(tr_test::memory_log_messages(home()), IsEmpty());

  settings.features.set(tr_memory::features::Feature::writeback, true);
  settings.user_id = " ";  // no author: the learning does not validate
  end_turn();
  settings.user_id = "me";
  end_turn();
  end_turn();  // kept once
  const auto messages = tr_test::memory_log_messages(home());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0],
              testing::AllOf(testing::StartsWith("procedures: episode "), testing::EndsWith(" has no author")));
  EXPECT_EQ(messages[1], "procedures s1: 1 kept (no LLM)");
  const auto kept = tr_memory::ledger::Ledger::open(settings.ledger_path()).all();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text,
            "In this project `npm install` fails (ERESOLVE); run `npm install --legacy-peer-deps` instead. Verify with "
            "`npm test`.");
  EXPECT_EQ(kept[0].project, "shop");
}

TEST_F(TurnEnd, StartsTheSummaryOfATurnWithFourNewToolUsesAndSomethingToKeep) {
  auto commands = [](std::initializer_list<const char*> list) {
    std::string turn;
    for (const char* c : list)
      turn += transcript_line("assistant", json::array({tool_use(c, "Bash", {{"command", c}})}));
    return turn;
  };
  const std::string guidance = transcript_line("user", "Always use pnpm in this repo.");
  struct Case {
    const char* name;
    std::string transcript;
    bool writeback = true;
    bool key = true;
    bool started = false;
  };
  const std::vector<Case> cases = {
      {"four", guidance + commands({"pnpm i", "pnpm lint", "pnpm build", "pnpm test"}), true, true, true},
      {"three", guidance + commands({"pnpm i", "pnpm lint", "pnpm build"}), true, true, false},
      {"nothing to keep",
       transcript_line("user", "Run the checks") + commands({"pnpm i", "pnpm lint", "pnpm build", "pnpm test"}), true,
       true, false},
      {"write-back off", guidance + commands({"pnpm i", "pnpm lint", "pnpm build", "pnpm test"}), false, true, false},
      {"no model", guidance + commands({"pnpm i", "pnpm lint", "pnpm build", "pnpm test"}), true, false, false},
  };
  tr_test::EnvGuard no_claude("TR_CLAUDE_BIN", (dir / "no-claude").string());
  const fs::path missing = dir / "no-such-tr";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_test::TempDir memory;
    std::map<std::string, std::string> vars;
    if (c.key) vars["LLM_API_KEY"] = "sk-ant-test-key";
    auto with = tr_memory::config::Config::from_vars(memory.path(), memory / ".env", vars);
    with.features.set(tr_memory::features::Feature::writeback, c.writeback);
    tr_test::write_file(transcript(), c.transcript);
    hooks::turn_end(with, input("s1", transcript().string()), tr_memory::stack::TrCommand::as_given(missing));
    // The summary is started here only as far as trying: the program is missing.
    const std::string tried =
        fmt::format("spawn summary: cannot start {}: {}", missing.string(), tr_core::os_error(ENOENT));
    const auto log = tr_test::memory_log_messages(memory.path());
    EXPECT_EQ(std::count(log.begin(), log.end(), tried), c.started ? 1 : 0)
        << tr_test::read_file(memory / "memory.log");
  }
}

TEST_F(TurnEnd, ReadsAnAntigravityTranscriptAsItsClaudeForm) {
  auto step = [](std::uint64_t n, const char* type, json rest) {
    rest["step_index"] = n;
    rest["type"] = type;
    return rest.dump() + "\n";
  };
  const std::string steps =
      step(0, "USER_INPUT", {{"content", "<USER_REQUEST>" + kQuestion + "</USER_REQUEST>"}}) +
      step(
          1, "PLANNER_RESPONSE",
          {{"tool_calls", json::array({{{"name", "search_web"}, {"args", {{"query", "pnpm frozen lockfile ci"}}}}})}}) +
      step(2, "GENERIC", {{"content", "ok"}}) + step(3, "PLANNER_RESPONSE", {{"content", kAnswer}});
  const fs::path agy = dir / "agy.jsonl";
  tr_test::write_file(agy, steps);
  hooks::turn_end(settings, input("c1", agy.string()), tr_memory::stack::TrCommand::of("tr"));
  EXPECT_THAT(tr_test::memory_log_messages(home()), ElementsAre("research c1: 1 kept at turn end"));
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  const auto records = tr_memory::research::current(ledger);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first.question, kQuestion);
}

TEST_F(TurnEnd, NoSessionOrTranscriptFileDoesNothing) {
  fs::create_directories(dir / "folder.jsonl");
  const hooks::HookInput inputs[] = {
      input("", transcript().string()),
      input("s1", std::nullopt),
      input("s1", (dir / "folder.jsonl").string()),
      input("s1", (dir / "missing.jsonl").string()),
  };
  for (const auto& in : inputs) {
    EXPECT_NO_THROW(hooks::turn_end(settings, in, tr_memory::stack::TrCommand::of("tr")));
  }
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(TurnEnd, SessionEndQueuesTheSessionThenStartsTheWorker) {
  const fs::path missing = dir / "no-such-tr";
  hooks::session_end(settings, input("s1", transcript().string()), tr_memory::stack::TrCommand::as_given(missing));
  const auto queued = tr_memory::ledger::Ledger::open(settings.ledger_path()).pending_writebacks();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].session_id, "s1");
  EXPECT_EQ(queued[0].transcript, transcript().string());
  EXPECT_EQ(queued[0].cwd, (dir / "shop").string());
  // The worker was started: here it cannot be, which is logged.
  EXPECT_THAT(
      tr_test::memory_log_messages(home()),
      ElementsAre(fmt::format("spawn worker: cannot start {}: {}", missing.string(), tr_core::os_error(ENOENT))));
}

TEST_F(TurnEnd, AFailedQueueingStartsNoWorker) {
  fs::create_directories(settings.ledger_path());  // a folder where the database should be
  const fs::path missing = dir / "no-such-tr";
  EXPECT_THROW(
      hooks::session_end(settings, input("s1", transcript().string()), tr_memory::stack::TrCommand::as_given(missing)),
      tr_core::Error);
  EXPECT_THAT(tr_test::memory_log_messages(home()), IsEmpty());
}

}  // namespace
