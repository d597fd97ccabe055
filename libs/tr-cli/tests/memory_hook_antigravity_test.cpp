// `tr memory hook <event> --antigravity` through the real executable, with Antigravity's
// payloads and transcripts, a memory home of the test's own and a small generated model;
// and the plugin's written hook and MCP command lines, run as Antigravity runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/rerank.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_session/agents/antigravity.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// Feeds hook payloads to the real executable on standard input and checks the reply, the exit
// status and the hook log. payload() builds the JSON, hook() runs one event as a process of its
// own in the environment from env(), and log_messages() reads what the run logged. Whatever one
// hook leaves for the next lives in files under the test's temporary folder, so the order of calls
// within a test matters. The last test instead takes the command lines from the written plugin
// files and runs those.
const std::string kBuildTip = "Build with cmake --preset ci, then run ctest from the build folder.";
const std::string kError = "npm ERR! the registry mirror refused the connection";
// Starts with the text of kError, so that a tool failing with that error resembles this learning
// closely enough for the hint.
const std::string kVpn = kError + ": use the VPN";

class AgyHook : public ::testing::Test {
 protected:
  // A generated model folder, written once per process for each shape: without a reranker
  // for the digests, with one that shows the failure hint.
  static fs::path models(bool reranker = false) {
    // A function-local static keeps the folders until the process ends, so the tests share them
    // and both shapes can exist side by side.
    static std::map<bool, tr_test::TempDir> dirs;
    // try_emplace makes a new temporary folder only when the shape has none yet, and only then is
    // `fresh` true and the model written.
    auto [it, fresh] = dirs.try_emplace(reranker);
    if (fresh) tr_test::write_test_model(it->second.path(), reranker ? 2 : 1, reranker);
    return it->second.path();
  }

  AgyHook() {
    fs::create_directories(data_folder());
    fs::create_directories(user_home());
    fs::create_directories(project());
    // Stands in for the executable the hooks start their background workers with.
    tr_test::write_file(worker(), "#!/bin/sh\nexit 0\n");
    // The script can be started as a program only with its execute bit set.
    fs::permissions(worker(), fs::perms::owner_all);
  }

  fs::path data_folder() const { return tmp_ / "tr-home"; }
  fs::path memory_home() const { return tmp_ / "memory"; }
  fs::path user_home() const { return tmp_ / "home"; }
  fs::path project() const { return tmp_ / "shopfront"; }
  fs::path worker() const { return tmp_ / "fake-tr"; }
  fs::path transcript() const { return tmp_ / "transcript.jsonl"; }

  // Writes to the ledger directly, without a hook. The project name equals the last part of
  // project(), which is how a session there finds the learning.
  void learn(const std::string& text, tr_memory::Kind kind) const {
    auto ledger = tr_memory::ledger::Ledger::open(memory_home() / "ledger.db");
    tr_memory::learnlog::insert(
        ledger, tr_memory::Episode::make("me", tr_memory::Space::private_, kind, std::string("shopfront"), text),
        false);
  }

  // A payload of the conversation "c1" in the project, with `extra` keys.
  std::string payload(Json extra = Json::object()) const {
    // The fixed keys are assigned after the extra ones are in place, so a test cannot replace them
    // through `extra`.
    extra["conversationId"] = "c1";
    extra["workspacePaths"] = Json::array({"file://" + project().string()});
    extra["transcriptPath"] = transcript().string();
    return tr_core::json::write(extra);
  }
  // Adds a turn to the end of the transcript by reading the file and writing it back whole; the
  // first call starts from nothing. Tests give each turn a higher step than the one before.
  void user_turn(std::uint64_t step, const std::string& request) const {
    std::string text = fs::exists(transcript()) ? tr_test::read_file(transcript()) : std::string();
    text +=
        Json{{"type", "USER_INPUT"}, {"step_index", step}, {"content", "<USER_REQUEST>" + request + "</USER_REQUEST>"}}
            .dump() +
        "\n";
    tr_test::write_file(transcript(), text);
  }

  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e;
    e["TALLOWREACH_HOME"] = data_folder().string();
    e["TR_MEMORY_HOME"] = memory_home().string();
    // The default model has no reranker. A test that needs the failure hint passes the other
    // folder through hook()'s `extra`.
    e["TR_MODELS_DIR"] = models().string();
    // Cleared so that the hooks see none of these from the shell or the agent session in which the
    // tests run.
    for (const char* name :
         {"EG_MEMORY_HOME", "TR_MEMORY_ENV", "EG_MEMORY_ENV", "TR_MEMORY_HOOKS_OFF", "CLAUDE_PROJECT_DIR",
          "USER_PROMPT", "TR_AGENT_RECALL", "TR_AGENT_PROMPT_RECALL", "TR_PERMISSION_MODE", "AGY_CONFIG_DIR"})
      e[name] = std::nullopt;
    // Background work is started through the fake script, which exits at once, so nothing goes on
    // working in the folders after a hook returns.
    e["TR_EXE"] = worker().string();
    e["HOME"] = user_home().string();
    return e;
  }

  tr_test::RunResult hook(const std::vector<std::string>& args, const std::string& input,
                          const std::map<std::string, std::optional<std::string>>& extra = {}) const {
    tr_test::RunOptions opts;
    opts.env = env();
    // Laid over the defaults last, so a case can replace a variable that env() sets or fill in one
    // that it clears.
    for (const auto& [k, v] : extra) opts.env[k] = v;
    opts.stdin_data = input;
    // The working folder is not the project, so a hook has to learn the project from the payload's
    // workspacePaths.
    opts.cwd = tmp_.path();
    std::vector<std::string> argv{"memory", "hook"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tr_test::run_tr(argv, opts);
  }

  std::vector<std::string> log_messages() const { return tr_test::memory_log_messages(memory_home()); }

  tr_test::TempDir tmp_;
};

// The context text of a steps reply, after checking its form.
std::string steps_text(const std::string& out) {
  EXPECT_THAT(out, testing::EndsWith("\n"));
  const Json reply = Json::parse(out);
  // Writing the parsed reply again must give the same bytes, which rules out extra spaces, a
  // second line or another key order.
  EXPECT_EQ(tr_core::json::write(reply) + "\n", out) << "one compact line";
  EXPECT_EQ(reply.size(), 1u);
  // at() throws on a missing key and so fails the test, where operator[] on a const value would be
  // undefined.
  const Json& steps = reply.at("injectSteps");
  EXPECT_EQ(steps.size(), 1u);
  return steps.at(0).at("systemMessage").at("systemMessage").get<std::string>();
}

TEST_F(AgyHook, SessionStartInjectsTheProjectsDigest) {
  learn(kBuildTip, tr_memory::Kind::worked);
  const auto r = hook({"session-start", "--antigravity"}, payload());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(steps_text(r.out), HasSubstr(kBuildTip));
  // Compares the whole log, so a second recall or an error logged on the way would fail the test.
  EXPECT_EQ(log_messages(), std::vector<std::string>{"recall session c1 project shopfront: Local"});
}

TEST_F(AgyHook, PromptRecallRunsOncePerTurnAndAFailureHintReachesTheNextInvocation) {
  learn(kBuildTip, tr_memory::Kind::worked);
  learn(kVpn, tr_memory::Kind::environment);
  {
    // Set in the test's own process because the reranker is loaded here directly. The guard's
    // block ends before the first hook, which gets its variables from env().
    tr_test::EnvGuard env("TR_MODELS_DIR", models(true).string());
    // Checks the test's own premise: if the generated model scored the pair below zero, the
    // missing hint later would say nothing about the hook.
    ASSERT_GE(tr_core::rerank::Reranker::load().score(kError, {kVpn})[0], 0) << "the hint must show";
  }
  user_turn(0, "How do I build and test the shopfront?");
  const auto first = hook({"prompt", "--antigravity"}, payload({{"invocationNum", 1}}));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(steps_text(first.out), HasSubstr(kBuildTip));
  // The next model invocation of the same turn gets nothing more.
  const auto again = hook({"prompt", "--antigravity"}, payload({{"invocationNum", 2}}));
  // An empty object is the reply when there is nothing to inject; the tip is not repeated within
  // the turn.
  EXPECT_EQ(again.out, "{}\n");

  // A failed tool leaves a hint for the next invocation, delivered once, without a recall.
  const auto failed = hook({"tool-failure", "--antigravity"}, payload({{"error", kError + "\nexit 1"}}),
                           {{"TR_MODELS_DIR", models(true).string()}});
  EXPECT_EQ(failed.status, 0) << failed.err;
  // The failing tool's own hook shows nothing. The hint is kept on disk until the next prompt hook
  // picks it up.
  EXPECT_EQ(failed.out, "{}\n");
  // This run uses the model without a reranker, so the hint was chosen when the tool failed and is
  // only delivered here.
  const auto hinted = hook({"prompt", "--antigravity"}, payload({{"invocationNum", 3}}));
  // An exact match, so the build tip must not ride along: the delivery is not another recall.
  EXPECT_EQ(steps_text(hinted.out),
            "Tallowreach's learning memory has seen this failure before:\n- [environment] " + kVpn);
  // Handing the hint over used it up, so the following invocation gets nothing.
  EXPECT_EQ(hook({"prompt", "--antigravity"}, payload({{"invocationNum", 4}})).out, "{}\n");

  // A new user turn runs the recall again (with nothing new to show), once.
  auto recalls = [&] {
    // Counts recalls through the log, since a recall that finds nothing new to show cannot be told
    // from no recall by the reply.
    const auto logged = log_messages();
    return std::count_if(logged.begin(), logged.end(),
                         [](const std::string& line) { return line.starts_with("recall task c1 "); });
  };
  // Four prompt hooks have run so far, and only the first of them recalled.
  EXPECT_EQ(recalls(), 1);
  // A later step with a new request makes a new turn, and the invocation numbers start from 1
  // again. The two hooks below raise the count from 1 to 2, not to 3.
  user_turn(5, "Which folder holds the build?");
  EXPECT_EQ(hook({"prompt", "--antigravity"}, payload({{"invocationNum", 1}})).status, 0);
  EXPECT_EQ(hook({"prompt", "--antigravity"}, payload({{"invocationNum", 2}})).status, 0);
  EXPECT_EQ(recalls(), 2);
}

TEST_F(AgyHook, BeforeAToolTheReplyIsADecision) {
  struct Case {
    std::string name;
    Json extra;
    std::map<std::string, std::optional<std::string>> env;
    // A matcher and not a string, so that a case can give the exact reply or only its beginning.
    testing::Matcher<std::string> out;
  };
  // The JSON library turns a braced list of pairs that begin with strings into an object, so this
  // is a toolCall object with a nested args object.
  const Json test_call = {{"name", "run_command"}, {"args", {{"CommandLine", "npm test"}}}};
  const std::vector<Case> cases = {
      {"a check command with permissions bypassed is trimmed",
       {{"toolCall", test_call}},
       {{"TR_PERMISSION_MODE", "bypassPermissions"}},
       StartsWith(R"({"decision":"allow","overwrite":{"CommandLine":")")},
      {"the payload's mode counts too",
       {{"toolCall", test_call}, {"permission_mode", "bypassPermissions"}},
       {},
       StartsWith(R"({"decision":"allow","overwrite":{"CommandLine":")")},
      {"without bypassed permissions it runs as it is", {{"toolCall", test_call}}, {}, "{\"decision\":\"allow\"}\n"},
      {"another tool",
       {{"toolCall", {{"name", "view_file"}, {"args", {{"Path", "a"}}}}}},
       {},
       "{\"decision\":\"allow\"}\n"},
      {"a call without a name", {{"toolCall", {{"name", 3}}}}, {}, "{\"decision\":\"allow\"}\n"},
  };
  for (const auto& c : cases) {
    // The mode can come from the environment or from the payload; the first two cases use one each
    // and expect the same rewrite.
    const auto r = hook({"research", "--antigravity"}, payload(c.extra), c.env);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_THAT(r.out, c.out) << c.name;
  }
  // The cases above fix only how the rewritten reply begins. This run parses it to show that the
  // original command is still inside the new one.
  const auto trimmed = hook({"research", "--antigravity"}, payload({{"toolCall", test_call}}),
                            {{"TR_PERMISSION_MODE", "bypassPermissions"}});
  const Json reply = Json::parse(trimmed.out);
  EXPECT_THAT(reply["overwrite"]["CommandLine"].get<std::string>(), HasSubstr("npm test"));
  // Just the decision and the overwrite, with no further keys.
  EXPECT_EQ(reply.size(), 2u);
}

TEST_F(AgyHook, NeverFailsTheAgent) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::map<std::string, std::optional<std::string>> env;
    std::string out;
    // Matchers for the complete log in order; an empty list means that nothing may be logged.
    std::vector<testing::Matcher<std::string>> logged;
    // The default lets the rows that need a working ledger leave the field out.
    bool ledger_blocked = false;
  };
  // Every row expects status 0 and a neutral reply: an allow decision for research and an empty
  // object for the rest. Malformed input passes without a log line, while an unknown event and an
  // unusable ledger are each logged once.
  const std::vector<Case> cases = {
      {"stop, not JSON", {"stop", "--antigravity"}, "{not json", {}, "{}\n", {}},
      {"prompt, not JSON", {"prompt", "--antigravity"}, "{not json", {}, "{}\n", {}},
      {"research, not JSON", {"research", "--antigravity"}, "{not", {}, "{\"decision\":\"allow\"}\n", {}},
      {"tool failure without an error", {"tool-failure", "--antigravity"}, payload({{"error", " "}}), {}, "{}\n", {}},
      {"permission", {"permission", "--antigravity"}, payload(), {}, "{}\n", {}},
      {"subagent start", {"subagent-start", "--antigravity"}, payload(), {}, "{}\n", {}},
      {"session end", {"session-end", "--antigravity"}, payload(), {}, "{}\n", {}},
      {"unknown event",
       {"post-invocation", "--antigravity"},
       payload(),
       {},
       "{}\n",
       {"hook error: unknown event `post-invocation`"}},
      {"hooks off", {"session-start", "--antigravity"}, payload(), {{"TR_MEMORY_HOOKS_OFF", "1"}}, "{}\n", {}},
      {"session start, ledger unusable",
       {"session-start", "--antigravity"},
       payload(),
       {},
       "{}\n",
       {StartsWith("hook error (agy SessionStart): ")},
       true},
      {"tool failure, ledger unusable",
       {"tool-failure", "--antigravity"},
       payload({{"error", kError}}),
       {},
       "{}\n",
       {StartsWith("hook error (agy PostToolUse): ")},
       true},
      {"stop, ledger unusable",
       {"stop", "--antigravity"},
       payload(),
       {},
       "{}\n",
       {StartsWith("hook error (agy Stop): ")},
       true},
  };
  tr_test::write_file(transcript(), Json{{"type", "USER_INPUT"}, {"content", "hi"}}.dump() + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook log is in this folder as well, so removing it keeps one case's messages out of the
    // next case's exact comparison. It has to happen before the ledger is blocked.
    fs::remove_all(memory_home());
    if (c.ledger_blocked) fs::create_directories(memory_home() / "ledger.db");  // a folder where the file goes
    const auto r = hook(c.args, c.input, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Problems go to the log only; nothing may appear on standard error, where the agent would see
    // it.
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(log_messages(), testing::ElementsAreArray(c.logged));
  }
}

TEST_F(AgyHook, AnAntigravityPayloadIsKnownWithoutTheSwitch) {
  // Without the switch the payload's keys decide. hookEventName selects Antigravity's reply, an
  // empty object, while session_id with transcript_path below selects the other form, which prints
  // nothing here.
  const auto agy = hook({"stop"}, tr_core::json::write(Json{{"hookEventName", "Stop"}}));
  EXPECT_EQ(agy.status, 0) << agy.err;
  EXPECT_EQ(agy.out, "{}\n");
  const auto claude = hook({"stop"}, tr_core::json::write(Json{{"session_id", "s"}, {"transcript_path", "/none"}}));
  EXPECT_EQ(claude.status, 0) << claude.err;
  EXPECT_EQ(claude.out, "");
}

// The plugin's hooks and MCP entry for the desktop's executable, run as Antigravity would.
TEST_F(AgyHook, ThePluginsCommandLinesStartTheTool) {
  learn(kBuildTip, tr_memory::Kind::worked);
  const tr_session::acp::McpServer server{"tallowreach", (tr_test::bin_dir() / "tallowreach").string(), {"tr", "mcp"}};
  const fs::path config = tmp_ / "agy-config";
  // Writes mcp_config.json in the config folder; the next call writes the plugin's hooks.json.
  // Both get the same server entry, so both lead to the executable built with the tests.
  tr_session::antigravity::ensure_mcp_in(config, {server});
  tr_session::antigravity::install_in(config / "plugins" / "tallowreach", "", {server});
  const Json hooks = Json::parse(tr_test::read_file(config / "plugins" / "tallowreach" / "hooks.json"))["tallowreach"];

  tr_test::RunOptions opts;
  opts.env = env();
  opts.cwd = tmp_.path();
  opts.stdin_data = payload();
  // The hook is stored as one shell command line, so running it through sh also tests the quoting
  // of the executable's path.
  const auto start = tr_test::run({"/bin/sh", "-c", hooks["SessionStart"][0]["command"].get<std::string>()}, opts);
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_THAT(steps_text(start.out), HasSubstr(kBuildTip));
  opts.stdin_data = payload({{"toolCall", {{"name", "view_file"}}}});
  // Tool hooks sit one level deeper than SessionStart and Stop: the entry holds a list named
  // hooks, and the command is inside that.
  const auto before =
      tr_test::run({"/bin/sh", "-c", hooks["PreToolUse"][0]["hooks"][0]["command"].get<std::string>()}, opts);
  EXPECT_EQ(before.out, "{\"decision\":\"allow\"}\n") << before.err;
  opts.stdin_data = payload();
  const auto stop = tr_test::run({"/bin/sh", "-c", hooks["Stop"][0]["command"].get<std::string>()}, opts);
  EXPECT_EQ(stop.out, "{}\n") << stop.err;

  // The MCP entry starts the tool's MCP server, which answers the handshake.
  const Json entry = Json::parse(tr_test::read_file(config / "mcp_config.json"))["mcpServers"]["tallowreach"];
  // The MCP entry keeps the program and its arguments apart, so it is started directly, without a
  // shell.
  std::vector<std::string> argv{entry["command"].get<std::string>()};
  for (const auto& a : entry["args"]) argv.push_back(a.get<std::string>());
  // One request line and then the end of the input, which ends the server so that run() can
  // return.
  opts.stdin_data = Json{{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "initialize"},
                         {"params", {{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()}}}}
                        .dump() +
                    "\n";
  // Keeps the server away from the desktop session's D-Bus of the machine that runs the tests.
  opts.env["DBUS_SESSION_BUS_ADDRESS"] = tr_test::kNoSessionBus;
  const auto mcp = tr_test::run(argv, opts);
  ASSERT_EQ(mcp.status, 0) << mcp.err;
  // Replies are one per line, so only the text before the first newline is parsed.
  const Json reply = Json::parse(mcp.out.substr(0, mcp.out.find('\n')));
  EXPECT_EQ(reply["id"], 1);
  EXPECT_TRUE(reply["result"].contains("serverInfo")) << mcp.out;
}

}  // namespace
