// The memory page's commands of the running desktop through the test bridge: the
// settings and feature switches with their errors, the token-use report read from
// recorded transcripts, with the titles and folders of the tabs that ran them, the
// knowledge overview of a small ledger, and the agents' memory brief written at
// start and again when a switch changes.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_process.hpp"
#include "session_bridge.hpp"
#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {
namespace memory_commands_test {

using namespace tr_desktop_test;

// A user whose memory graph is off (no containers are started) and whose
// agents' folder is a temporary one.
struct MemoryUser : UserSetup {
  // Lies inside the setup's temporary folder and reaches the desktop as CLAUDE_CONFIG_DIR, so the
  // usage tests read only transcripts they put under its projects folder.
  fs::path claude_dir = dir / "claude-config";
  // Only named here, not created: a test that puts a file in it before the desktop has run must
  // make the folder first.
  fs::path memory = home / "memory";

  MemoryUser() { fs::create_directories(claude_dir / "projects"); }

  std::map<std::string, std::string> memory_env(std::map<std::string, std::string> more = {}) const {
    // merge moves in only the keys that `more` lacks, so a caller's entry wins over these
    // defaults. Passing TR_AGENT_MEMORY_GRAPH=on, for example, keeps "on" and adds just
    // CLAUDE_CONFIG_DIR.
    more.merge(std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", claude_dir.string()},
                                                  {"TR_AGENT_MEMORY_GRAPH", "off"}});
    return env(std::move(more));
  }

  // The memory home's files whose names begin with the stem.
  std::set<std::string> files(const std::string& stem) const {
    std::set<std::string> out;
    // With an error code, a memory folder that does not exist gives an empty range instead of an
    // exception, so the result is an empty set and a count of 0.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(memory, ec)) {
      std::string name = e.path().filename().string();
      // A prefix test: the search may match at position 0 only, so a stem found later in the name
      // does not count.
      if (name.rfind(stem, 0) == 0) out.insert(name);
    }
    return out;
  }
};

// The command's failure text, or "<ok>".
std::string failure(Tabs& t, const std::string& command, const Json& args) {
  Json reply = t.invoke(command, args);
  // Only a literal true is success; other replies go on to the error text, with a marker for a
  // reply that carries none, so a table row cannot match it by accident.
  if (reply["ok"] == true) return "<ok>";
  return reply.value("error", std::string("<no error text>"));
}

// Runs a command that should succeed and returns its value. A refusal is recorded with EXPECT,
// since ASSERT cannot be used in a function that returns something; the test then goes on with
// whatever value the reply had, or null.
Json value(Tabs& t, const std::string& command, const Json& args = Json::object()) {
  Json reply = t.invoke(command, args);
  EXPECT_EQ(reply["ok"], true) << command << " " << reply.dump();
  return reply.value("value", Json());
}

// Finds a feature by its exact listed name. An absent one gives null, which equals neither true
// nor false, so a missing feature fails an expectation of "on" as well as one of "off".
Json feature(const Json& record, const std::string& name) {
  for (const auto& f : record["features"])
    if (f["name"] == name) return f;
  return nullptr;
}

TEST(MemoryCommandsTest, SettingsAndSwitchesAnswerInTheirOwnWords) {
  MemoryUser u;
  Tabs t(u.home, u.memory_env());

  Json s = value(t, "memory_settings");
  // The whole object is compared, so a field added to this setting, or a change in the order of
  // its values, fails here too.
  EXPECT_EQ(s["summary_model"], Json::parse(R"({"env":"TR_SUMMARY_MODEL","overridden":false,"value":"haiku",)"
                                            R"("values":["haiku","sonnet","opus"]})"));
  EXPECT_EQ(s["research_reuse"]["values"], Json::parse(R"(["auto","skip","offer","off"])"));

  s = value(t, "memory_set", Json{{"name", "summary_model"}, {"value", "opus"}});
  EXPECT_EQ(s["summary_model"]["value"], "opus");
  // Taken after the accepted change, this is the baseline that the refused commands below must
  // leave untouched.
  const std::string saved = tr_test::read_file(u.memory / ".env");
  EXPECT_NE(saved.find("TR_SUMMARY_MODEL=opus\n"), std::string::npos) << saved;

  // Each row stops at a different check: a value differing only in case, an unknown setting, a
  // missing key, an unknown feature, an argument of the wrong type, an unknown command.
  // "Recollect" comes back as `recollect`, so feature names are lower-cased before the lookup,
  // while "Opus" shows that setting values are not.
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"memory_set",
       {{"name", "summary_model"}, {"value", "Opus"}},
       "`Opus` is not a value for summary_model (haiku, sonnet, opus)"},
      {"memory_set", {{"name", "reuse"}, {"value", "auto"}}, "unknown memory setting `reuse`"},
      {"memory_set",
       {{"name", "summary_model"}},
       "invalid args `value` for command `memory_set`: command memory_set missing required key value"},
      {"agent_set_feature",
       {{"name", "Recollect"}, {"on", true}},
       "unknown agent feature `recollect` (one of: recall, prompt_recall, writeback, memory_graph, memory_tools, "
       "library, goals, web_tests, save_tokens, auto_share)"},
      {"agent_set_feature",
       {{"name", "recall"}, {"on", "yes"}},
       "invalid args `on` for command `agent_set_feature`: invalid type: a string, expected a boolean"},
      {"memory_forget", Json::object(), "Command memory_forget not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(t, c.command, c.args), c.error) << c.command << " " << c.args.dump();
  // Refused changes left the file as it was.
  EXPECT_EQ(tr_test::read_file(u.memory / ".env"), saved);

  Json f = value(t, "agent_features");
  // The same ten names are spelled out in the unknown-feature error above; a new feature changes
  // both places.
  ASSERT_EQ(f["features"].size(), 10u);
  EXPECT_EQ(feature(f, "prompt_recall")["on"], true);
  // The environment holds the memory graph's switch: listed, and it wins.
  EXPECT_EQ(f["overridden"], Json::array({"TR_AGENT_MEMORY_GRAPH"}));
  EXPECT_EQ(feature(f, "memory_graph")["on"], false);

  // The name is accepted with capitals and a dash: "Prompt-Recall" becomes prompt_recall, and is
  // saved as TR_AGENT_PROMPT_RECALL. The answer is the full feature record, equal to what a fresh
  // agent_features call returns.
  f = value(t, "agent_set_feature", Json{{"name", "Prompt-Recall"}, {"on", false}});
  EXPECT_EQ(feature(f, "prompt_recall")["on"], false);
  EXPECT_EQ(value(t, "agent_features"), f);
  // The newlines on both sides require a whole line of its own, not a match inside a longer key or
  // value.
  EXPECT_NE(tr_test::read_file(u.memory / ".env").find("\nTR_AGENT_PROMPT_RECALL=off\n"), std::string::npos);
}

TEST(MemoryCommandsTest, UsageReadsTheAgentsTranscriptsAndKeepsItsReportForAMinute) {
  MemoryUser u;
  fs::copy(tr_test::source_dir() / "libs/tr-cli/tests/fixtures/transcripts", u.claude_dir / "projects",
           fs::copy_options::recursive);
  Tabs t(u.home, u.memory_env());

  // This first call builds the report that is kept; the last check of the test relies on running
  // within a minute of it.
  Json usage = value(t, "usage");
  ASSERT_TRUE(usage.is_object()) << usage.dump();
  const Json& total = usage["total"];
  EXPECT_GT(total["requests"].get<std::uint64_t>(), 0u) << total.dump();
  EXPECT_GT(total["subagent_requests"].get<std::uint64_t>(), 0u) << total.dump();
  // Nothing answered from memory and no short cache: no savings.
  for (const char* key : {"answered", "saved_est_tokens", "lookup_saved_tokens", "cache_saved_tokens", "warm_hits"})
    EXPECT_EQ(total[key], 0) << key;
  EXPECT_EQ(total["short_cache_default"], false);
  EXPECT_EQ(usage["today"]["saved_est_tokens"], usage["today"]["lookup_saved_tokens"]);

  // Two tabs: the subagent's transcript belongs to the session whose folder holds it.
  ASSERT_EQ(usage["tabs"].size(), 2u) << usage["tabs"].dump();
  // Summing over the tabs and comparing with the total catches requests counted twice or dropped,
  // such as a subagent's requests left out of its parent session.
  std::uint64_t tab_requests = 0;
  for (const auto& tab : usage["tabs"]) {
    EXPECT_EQ(tab["project"], "-tmp-tr-usage-capture-shopfront");
    tab_requests += tab["requests"].get<std::uint64_t>();
    if (tab["tab"] == "08dcead8") {
      EXPECT_GT(tab["subagent_requests"].get<std::uint64_t>(), 0u);
    }
  }
  EXPECT_EQ(tab_requests, total["requests"]);
  // Tabs come with the largest context first.
  EXPECT_GE(usage["tabs"][0]["context"].get<std::uint64_t>(), usage["tabs"][1]["context"].get<std::uint64_t>());
  std::uint64_t day_requests = 0;
  for (const auto& day : usage["days"]) day_requests += day["requests"].get<std::uint64_t>();
  EXPECT_EQ(day_requests, total["requests"]);

  // A new transcript within the minute is not read: the same report comes back.
  fs::copy_file(u.claude_dir / "projects/-tmp-tr-usage-capture-shopfront/23eb7324-24a4-4cae-8101-2019b0d0fa1a.jsonl",
                u.claude_dir / "projects/-tmp-tr-usage-capture-shopfront/aaaaaaaa-0000-0000-0000-000000000000.jsonl");
  // Had the copy been read, its new session id would have added a third tab, so equality of the
  // whole report shows that the kept one was returned.
  EXPECT_EQ(value(t, "usage"), usage);
}

TEST(MemoryCommandsTest, UsageNamesTheTabsThisDesktopRanByTheirTitleAndFolder) {
  MemoryUser u;
  const fs::path project = u.claude_dir / "projects/-tmp-tr-usage-capture-shopfront";
  fs::copy(tr_test::source_dir() / "libs/tr-cli/tests/fixtures/transcripts", u.claude_dir / "projects",
           fs::copy_options::recursive);
  // A third conversation that no tab of this desktop ran.
  fs::copy_file(project / "23eb7324-24a4-4cae-8101-2019b0d0fa1a.jsonl",
                project / "aaaaaaaa-0000-0000-0000-000000000000.jsonl");
  const std::string folder = "/tmp/tr-usage-capture/shopfront";
  // Written before the desktop starts. One conversation is an open session and the other a
  // recently closed one, so a title has to be found in both lists.
  tr_test::write_file(
      u.home / "sessions.json",
      tr_core::json::write(Json{{"sessions", Json::array({Json{{"id", "08dcead8-e483-4dd9-8031-adc3b64a82cd"},
                                                               {"title", "Checkout fix"},
                                                               {"cwd", folder},
                                                               {"agent", true}}})},
                                {"recent", Json::array({Json{{"id", "23eb7324-24a4-4cae-8101-2019b0d0fa1a"},
                                                             {"title", "Shopfront tests"},
                                                             {"cwd", folder},
                                                             {"closed_at", 1},
                                                             {"agent", true}}})}}));
  Tabs t(u.home, u.memory_env());

  Json usage = value(t, "usage");
  std::map<std::string, std::pair<Json, Json>> named;
  for (const auto& tab : usage["tabs"]) {
    // A tab without a title or folder reads as null here, which is how the unknown conversation is
    // told apart.
    named[tab["tab"].get<std::string>()] = {tab.value("title", Json()), tab.value("folder", Json())};
    EXPECT_EQ(tab["project"], "-tmp-tr-usage-capture-shopfront");
  }
  // The report names a tab by the first eight characters of its session id:
  // 08dcead8-e483-4dd9-8031-adc3b64a82cd appears as 08dcead8.
  const std::map<std::string, std::pair<Json, Json>> want = {
      {"08dcead8", {"Checkout fix", folder}},
      {"23eb7324", {"Shopfront tests", folder}},
      {"aaaaaaaa", {nullptr, nullptr}},
  };
  EXPECT_EQ(named, want) << usage["tabs"].dump();
}

TEST(MemoryCommandsTest, UsageWithoutTranscriptsIsAllZeros) {
  MemoryUser u;
  Tabs t(u.home, u.memory_env());
  Json usage = value(t, "usage");
  EXPECT_EQ(usage["days"], Json::array());
  EXPECT_EQ(usage["tabs"], Json::array());
  for (const char* part : {"total", "today"})
    for (const auto& [key, v] : usage[part].items())
      if (v.is_number()) {
        // Only numbers are compared, because the parts also hold other kinds of value, such as the
        // boolean short_cache_default in the total.
        EXPECT_EQ(v, 0) << part << "." << key;
      }
}

TEST(MemoryCommandsTest, KnowledgeSummarisesTheLedger) {
  tr_test::use_test_model();
  MemoryUser u;
  for (const char* text : {"Run the linter before pushing", "Use a temp folder per test"}) {
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = u.home.string();
    opts.env["TR_MEMORY_HOME"] = u.memory.string();
    opts.env["HOME"] = u.user.string();
    opts.env["TR_AGENT_MEMORY_GRAPH"] = "off";
    // Both records are made from the same working folder, which is why the two learnings count as
    // one project below.
    opts.cwd = u.work;
    tr_test::RunResult r = tr_test::run_tr({"memory", "record", text, "--kind", "worked"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Tabs t(u.home, u.memory_env());
  Json k = value(t, "knowledge");
  EXPECT_EQ(k["totals"]["learnings"], 2) << k.dump();
  EXPECT_EQ(k["totals"]["projects"], 1) << k.dump();
  EXPECT_TRUE(k.contains("growth") && k.contains("top")) << k.dump();
}

TEST(MemoryCommandsTest, TheBriefIsWrittenAtStartAndAgainWhenASwitchChanges) {
  MemoryUser u;
  fs::create_directories(u.memory);
  // Token saving is off before the start, so the first brief writes no claude-tokens- file and a
  // later one must come from the switch.
  tr_test::write_file(u.memory / ".env", "TR_AGENT_SAVE_TOKENS=off\n");
  Tabs t(u.home, u.memory_env());

  // The server entry starts this executable as the command-line tool.
  ASSERT_EQ(u.files("claude-mcp-").size(), 1u) << t.app.err();
  // The size check above has to be an ASSERT: taking the first name of an empty set would be
  // undefined.
  Json mcp = tr_core::json::parse(tr_test::read_file(u.memory / *u.files("claude-mcp-").begin()));
  EXPECT_EQ(mcp["mcpServers"]["tallowreach"]["args"], Json::array({"tr", "mcp"})) << mcp.dump();
  EXPECT_EQ(u.files("claude-settings-").size(), 1u);
  EXPECT_EQ(u.files("claude-tokens-").size(), 0u);

  // Another process turns token saving on: the watcher briefs again, with the token
  // settings and agent settings that carry the token defaults.
  tr_test::write_file(u.memory / ".env", "TR_AGENT_SAVE_TOKENS=on\n");
  EXPECT_TRUE(eventually([&] { return u.files("claude-tokens-").size() == 1; })) << t.app.err();
  // The count goes from 1 to 2 because the new agent settings get another file name and the
  // earlier file stays beside them.
  EXPECT_TRUE(eventually([&] { return u.files("claude-settings-").size() == 2; })) << t.app.err();

  // The command briefs before it answers.
  for (const auto& stem : {"claude-settings-", "claude-tokens-"})
    for (const auto& name : u.files(stem)) fs::remove(u.memory / name);
  // Both kinds of file were just removed, so what is found afterwards was written by this command.
  // The counts are checked once, without waiting, since the brief must be complete when the answer
  // arrives.
  Json f = value(t, "agent_set_feature", Json{{"name", "save_tokens"}, {"on", false}});
  EXPECT_EQ(feature(f, "save_tokens")["on"], false);
  EXPECT_EQ(u.files("claude-settings-").size(), 1u);
  EXPECT_EQ(u.files("claude-tokens-").size(), 0u);
}

}  // namespace memory_commands_test
}  // namespace
