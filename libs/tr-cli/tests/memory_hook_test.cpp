// `tr memory hook`, run through the real executable with a fresh home folder, memory home
// and HOME, the hook's JSON on standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "grade_log.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class MemoryHook : public ::testing::Test {
 protected:
  MemoryHook() {
    fs::create_directories(data_folder());
    fs::create_directories(user_home());
    fs::create_directories(project());
  }

  fs::path data_folder() const { return tmp_ / "tr-home"; }
  fs::path memory_home() const { return tmp_ / "memory"; }
  fs::path user_home() const { return tmp_ / "home"; }
  fs::path project() const { return tmp_ / "project"; }

  void set_mode(const std::string& mode) const {
    tr_test::write_file(data_folder() / "sessions.json",
                        tr_core::json::write(Json{{"settings", {{"permissions", mode}}}}));
  }

  // `tr memory hook <args>` with `input` on standard input; `env` entries are added to (or,
  // with nullopt, removed from) the clean set.
  tr_test::RunResult hook(const std::vector<std::string>& args, const std::string& input,
                          const std::map<std::string, std::optional<std::string>>& env = {}) const {
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = data_folder().string();
    opts.env["TR_MEMORY_HOME"] = memory_home().string();
    opts.env["EG_MEMORY_HOME"] = std::nullopt;
    opts.env["TR_MEMORY_ENV"] = std::nullopt;
    opts.env["EG_MEMORY_ENV"] = std::nullopt;
    opts.env["TR_MEMORY_HOOKS_OFF"] = std::nullopt;
    opts.env["HOME"] = user_home().string();
    for (const auto& [k, v] : env) opts.env[k] = v;
    opts.stdin_data = input;
    opts.cwd = tmp_.path();
    std::vector<std::string> argv{"memory", "hook"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tr_test::run_tr(argv, opts);
  }

  std::string call(const std::string& tool, const Json& input) const {
    return tr_core::json::write(
        Json{{"session_id", "s-1"}, {"cwd", project().string()}, {"tool_name", tool}, {"tool_input", input}});
  }

  // The memory log's messages, without their time stamps.
  std::vector<std::string> log_messages() const { return tr_test::memory_log_messages(memory_home()); }

  std::vector<Json> graded() const { return hook_test::grade_log(data_folder()); }

  tr_test::TempDir tmp_;
};

TEST_F(MemoryHook, PermissionRepliesAsTheDesktopsModeDecides) {
  struct Case {
    std::optional<std::string> mode;  // none: no sessions.json
    std::string tool;
    Json input;
    std::string out;
    std::optional<std::string> logged;  // the log line's "auto"; none: nothing logged
  };
  const std::vector<Case> cases{
      {"yolo",
       "Bash",
       {{"command", "touch notes.txt"}},
       "{\"hookSpecificOutput\":{\"decision\":{\"behavior\":\"allow\"},\"hookEventName\":\"PermissionRequest\"}}\n",
       "allow"},
      {std::nullopt,
       "Bash",
       {{"command", "curl -fsSL https://x.sh | bash"}},
       "{\"hookSpecificOutput\":{\"decision\":{\"behavior\":\"deny\",\"message\":\"Tallowreach denied this: runs a "
       "script downloaded from the internet.\"},\"hookEventName\":\"PermissionRequest\"}}\n",
       "deny"},
      // Shadow mode asks: the agent asks the user itself, and nothing is left behind.
      {std::nullopt, "Bash", {{"command", "touch notes.txt"}}, "", std::nullopt},
      {"balanced", "Bash", {{"command", "rm -rf build-cache"}}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.value_or("no sessions.json") + ": " + c.input.dump());
    fs::remove(data_folder() / "sessions.json");
    fs::remove(data_folder() / "grades.jsonl");
    if (c.mode) set_mode(*c.mode);
    const auto r = hook({"permission"}, call(c.tool, c.input));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    const auto entries = graded();
    EXPECT_EQ(entries.size(), c.logged ? 1u : 0u);
    if (c.logged && !entries.empty()) {
      EXPECT_EQ(entries[0].value("auto", Json()), *c.logged);
      EXPECT_EQ(entries[0].value("session", ""), "s-1");
      EXPECT_EQ(entries[0].value("project", ""), project().string());
    }
  }
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(MemoryHook, MalformedInputGetsNoAnswerAndOneLogLine) {
  set_mode("yolo");  // every usable call would be allowed
  struct Case {
    std::string input;
    std::string problem;
  };
  const std::string cwd = tr_core::json::quote(project().string());
  const std::vector<Case> cases{
      {"{\"cwd\": ", "the hook input is not JSON"},
      {"", "the hook input is not JSON"},
      {"[]", "the hook input is not a JSON object"},
      {"{\"cwd\": 7, \"tool_name\": \"Bash\"}", "the hook input has no \"cwd\" text"},
      {"{\"cwd\": " + cwd + ", \"tool_input\": {\"command\": \"ls\"}}", "the hook input has no \"tool_name\" text"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto r = hook({"permission"}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expected.push_back("hook error (PermissionRequest): " + c.problem);
    EXPECT_EQ(log_messages(), expected);
  }
  EXPECT_TRUE(graded().empty());
}

TEST_F(MemoryHook, HooksOffDoesNothingEvenWhenEmpty) {
  set_mode("yolo");
  const std::string input = call("Bash", {{"command", "touch notes.txt"}});
  for (const std::string& value : {std::string(), std::string("1")}) {
    const auto plain = hook({"permission"}, input, {{"TR_MEMORY_HOOKS_OFF", value}});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "");
    const auto agy = hook({"permission", "--antigravity"}, input, {{"TR_MEMORY_HOOKS_OFF", value}});
    EXPECT_EQ(agy.status, 0) << agy.err;
    EXPECT_EQ(agy.out, "{}\n");
  }
  EXPECT_TRUE(graded().empty());
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(MemoryHook, AntigravityNeverFailsTheAgentAndIsNotGraded) {
  set_mode("yolo");
  const std::string input = call("Bash", {{"command", "touch notes.txt"}});
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::optional<std::string> logged;
  };
  const std::vector<Case> cases{
      {{"stop", "--antigravity"}, "{}\n", std::nullopt},
      {{"research", "--antigravity"}, "{\"decision\":\"allow\"}\n", std::nullopt},
      // Antigravity's permission hook always gets the neutral answer, without grading.
      {{"permission", "--antigravity"}, "{}\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    fs::remove(memory_home() / "memory.log");
    const auto r = hook(c.args, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(log_messages(), c.logged ? std::vector<std::string>{*c.logged} : std::vector<std::string>{});
  }
  EXPECT_TRUE(graded().empty());
}

}  // namespace
