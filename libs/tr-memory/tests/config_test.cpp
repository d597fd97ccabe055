/*
 * Checks how memory settings are found, cleaned up, saved and reported. Text from the environment
 * and from a settings file is merged into a set of variables, which `Config::from_vars` turns into
 * typed fields with defaults. Tests of single fields call it directly, while those of
 * `Config::load` first clear the process's variables and work in a temporary folder. The writing
 * tests compare whole files, because lines that aren't being changed have to survive. Secrets get
 * extra checks: files readable by the owner only, and no values in messages or reports.
 */
#include "tr_memory/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/home.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using tr_memory::config::Config;
using tr_memory::config::Vars;
namespace config = tr_memory::config;

using tr_test::message_of;

// Returns 0 if the file can't be read, so a missing file fails a comparison with 0600. The mask
// drops the file type and keeps the permission bits, including set-id and sticky.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Clears every variable that could reach the settings, for one test.
struct CleanEnv {
  // The variables stay cleared for as long as this list lives, so a test has to hold its
  // `CleanEnv` in a named variable. Growing the vector moves the pointers, not the guards.
  std::vector<std::unique_ptr<tr_test::EnvGuard>> guards;
  CleanEnv() {
    // A newly added setting belongs in this list too, otherwise a value from the developer's own
    // shell can change the results. Former `EG_` names are included because they also count for
    // the current ones.
    for (const char* name : {"TR_MEMORY_HOME",
                             "EG_MEMORY_HOME",
                             "TR_MEMORY_ENV",
                             "EG_MEMORY_ENV",
                             "TR_USER_ID",
                             "EG_USER_ID",
                             "USER",
                             "TR_TEAM_ID",
                             "EG_TEAM_ID",
                             "TR_MEMORY_WORKER_URL",
                             "TR_MEMORY_TOKEN",
                             "GRAPHITI_MCP_URL",
                             "GRAPHITI_MCP_PORT",
                             "LLM_PROVIDER",
                             "LLM_MODEL",
                             "LLM_API_KEY",
                             "LLM_BASE_URL",
                             "TR_MEMORY_STACK",
                             "TR_MEMORY_NET_TIMEOUT_SECS",
                             "TR_MEMORY_LLM_TIMEOUT_SECS",
                             "TR_MEMORY_RECALL_BUDGET_MS",
                             "TR_MEMORY_RESEND_MINUTES",
                             "TR_MEMORY_SNAPSHOT_DAYS",
                             "TR_RESEARCH_REUSE",
                             "EMBERGLADE_HOME",
                             "TR_AGENT_MEMORY_GRAPH",
                             "EG_AGENT_MEMORY_GRAPH"})
      guards.push_back(std::make_unique<tr_test::EnvGuard>(name, std::nullopt));
  }
};

// Shared by the tests of `load` and `from_vars`, so both are held to the same defaults. The user
// id is `me` only if neither `TR_USER_ID` nor `USER` gives one, so `USER` must be cleared as well.
void expect_defaults(const Config& c) {
  EXPECT_EQ(c.user_id, "me");
  EXPECT_FALSE(c.team_id);
  EXPECT_FALSE(c.worker_url);
  EXPECT_FALSE(c.token);
  EXPECT_EQ(c.graph_url, "http://127.0.0.1:8000/mcp");
  EXPECT_EQ(c.llm.provider, "anthropic");
  EXPECT_EQ(c.llm.model, "claude-haiku-5-5");
  EXPECT_FALSE(c.llm.api_key);
  EXPECT_FALSE(c.llm.base_url);
  EXPECT_EQ(c.stack, "emberglade-memory");
  EXPECT_EQ(c.net_timeout, std::chrono::seconds(8));
  EXPECT_EQ(c.llm_timeout, std::chrono::seconds(90));
  EXPECT_EQ(c.recall_budget, std::chrono::milliseconds(3500));
  EXPECT_EQ(c.resend_after, std::chrono::minutes(30));
  EXPECT_EQ(c.snapshot_days, 7);
  EXPECT_EQ(c.features, tr_memory::features::Features());
  // Comparing with `Features()` would pass whatever the defaults are, so one feature that starts
  // off and one that starts on are checked by name.
  EXPECT_FALSE(c.features.on(tr_memory::features::Feature::memory_graph));
  EXPECT_TRUE(c.features.on(tr_memory::features::Feature::recall));
  EXPECT_EQ(c.research_reuse, tr_memory::research::ReuseMode::automatic);
}

TEST(MemorySettings, LoadWithNothingGivesTheDefaults) {
  tr_test::TempDir dir;
  CleanEnv env;
  Config c = Config::load(tr_core::Home::at(dir.path()));
  EXPECT_EQ(c.home, dir.path() / "memory");
  EXPECT_EQ(c.env_file, dir.path() / "memory" / ".env");
  EXPECT_EQ(c.ledger_path(), dir.path() / "memory" / "ledger.db");
  expect_defaults(c);
  EXPECT_FALSE(fs::exists(c.env_file));  // loading creates nothing
  // The same defaults must come from an empty set of variables, without any file or environment.
  expect_defaults(Config::from_vars("h", "h/.env", {}));
}

TEST(MemorySettings, MemoryHomeAndSettingsFileFromTheEnvironment) {
  tr_test::TempDir dir;
  CleanEnv env;
  tr_test::EnvGuard home("TALLOWREACH_HOME", dir.path().string());
  EXPECT_EQ(tr_core::Home::resolve(tr_core::Environment::from_process()).memory_dir, dir / "memory");
  EXPECT_EQ(tr_core::Home::resolve(tr_core::Environment::from_process()).memory_env, dir / "memory" / ".env");
  {
    // The former name moves the folder, and the settings file goes with it.
    tr_test::EnvGuard former("EG_MEMORY_HOME", (dir / "old").string());
    EXPECT_EQ(tr_core::Home::resolve(tr_core::Environment::from_process()).memory_dir, dir / "old");
    EXPECT_EQ(tr_core::Home::resolve(tr_core::Environment::from_process()).memory_env, dir / "old" / ".env");
    // The current name wins as soon as it is set, even to an empty text, so the folder becomes an
    // empty path instead of falling back to `old`. Both guards end with this block, before the
    // checks below.
    tr_test::EnvGuard current("TR_MEMORY_HOME", "");
    EXPECT_EQ(tr_core::Home::resolve(tr_core::Environment::from_process()).memory_dir, fs::path(""));
  }
  tr_test::write_file(dir / "elsewhere.env", "TR_TEAM_ID=Green\n");
  // Moves the settings file alone; the memory folder stays where it was. `Green` comes back in
  // small letters because ids are cleaned on loading.
  tr_test::EnvGuard file("TR_MEMORY_ENV", (dir / "elsewhere.env").string());
  Config c = Config::load(tr_core::Home::resolve(tr_core::Environment::from_process()));
  EXPECT_EQ(c.home, dir / "memory");
  EXPECT_EQ(c.env_file, dir / "elsewhere.env");
  EXPECT_EQ(c.team_id, "green");
}

// Each case hands its variables straight to `from_vars`, so neither files nor the real environment
// play a part.
TEST(MemorySettings, FieldRules) {
  struct Case {
    Vars vars;
    std::function<void(const Config&)> check;
  };
  using std::chrono::seconds;
  // A number must fill the whole trimmed text: `+12` is 12, but `12s` and `1 2` leave the default,
  // as does a value too large for 64 bits. Ports outside the valid range and negative timeouts
  // also leave it, while -3 is accepted for snapshot days. A blank `TR_USER_ID` counts as unset
  // and lets `USER` through, but `!!!` counts as set, cleans to nothing and gives `me`. An
  // unusable team id means no team, whereas an unusable stack name becomes an empty text.
  const Case cases[] = {
      {{{"GRAPHITI_MCP_PORT", "9000"}}, [](const Config& c) { EXPECT_EQ(c.graph_url, "http://127.0.0.1:9000/mcp"); }},
      {{{"GRAPHITI_MCP_PORT", "70000"}}, [](const Config& c) { EXPECT_EQ(c.graph_url, "http://127.0.0.1:8000/mcp"); }},
      {{{"GRAPHITI_MCP_PORT", "-1"}}, [](const Config& c) { EXPECT_EQ(c.graph_url, "http://127.0.0.1:8000/mcp"); }},
      {{{"GRAPHITI_MCP_PORT", "80a"}}, [](const Config& c) { EXPECT_EQ(c.graph_url, "http://127.0.0.1:8000/mcp"); }},
      {{{"GRAPHITI_MCP_PORT", "9000"}, {"GRAPHITI_MCP_URL", " http://g:1/mcp "}},
       [](const Config& c) { EXPECT_EQ(c.graph_url, "http://g:1/mcp"); }},
      {{{"TR_MEMORY_NET_TIMEOUT_SECS", "+12"}}, [](const Config& c) { EXPECT_EQ(c.net_timeout, seconds(12)); }},
      {{{"TR_MEMORY_NET_TIMEOUT_SECS", "  12 "}}, [](const Config& c) { EXPECT_EQ(c.net_timeout, seconds(12)); }},
      {{{"TR_MEMORY_NET_TIMEOUT_SECS", "12s"}}, [](const Config& c) { EXPECT_EQ(c.net_timeout, seconds(8)); }},
      {{{"TR_MEMORY_NET_TIMEOUT_SECS", "1 2"}}, [](const Config& c) { EXPECT_EQ(c.net_timeout, seconds(8)); }},
      {{{"TR_MEMORY_LLM_TIMEOUT_SECS", "+"}}, [](const Config& c) { EXPECT_EQ(c.llm_timeout, seconds(90)); }},
      {{{"TR_MEMORY_LLM_TIMEOUT_SECS", "99999999999999999999"}},
       [](const Config& c) { EXPECT_EQ(c.llm_timeout, seconds(90)); }},
      {{{"TR_MEMORY_RECALL_BUDGET_MS", "250"}},
       [](const Config& c) { EXPECT_EQ(c.recall_budget, std::chrono::milliseconds(250)); }},
      {{{"TR_MEMORY_SNAPSHOT_DAYS", "-3"}}, [](const Config& c) { EXPECT_EQ(c.snapshot_days, -3); }},
      {{{"TR_MEMORY_SNAPSHOT_DAYS", "-"}}, [](const Config& c) { EXPECT_EQ(c.snapshot_days, 7); }},
      {{{"TR_MEMORY_RESEND_MINUTES", "2"}}, [](const Config& c) { EXPECT_EQ(c.resend_after, seconds(120)); }},
      {{{"TR_MEMORY_NET_TIMEOUT_SECS", "-5"}}, [](const Config& c) { EXPECT_EQ(c.net_timeout, seconds(8)); }},
      {{{"TR_MEMORY_WORKER_URL", "https://w.example//"}},
       [](const Config& c) { EXPECT_EQ(c.worker_url, "https://w.example"); }},
      {{{"TR_MEMORY_WORKER_URL", "///"}}, [](const Config& c) { EXPECT_EQ(c.worker_url, ""); }},
      {{{"TR_USER_ID", "!!!"}, {"USER", "jane"}}, [](const Config& c) { EXPECT_EQ(c.user_id, "me"); }},
      {{{"USER", "Jane Doe"}}, [](const Config& c) { EXPECT_EQ(c.user_id, "jane-doe"); }},
      {{{"TR_USER_ID", "  "}, {"USER", "Jane Doe"}}, [](const Config& c) { EXPECT_EQ(c.user_id, "jane-doe"); }},
      {{{"TR_TEAM_ID", "My Team!"}}, [](const Config& c) { EXPECT_EQ(c.team_id, "my-team"); }},
      {{{"TR_TEAM_ID", "???"}}, [](const Config& c) { EXPECT_FALSE(c.team_id); }},
      {{{"TR_MEMORY_STACK", "***"}}, [](const Config& c) { EXPECT_EQ(c.stack, ""); }},
      {{{"LLM_PROVIDER", " OpenAI "}, {"LLM_MODEL", "Gpt-X"}},
       [](const Config& c) {
         // The provider is trimmed and put in small letters. The model keeps its capitals.
         EXPECT_EQ(c.llm.provider, "openai");
         EXPECT_EQ(c.llm.model, "Gpt-X");
       }},
      {{{"LLM_API_KEY", " sk-1 "}, {"TR_MEMORY_TOKEN", "tok"}, {"LLM_BASE_URL", ""}},
       [](const Config& c) {
         // The key is trimmed, and an empty base URL counts as not given.
         EXPECT_EQ(c.llm.api_key, "sk-1");
         EXPECT_EQ(c.token, "tok");
         EXPECT_FALSE(c.llm.base_url);
       }},
      {{{"TR_RESEARCH_REUSE", " SKIP "}},
       [](const Config& c) { EXPECT_EQ(c.research_reuse, tr_memory::research::ReuseMode::skip); }},
      {{{"TR_RESEARCH_REUSE", "sometimes"}},
       [](const Config& c) { EXPECT_EQ(c.research_reuse, tr_memory::research::ReuseMode::automatic); }},
  };
  for (const auto& c : cases) {
    // Names the failing case by its first variable. A case therefore needs at least one, since
    // `begin()` is dereferenced.
    SCOPED_TRACE(c.vars.begin()->first + "=" + c.vars.begin()->second);
    c.check(Config::from_vars("h", "h/.env", c.vars));
  }
}

TEST(MemorySettings, SanitizeId) {
  // Each unusable character turns into one dash and runs aren't merged, so two spaces give `a--b`.
  // Dashes at the ends are removed afterwards, which leaves nothing of a text made only of such
  // characters. A two-byte letter counts once: the é in the fifth case gives one dash.
  const std::pair<const char*, const char*> cases[] = {
      {"  My Team! ", "my-team"}, {"a  b", "a--b"},      {"--x_y--", "x_y"},
      {"\xC3\xA9\xC3\xA8", ""},   {"A\xC3\xA9z", "a-z"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(config::sanitize_id(in), out) << in;
}

TEST(MemorySettings, ParseEnv) {
  // A `#` starts a comment only after a blank and outside quotes, so `a#b` and `'x #y'` stay
  // whole. A single quote mark without a partner is part of the value. Blanks around key and
  // value, an `export` in front and the carriage return at the end are dropped. Of two lines with
  // the same key, the later one counts.
  Vars v = config::parse_env(
      "# comment\r\n"
      "export  TR_TEAM_ID = \"Blue Team\" # trailing\r\n"
      "PLAIN=value # comment\n"
      "HASH=a#b\n"
      "SINGLE='x #y'\n"
      "no equals sign\n"
      "DUP=first\n"
      "DUP=second\n"
      "  SPACED  =   v  \n"
      "EMPTY=\n"
      "QUOTE=\"\n"
      "LAST=no newline");
  EXPECT_EQ(v["TR_TEAM_ID"], "Blue Team");
  EXPECT_EQ(v["PLAIN"], "value");
  EXPECT_EQ(v["HASH"], "a#b");
  EXPECT_EQ(v["SINGLE"], "x #y");
  EXPECT_EQ(v["DUP"], "second");
  EXPECT_EQ(v["SPACED"], "v");
  EXPECT_EQ(v["EMPTY"], "");
  EXPECT_EQ(v["QUOTE"], "\"");
  EXPECT_EQ(v["LAST"], "no newline");
  // Uses `contains` because looking the key up with `[]` would add it.
  EXPECT_FALSE(v.contains("no equals sign"));
  // Parsing leaves the value as `Blue Team`; it becomes an id only when the settings are built.
  EXPECT_EQ(Config::from_vars("h", "f", v).team_id, "blue-team");

  // Former names count under the current name unless the file has that too.
  EXPECT_EQ(config::parse_env("EG_TEAM_ID=old\n")["TR_TEAM_ID"], "old");
  // Checked in both orders, since the later line winning would otherwise let the former name hide
  // the current one.
  EXPECT_EQ(config::parse_env("TR_TEAM_ID=new\nEG_TEAM_ID=old\n")["TR_TEAM_ID"], "new");
  EXPECT_EQ(config::parse_env("EG_TEAM_ID=old\nTR_TEAM_ID=new\n")["TR_TEAM_ID"], "new");
  // The former key stays in the result beside the current one.
  EXPECT_EQ(config::parse_env("EG_TEAM_ID=old\n")["EG_TEAM_ID"], "old");
}

// The order is: current name in the environment, former name there, current name in the file,
// former name there. So `EG_TEAM_ID` from the environment beats even `TR_TEAM_ID` from the file.
TEST(MemorySettings, PrecedenceOfEnvironmentAndFile) {
  tr_test::TempDir dir;
  CleanEnv env;
  const auto home = tr_core::Home::at(dir.path());
  fs::path file = dir / "memory" / ".env";
  tr_test::write_file(file, "EG_TEAM_ID=file-old\nTR_TEAM_ID=file-new\nLLM_MODEL=from-file\n");
  // The variables are those of the environment the home was resolved in, not the process's.
  const auto in = [&](const std::vector<std::string>& entries) {
    // Works on a copy, so the environment given to one case doesn't stay in `home` for the next.
    tr_core::Home named = home;
    named.env = std::make_shared<const tr_core::Environment>(tr_core::Environment::from(entries));
    return named;
  };
  // Set to show that it is ignored: `load(home)` must still give the value from the file.
  tr_test::EnvGuard process("TR_TEAM_ID", "from-the-process");
  EXPECT_EQ(Config::load(home).team_id, "file-new");
  EXPECT_EQ(Config::load(in({"EG_TEAM_ID=env-old"})).team_id, "env-old");
  EXPECT_EQ(Config::load(in({"EG_TEAM_ID=env-old", "TR_TEAM_ID=env-new"})).team_id, "env-new");
  // A variable set to an empty text hides the file's value.
  EXPECT_EQ(Config::load(in({"LLM_MODEL="})).llm.model, "claude-haiku-5-5");
}

// Compares the whole file after each update, so comments, order and untouched lines are covered
// together with the changed values.
TEST(MemorySettings, WriteEnvRewritesInPlace) {
  tr_test::TempDir dir;
  fs::path file = dir / "sub" / ".env";
  struct Case {
    std::string before;
    config::Updates updates;
    std::string after;
  };
  // The first line with the key is rewritten, and a line with the former name is replaced, or
  // removed if the current name is there too. A rewritten line loses its `export` and its comment.
  // Other lines keep their spacing, but line ends become plain newlines. New keys go to the end in
  // the order given. A value with a blank is put in quotes and loses quote marks of its own, so
  // `say "hi"` is stored as `"say hi"`, and a value of blanks is stored as empty.
  const Case cases[] = {
      {"# head\nEG_TEAM_ID=old\nX=1\n", {{"TR_TEAM_ID", "new"}}, "# head\nTR_TEAM_ID=new\nX=1\n"},
      {"EG_TEAM_ID=old\nTR_TEAM_ID=cur\n", {{"TR_TEAM_ID", "new"}}, "TR_TEAM_ID=new\n"},
      {"TR_TEAM_ID=cur\nEG_TEAM_ID=old\n", {{"TR_TEAM_ID", "new"}}, "TR_TEAM_ID=new\n"},
      {"K=1\nK=2\n", {{"K", "3"}}, "K=3\nK=2\n"},
      {"a=1\r\n# keep  this  \r\nexport  B = 2\r\n", {{"C", "x y"}}, "a=1\n# keep  this  \nexport  B = 2\nC=\"x y\"\n"},
      {"",
       {{"A", "say \"hi\""}, {"B", "ok-1.2/3:4@5+6,7=8_"}, {"C", "  "}, {"D", ""}},
       "A=\"say hi\"\nB=ok-1.2/3:4@5+6,7=8_\nC=\nD=\n"},
      {"export TR_USER_ID=me # old\n", {{"TR_USER_ID", "you"}}, "TR_USER_ID=you\n"},
      {"A=1\n", {}, "A=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    tr_test::write_file(file, c.before);
    config::write_env(file, c.updates);
    EXPECT_EQ(tr_test::read_file(file), c.after);
    EXPECT_EQ(mode_of(file), 0600u);
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(fs::exists(dir / "sub" / ".env.tmp"));
  }
  // Of two lines with one key, the later one is what reading returns.
  tr_test::write_file(file, "K=1\nK=2\n");
  config::write_env(file, {{"K", "3"}});
  EXPECT_EQ(config::parse_env(tr_test::read_file(file))["K"], "2");
}

TEST(MemorySettings, WriteEnvCreatesTheFileOwnerOnly) {
  tr_test::TempDir dir;
  fs::path file = dir / "a" / "b" / ".env";
  // Neither `a` nor `b` exists yet, so the folders have to be created along with the file.
  config::write_env(file, {{"LLM_API_KEY", "sk-secret"}});
  EXPECT_EQ(tr_test::read_file(file), "LLM_API_KEY=sk-secret\n");
  EXPECT_EQ(mode_of(file), 0600u);
  // A file readable by others becomes owner-only on its next rewrite.
  ::chmod(file.c_str(), 0644);
  // An empty update changes no setting but still rewrites the file, which is enough to tighten its
  // mode.
  config::write_env(file, {});
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(MemorySettings, WriteEnvRefusesMultiLineValuesWithoutWriting) {
  tr_test::TempDir dir;
  fs::path file = dir / ".env";
  tr_test::write_file(file, "A=1\n");
  // The first update is valid on its own, yet it must not reach the file: the values are checked
  // before anything is written.
  std::string msg = message_of([&] { config::write_env(file, {{"A", "2"}, {"LLM_API_KEY", "sk-1\nsk-2"}}); });
  EXPECT_EQ(msg, "`LLM_API_KEY` must be one line");
  // The message names the key only, because the value may be a secret.
  EXPECT_EQ(msg.find("sk-1"), std::string::npos);
  EXPECT_EQ(tr_test::read_file(file), "A=1\n");
  // A carriage return alone breaks a line as well.
  EXPECT_EQ(message_of([&] { config::write_env(file, {{"B", "x\ry"}}); }), "`B` must be one line");
}

TEST(MemorySettings, WriteEnvReportsTheSystemError) {
  tr_test::TempDir dir;
  // A regular file stands where a folder is needed, so the write must fail, with a message that
  // names the path.
  tr_test::write_file(dir / "blocker", "a file, not a folder");
  std::string msg = message_of([&] { config::write_env(dir / "blocker" / ".env", {{"A", "1"}}); });
  EXPECT_NE(msg.find("blocker"), std::string::npos) << msg;
  EXPECT_NE(msg, "(no error)");
}

TEST(MemorySettings, UpdateEnvFileOnlyTakesTeamKeys) {
  tr_test::TempDir dir;
  fs::path file = dir / ".env";
  tr_test::write_file(file, "# mine\nTR_TEAM_ID=a\n");
  // One key that isn't a team setting refuses the whole update, so `TR_TEAM_ID` keeps `a`.
  EXPECT_EQ(message_of([&] {
              config::update_env_file(file, {{"TR_TEAM_ID", "b"}, {"TR_MEMORY_STACK", "x"}});
            }),
            "`TR_MEMORY_STACK` is not a team setting");
  EXPECT_EQ(tr_test::read_file(file), "# mine\nTR_TEAM_ID=a\n");
  config::update_env_file(file, {{"TR_TEAM_ID", "b"}, {"EMBEDDER_API_KEY", "k"}});
  EXPECT_EQ(tr_test::read_file(file), "# mine\nTR_TEAM_ID=b\nEMBEDDER_API_KEY=k\n");
  // Without any updates the file is still created.
  config::update_env_file(dir / "new.env", {});
  EXPECT_TRUE(fs::exists(dir / "new.env"));
}

TEST(MemorySettings, SaveSetting) {
  tr_test::TempDir dir;
  fs::path file = dir / ".env";
  // Saving takes a value only as it is listed, so capitals and blanks matter. Reading is more
  // lenient, and ` SKIP ` is accepted there.
  EXPECT_EQ(message_of([&] { config::save_setting(file, "summary_model", "Sonnet"); }),
            "`Sonnet` is not a value for summary_model (haiku, sonnet, opus)");
  EXPECT_EQ(message_of([&] { config::save_setting(file, "research_reuse", " skip"); }),
            "` skip` is not a value for research_reuse (auto, skip, offer, off)");
  EXPECT_EQ(message_of([&] { config::save_setting(file, "colour", "red"); }), "unknown memory setting `colour`");
  // None of the refused calls may have created the file.
  EXPECT_FALSE(fs::exists(file));
  // The setting's name is translated to its variable name, and the second call adds to what the
  // first wrote.
  config::save_setting(file, "summary_model", "sonnet");
  config::save_setting(file, "research_reuse", "offer");
  EXPECT_EQ(tr_test::read_file(file), "TR_SUMMARY_MODEL=sonnet\nTR_RESEARCH_REUSE=offer\n");
}

TEST(MemorySettings, TeamSettingsHideSecrets) {
  tr_test::TempDir dir;
  auto missing = config::team_settings(dir / "none.env");
  // The report has the same twelve keys whether the file exists or not. Adding a team setting
  // changes this number.
  ASSERT_EQ(missing.size(), 12u);
  EXPECT_EQ(missing["TR_TEAM_ID"], "");
  EXPECT_EQ(missing["LLM_API_KEY"], tr_core::json::Value({{"set", false}}));

  fs::path file = dir / ".env";
  tr_test::write_file(file, "TR_TEAM_ID=blue\nLLM_API_KEY=sk-verysecret\nTR_MEMORY_TOKEN=   \nOTHER=x\n");
  // A secret is reported only as set or not set, and a value of blanks counts as not set. Keys
  // outside the list, such as `OTHER`, are left out.
  auto report = config::team_settings(file);
  // Searching the written report as a whole catches the secret under any key, not just its own.
  std::string text = tr_core::json::write(report);
  EXPECT_EQ(text.find("sk-verysecret"), std::string::npos);
  EXPECT_EQ(report["LLM_API_KEY"], tr_core::json::Value({{"set", true}}));
  EXPECT_EQ(report["TR_MEMORY_TOKEN"], tr_core::json::Value({{"set", false}}));
  EXPECT_EQ(report["TR_TEAM_ID"], "blue");
  EXPECT_FALSE(report.contains("OTHER"));
  EXPECT_EQ(text.substr(0, 24), "{\"EMBEDDER_API_KEY\":{\"se");  // keys in byte order
}

TEST(MemorySettings, Template) {
  std::string_view t = config::ENV_TEMPLATE;
  // Adding or removing a line of the template means changing this count.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 66);
  EXPECT_TRUE(t.ends_with("TR_MEMORY_SNAPSHOT_DAYS=7\n"));
  // The template must be readable by the same parser and give usable settings as it stands. Its
  // sample names pass through id cleaning unchanged, and it must not supply an API key.
  Config c = Config::from_vars("h", "h/.env", config::parse_env(t));
  EXPECT_EQ(c.team_id, "your-team");
  EXPECT_EQ(c.user_id, "your-name");
  EXPECT_EQ(c.stack, "emberglade-memory");
  EXPECT_EQ(c.graph_url, "http://127.0.0.1:8000/mcp");
  EXPECT_FALSE(c.llm.api_key);
}

}  // namespace

namespace {

// Writers running at once keep every update and never leave a mixed file.
TEST(MemorySettings, ConcurrentWritersKeepEveryUpdate) {
  tr_test::TempDir dir;
  fs::path file = dir / ".env";
  tr_test::write_file(file, "# shared\n");
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i)
        config::write_env(file, {{fmt::format("KEY_{}_{}", w, i), std::string(200 + 10 * w, 'a' + w)}});
    });
  for (auto& t : writers) t.join();
  Vars v = config::parse_env(tr_test::read_file(file));
  // Counted before the lookups below, because `[]` adds a key that is missing and would hide the
  // loss.
  EXPECT_EQ(v.size(), 6u * 15u);
  for (int w = 0; w < 6; ++w)
    for (int i = 0; i < 15; ++i) EXPECT_EQ(v[fmt::format("KEY_{}_{}", w, i)], std::string(200 + 10 * w, 'a' + w));
  // The line that was there before the writers started must still come first.
  EXPECT_TRUE(tr_test::read_file(file).starts_with("# shared\n"));
}

}  // namespace
