// The memory hooks run by the real Claude Code against a fake model service, registered in the
// user's settings or given as the desktop's launch arguments: the session's digest reaches the
// model, the prompt is remembered, the session is queued for write-back and written back by the
// background worker started at both ends, and the launch's tools server and note reach the model too.
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "claude_code.hpp"
#include "fake_model.hpp"
#include "grade_log.hpp"
#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/stack.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string kTip = "Run the cart tests with make check-cart; plain make test skips them.";
const std::string kPrompt = "Fix the rounding of the cart total in the checkout page.";

// The texts of a request that the model reads as the conversation: the system prompt and
// every text block of every message.
std::string conversation_text(const Json& body) {
  std::string text;
  const auto add = [&](const Json& content) {
    if (content.is_string()) {
      text += content.get<std::string>() + "\n";
    } else if (content.is_array()) {
      for (const Json& block : content)
        if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "") + "\n";
    }
  };
  add(body.value("system", Json()));
  for (const Json& message : body.value("messages", Json::array())) add(message.value("content", Json()));
  return text;
}

// The session id of Claude Code's streamed chat (its "init" line).
std::optional<std::string> session_of(const std::string& stream) {
  std::istringstream in(stream);
  for (std::string line; std::getline(in, line);) {
    const auto value = tr_core::json::try_parse(line);
    if (value && value->is_object() && value->value("type", "") == "system" && value->value("subtype", "") == "init")
      return value->value("session_id", "");
  }
  return std::nullopt;
}

// The messages of the memory log that start with `prefix`.
std::vector<std::string> logged(const fs::path& memory_home, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& m : tr_test::memory_log_messages(memory_home))
    if (m.starts_with(prefix)) found.push_back(m);
  return found;
}

class MemoryHooksClaudeCode : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = tr_test::claude_code_program();
    if (!program_) GTEST_SKIP() << "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
    fs::create_directories(folders_.user);
    fs::create_directories(folders_.data_folder);
    fs::create_directories(work_);
    tr_test::write_test_model(models(), 1, false);
    const auto git = tr_test::run({"/usr/bin/env", "git", "init", "-q", work_.string()});
    ASSERT_EQ(git.status, 0) << git.err;
    // A learning of the work folder's project, and a user who has been through Claude
    // Code's first start.
    auto ledger = tr_memory::ledger::Ledger::open(folders_.memory_home / "ledger.db");
    tr_memory::learnlog::insert(ledger,
                                tr_memory::Episode::make("me", tr_memory::Space::private_, tr_memory::Kind::worked,
                                                         tr_memory::project_name(work_), kTip),
                                false);
    claude_test::write_user_state(folders_.user, work_);
  }

  fs::path models() const { return tmp_ / "models"; }

  // The environment of the program's own processes and of Claude Code.
  std::map<std::string, std::optional<std::string>> environment() const {
    auto env = claude_test::environment(folders_, model_.base_url());
    env["TR_MODELS_DIR"] = models().string();
    return env;
  }

  // `claude -p <kPrompt>` in the work folder with the streamed chat, and `extra` arguments.
  tr_test::RunResult run_claude(const std::vector<std::string>& extra = {}) const {
    tr_test::RunOptions opts;
    opts.env = environment();
    opts.cwd = work_;
    opts.stdin_data = "";
    opts.timeout_secs = 120;
    std::vector<std::string> argv{program_->string(), "-p", kPrompt, "--output-format", "stream-json", "--verbose"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tr_test::run(argv, opts);
  }

  // The requests of the conversation itself (those offering tools).
  std::vector<Json> conversations() const {
    const std::lock_guard lock(mutex_);
    std::vector<Json> found;
    for (const Json& body : requests_)
      if (body.contains("tools") && !body["tools"].empty()) found.push_back(body);
    return found;
  }

  std::string memory_log() const {
    std::string text;
    for (const auto& m : tr_test::memory_log_messages(folders_.memory_home)) text += m + "\n";
    return text;
  }

  // The session start's context came with the conversation, once: the prompt's own digest
  // leaves out what the session was already shown.
  void expect_digest_delivered(const Json& conversation) const {
    const std::string text = conversation_text(conversation);
    // Claude Code hands the session start's context on under this heading.
    const auto context = text.find("SessionStart hook additional context: ");
    ASSERT_NE(context, std::string::npos) << text << "\nmemory.log:\n" << memory_log();
    const auto tip = text.find(kTip, context);
    ASSERT_NE(tip, std::string::npos) << text << "\nmemory.log:\n" << memory_log();
    EXPECT_EQ(text.find(kTip), tip) << text;
  }

  // Both workers wrote their line; the end phase's line is returned.
  std::string end_worker_line() const {
    const bool done = claude_test::eventually(
        [&] {
          return !logged(folders_.memory_home, "worker Start: ").empty() &&
                 !logged(folders_.memory_home, "worker End: ").empty();
        },
        60s);
    if (!done) {
      ADD_FAILURE() << "the workers did not finish\n" << memory_log();
      return {};
    }
    const auto lines = logged(folders_.memory_home, "worker End: ");
    EXPECT_EQ(lines.size(), 1u) << memory_log();
    return lines.front();
  }

  tr_test::TempDir tmp_;
  const claude_test::Folders folders_{tmp_ / "user", tmp_ / "tr-home", tmp_ / "memory"};
  const fs::path work_ = tmp_ / "shopfront";
  std::optional<fs::path> program_;
  mutable std::mutex mutex_;
  std::vector<Json> requests_;
  tr_test::FakeModelService model_{[this](const Json& body) -> tr_test::FakeModelService::Reply {
    const std::lock_guard lock(mutex_);
    requests_.push_back(body);
    return {Json::array({{{"type", "text"}, {"text", "The total is rounded now."}}})};
  }};
};

TEST_F(MemoryHooksClaudeCode, TheRegisteredHooksRecallRememberAndQueueTheSession) {
  // The user's own session-start hook, then the program's hooks registered beside it the way
  // the program registers them, with its own executable.
  const fs::path settings_file = folders_.user / ".claude" / "settings.json";
  const fs::path own_mark = tmp_ / "own-hook-ran";
  tr_test::write_file(
      settings_file,
      tr_core::json::write(
          Json{{"hooks",
                {{"SessionStart",
                  Json::array({{{"hooks", Json::array({{{"type", "command"},
                                                        {"command", "touch '" + own_mark.string() + "'"}}})}}})}}}}));
  tr_memory::stack::register_hooks(settings_file, tr_memory::stack::TrCommand::of(tr_test::bin_dir() / "tallowreach"));
  const auto claude = run_claude();
  ASSERT_EQ(claude.status, 0) << claude.out << claude.err << "\nmemory.log:\n" << memory_log();
  const auto session = session_of(claude.out);
  ASSERT_TRUE(session && !session->empty()) << claude.out;
  EXPECT_TRUE(fs::exists(own_mark)) << tr_test::read_file(settings_file);

  const auto talked = conversations();
  ASSERT_FALSE(talked.empty()) << claude.out;
  expect_digest_delivered(talked.front());
  EXPECT_EQ(logged(folders_.memory_home, "recall session "),
            std::vector<std::string>{"recall session " + *session + " project shopfront: Local"});

  // The prompt hook ran for this session: the prompt is cached and the task digest was asked.
  const fs::path cached = folders_.memory_home / "cache" / "prompt" / (*session + ".txt");
  ASSERT_TRUE(fs::exists(cached)) << memory_log();
  EXPECT_EQ(tr_test::read_file(cached), kPrompt);
  EXPECT_EQ(logged(folders_.memory_home, "recall task " + *session + " project shopfront: ").size(), 1u)
      << memory_log();

  // At the end the session was queued with its transcript and folder, the worker ran at both
  // ends, and the end's worker wrote the session back: a session without tool uses teaches nothing.
  EXPECT_THAT(end_worker_line(), HasSubstr("write-back " + *session + ": 0 episode(s)"));
  auto ledger = tr_memory::ledger::Ledger::open(folders_.memory_home / "ledger.db");
  EXPECT_TRUE(ledger.writeback_done(*session)) << memory_log();
  SQLite::Statement row(ledger.db(), "SELECT transcript, cwd FROM sessions WHERE id = ?1");
  row.bind(1, *session);
  ASSERT_TRUE(row.executeStep()) << memory_log();
  const std::string transcript = row.getColumn(0).getString();
  EXPECT_EQ(fs::path(row.getColumn(1).getString()), work_);
  EXPECT_EQ(fs::path(transcript).filename(), *session + ".jsonl");
  EXPECT_TRUE(fs::is_regular_file(transcript)) << transcript;
  EXPECT_THAT(transcript, testing::StartsWith((folders_.user / ".claude" / "projects").string()));

  // No hook failed along the way.
  EXPECT_THAT(memory_log(), testing::Not(HasSubstr("hook error"))) << memory_log();
}

TEST_F(MemoryHooksClaudeCode, TheLaunchArgumentsBringTheHooksTheToolsServerAndTheNote) {
  // What a session of the desktop is started with: the arguments and the note of
  // `tr memory claude-config`, nothing in the user's own settings.
  tr_test::RunOptions opts;
  opts.env = environment();
  opts.cwd = work_;
  const auto config = tr_test::run_tr({"memory", "claude-config"}, opts);
  ASSERT_EQ(config.status, 0) << config.err;
  const Json launch = tr_core::json::parse(config.out);
  std::vector<std::string> extra = launch.at("args").get<std::vector<std::string>>();
  const std::string note = launch.at("append_system_prompt").get<std::string>();
  extra.insert(extra.end(), {"--append-system-prompt", note});

  const auto claude = run_claude(extra);
  ASSERT_EQ(claude.status, 0) << claude.out << claude.err << "\nmemory.log:\n" << memory_log();
  const auto session = session_of(claude.out);
  ASSERT_TRUE(session && !session->empty()) << claude.out;
  const auto talked = conversations();
  ASSERT_FALSE(talked.empty()) << claude.out;
  expect_digest_delivered(talked.front());
  EXPECT_THAT(conversation_text(Json{{"system", talked.front().value("system", Json())}}), HasSubstr(note));

  // The tools server was started and answered: its memory tools are offered to the model.
  std::vector<std::string> tools;
  for (const Json& tool : talked.front()["tools"]) tools.push_back(tool.value("name", ""));
  EXPECT_THAT(tools, testing::IsSupersetOf({"mcp__tallowreach__memory_record", "mcp__tallowreach__memory_search"}))
      << talked.front()["tools"].dump();

  EXPECT_THAT(end_worker_line(), HasSubstr("write-back " + *session));
  EXPECT_THAT(memory_log(), testing::Not(HasSubstr("hook error"))) << memory_log();
}

}  // namespace
