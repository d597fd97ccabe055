// The memory hooks as the program registers them, run by the real Claude Code against a fake
// model service: the session's digest reaches the model, the prompt is remembered, and the
// session is queued for write-back with the background worker started at both ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
#include "tr_memory/episode.hpp"
#include "tr_memory/ledger.hpp"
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
  for (const auto& m : hook_test::log_messages(memory_home))
    if (m.starts_with(prefix)) found.push_back(m);
  return found;
}

TEST(MemoryHooksClaudeCode, TheRegisteredHooksRecallRememberAndQueueTheSession) {
  const auto program = tr_test::claude_code_program();
  if (!program) GTEST_SKIP() << "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
  tr_test::TempDir tmp;
  const claude_test::Folders folders{tmp / "user", tmp / "tr-home", tmp / "memory"};
  const fs::path work = tmp / "shopfront";
  const fs::path models = tmp / "models";
  fs::create_directories(folders.user);
  fs::create_directories(folders.data_folder);
  fs::create_directories(work);
  tr_test::write_test_model(models, 1, false);
  const auto git = tr_test::run({"/usr/bin/env", "git", "init", "-q", work.string()});
  ASSERT_EQ(git.status, 0) << git.err;

  // A learning of the work folder's project, and the hooks registered the way the program
  // registers them, with its own executable.
  tr_memory::ledger::Ledger::open(folders.memory_home / "ledger.db")
      .insert(tr_memory::Episode::make("me", tr_memory::Space::private_, tr_memory::Kind::worked,
                                       tr_memory::project_name(work), kTip),
              false);
  claude_test::write_user_state(folders.user, work);
  const fs::path settings_file = folders.user / ".claude" / "settings.json";
  tr_memory::stack::register_hooks(settings_file, tr_memory::stack::TrCommand::of(tr_test::bin_dir() / "tallowreach"));

  std::mutex mutex;
  std::vector<Json> requests;
  tr_test::FakeModelService model([&](const Json& body) -> tr_test::FakeModelService::Reply {
    const std::lock_guard lock(mutex);
    requests.push_back(body);
    return {Json::array({{{"type", "text"}, {"text", "The total is rounded now."}}})};
  });

  tr_test::RunOptions opts;
  opts.env = claude_test::environment(folders, model.base_url());
  opts.env["TR_MODELS_DIR"] = models.string();
  opts.cwd = work;
  opts.stdin_data = "";
  opts.timeout_secs = 120;
  const auto claude =
      tr_test::run({program->string(), "-p", kPrompt, "--output-format", "stream-json", "--verbose"}, opts);
  const auto memory_log = [&] {
    std::string text;
    for (const auto& m : hook_test::log_messages(folders.memory_home)) text += m + "\n";
    return text;
  };
  ASSERT_EQ(claude.status, 0) << claude.out << claude.err << "\nmemory.log:\n" << memory_log();
  const auto session = session_of(claude.out);
  ASSERT_TRUE(session && !session->empty()) << claude.out;

  // The session's digest came with the conversation: the model read the learning.
  std::vector<Json> conversations;
  {
    const std::lock_guard lock(mutex);
    for (const Json& body : requests)
      if (body.contains("tools") && !body["tools"].empty()) conversations.push_back(body);
  }
  ASSERT_FALSE(conversations.empty()) << claude.out;
  // Claude Code hands the session start's context on under this heading. The prompt's own
  // digest leaves out what the session was already shown, so the learning comes once.
  const std::string text = conversation_text(conversations.front());
  const auto context = text.find("SessionStart hook additional context: ");
  ASSERT_NE(context, std::string::npos) << text << "\nmemory.log:\n" << memory_log();
  const auto tip = text.find(kTip, context);
  ASSERT_NE(tip, std::string::npos) << text << "\nmemory.log:\n" << memory_log();
  EXPECT_EQ(text.find(kTip), tip) << text;
  EXPECT_EQ(text.find(kTip, tip + kTip.size()), std::string::npos) << text;
  EXPECT_EQ(logged(folders.memory_home, "recall session "),
            std::vector<std::string>{"recall session " + *session + " project shopfront: Local"});

  // The prompt hook ran for this session: the prompt is cached and the task digest was asked.
  const fs::path cached = folders.memory_home / "cache" / "prompt" / (*session + ".txt");
  ASSERT_TRUE(fs::exists(cached)) << memory_log();
  EXPECT_EQ(tr_test::read_file(cached), kPrompt);
  EXPECT_EQ(logged(folders.memory_home, "recall task " + *session + " project shopfront: ").size(), 1u)
      << memory_log();

  // At the end the session was queued with its transcript and folder, and the worker ran at
  // both ends. The workers are detached: wait for their lines.
  const bool workers_done = claude_test::eventually(
      [&] {
        return !logged(folders.memory_home, "worker Start: ").empty() &&
               !logged(folders.memory_home, "worker End: ").empty();
      },
      60s);
  ASSERT_TRUE(workers_done) << memory_log();
  const auto end_lines = logged(folders.memory_home, "worker End: ");
  ASSERT_EQ(end_lines.size(), 1u) << memory_log();
  EXPECT_THAT(end_lines[0], HasSubstr("write-back " + *session));

  const auto pending = tr_memory::ledger::Ledger::open(folders.memory_home / "ledger.db").pending_writebacks();
  const auto row = std::find_if(pending.begin(), pending.end(),
                                [&](const tr_memory::ledger::PendingWriteback& p) { return p.session_id == *session; });
  ASSERT_NE(row, pending.end()) << memory_log();
  EXPECT_EQ(fs::path(row->cwd), work);
  EXPECT_EQ(fs::path(row->transcript).filename(), *session + ".jsonl");
  EXPECT_TRUE(fs::is_regular_file(row->transcript)) << row->transcript;
  EXPECT_THAT(row->transcript, testing::StartsWith((folders.user / ".claude" / "projects").string()));

  // No hook failed along the way.
  EXPECT_THAT(memory_log(), testing::Not(HasSubstr("hook error"))) << memory_log();
}

}  // namespace
