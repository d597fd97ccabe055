// `tr memory hook tool-failure` and `tr memory hook subagent-start` through the real
// executable, with a memory home of the test's own and small generated models whose
// rerankers the test also loads, to know which learnings they score at or above zero.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "grade_log.hpp"
#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/rerank.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kError = "npm ERR! the registry mirror refused the connection";

class MemoryHookHints : public ::testing::Test {
 protected:
  MemoryHookHints() {
    fs::create_directories(data_folder());
    fs::create_directories(user_home());
    fs::create_directories(project());
  }

  // A generated model folder, written once per process for each shape.
  static fs::path models(int layers = 1, bool reranker = true) {
    static std::map<std::pair<int, bool>, tr_test::TempDir> dirs;
    auto [it, fresh] = dirs.try_emplace({layers, reranker});
    if (fresh) tr_test::write_test_model(it->second.path(), layers, reranker);
    return it->second.path();
  }
  fs::path data_folder() const { return tmp_ / "tr-home"; }
  fs::path memory_home() const { return tmp_ / "memory"; }
  fs::path user_home() const { return tmp_ / "home"; }
  fs::path project() const { return tmp_ / "shopfront"; }

  tr_memory::Episode learn(const std::string& text, tr_memory::Kind kind) const {
    auto ledger = tr_memory::ledger::Ledger::open(memory_home() / "ledger.db");
    auto e = tr_memory::Episode::make("me", tr_memory::Space::private_, kind, std::string("shopfront"), text);
    tr_memory::learnlog::insert(ledger, e, false);
    return e;
  }

  std::string payload(Json extra) const {
    extra["session_id"] = "s-1";
    extra["cwd"] = project().string();
    return tr_core::json::write(extra);
  }

  tr_test::RunResult hook(const std::string& event, const std::string& stdin_text,
                          const fs::path& model = models()) const {
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = data_folder().string();
    opts.env["TR_MEMORY_HOME"] = memory_home().string();
    opts.env["TR_MODELS_DIR"] = model.string();
    for (const char* name : {"EG_MEMORY_HOME", "TR_MEMORY_ENV", "EG_MEMORY_ENV", "TR_MEMORY_HOOKS_OFF",
                             "CLAUDE_PROJECT_DIR", "USER_PROMPT", "TR_AGENT_RECALL"}) {
      opts.env[name] = std::nullopt;
    }
    opts.env["HOME"] = user_home().string();
    opts.stdin_data = stdin_text;
    opts.cwd = tmp_.path();
    return tr_test::run_tr({"memory", "hook", event}, opts);
  }

  std::vector<std::string> log_messages() const { return tr_test::memory_log_messages(memory_home()); }

  tr_test::TempDir tmp_;
};

// The event and text of the one context reply line.
std::pair<std::string, std::string> reply_of(const std::string& out) {
  EXPECT_THAT(out, testing::EndsWith("\n"));
  const Json reply = Json::parse(out);
  const Json& inner = reply.at("hookSpecificOutput");
  return {inner.at("hookEventName").get<std::string>(), inner.at("additionalContext").get<std::string>()};
}

TEST_F(MemoryHookHints, AFailedCallGetsTheLearningsTheRerankerScoresAtOrAboveZero) {
  const std::string text = kError + ": use the VPN";
  learn(text, tr_memory::Kind::environment);
  struct Case {
    int layers;
    bool reranker;
  };
  // The generated rerankers' weights decide the scores: the test asks each the way the
  // hook does, so it knows which should show the learning.
  std::vector<std::pair<fs::path, bool>> runs;
  for (const Case& c : {Case{2, true}, Case{1, true}, Case{1, false}}) {
    const fs::path model = models(c.layers, c.reranker);
    bool want = false;
    if (c.reranker) {
      tr_test::EnvGuard env("TR_MODELS_DIR", model.string());
      want = tr_core::rerank::Reranker::load().score(kError, {text})[0] >= 0;
    }
    runs.emplace_back(model, want);
  }
  ASSERT_TRUE(runs[0].second && !runs[1].second) << "one generated reranker should score the learning below zero";

  std::size_t shown = 0;
  for (const auto& [model, want] : runs) {
    SCOPED_TRACE(model.string());
    fs::remove(memory_home() / "memory.log");
    const auto r = hook("tool-failure", payload({{"tool_name", "Bash"}, {"error", kError + "\nExit code 1"}}), model);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (!want) {
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(log_messages().empty());
      continue;
    }
    const auto [event, context] = reply_of(r.out);
    EXPECT_EQ(event, "PostToolUseFailure");
    EXPECT_EQ(context, "Tallowreach's learning memory has seen this failure before:\n- [environment] " + text);
    EXPECT_EQ(log_messages(), std::vector<std::string>{"failure-hint s-1 project shopfront: 1 learning(s)"});
    ++shown;
  }
  EXPECT_EQ(shown, 1u);
}

TEST_F(MemoryHookHints, ACallWithoutAUsableErrorGetsNothing) {
  learn(kError + ": use the VPN", tr_memory::Kind::environment);
  for (const std::string& input :
       {payload({{"error", kError}, {"is_interrupt", true}}), payload({{"error", "Exit code 1"}}), payload({}),
        std::string("{not json"), std::string()}) {
    SCOPED_TRACE(input);
    const auto r = hook("tool-failure", input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(MemoryHookHints, ASubagentGetsTheSessionsDigest) {
  const std::string tip = "Build with cmake --preset ci, then run ctest from the build folder.";
  learn(tip, tr_memory::Kind::worked);
  struct Case {
    Json extra;
    std::string agent;
  };
  const std::vector<Case> cases{
      {{{"agent_type", "Explore"}}, "Explore"},
      {{{"agent_type", 7}}, "agent"},
      {Json::object(), "agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    fs::remove(memory_home() / "memory.log");
    const auto r = hook("subagent-start", payload(c.extra));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto [event, context] = reply_of(r.out);
    EXPECT_EQ(event, "SubagentStart");
    EXPECT_THAT(context, StartsWith("Learning memory for project `shopfront`"));
    EXPECT_THAT(context, HasSubstr(tip));
    EXPECT_EQ(log_messages(),
              std::vector<std::string>{"recall subagent s-1 (" + c.agent + ") project shopfront: 1 learning(s)"});
  }
}

TEST_F(MemoryHookHints, ALedgerThatCannotBeOpenedIsLoggedWithTheHarnessEvent) {
  fs::create_directories(memory_home() / "ledger.db");  // a folder where the database should be
  for (const auto& [event, harness] : {std::pair<std::string, std::string>("tool-failure", "PostToolUseFailure"),
                                       {"subagent-start", "SubagentStart"}}) {
    SCOPED_TRACE(event);
    fs::remove(memory_home() / "memory.log");
    const auto r = hook(event, payload({{"error", kError}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const auto logged = log_messages();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], StartsWith("hook error (" + harness + "): open ledger "));
  }
}

}  // namespace
