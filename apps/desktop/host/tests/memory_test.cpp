// The memory page's commands: settings, the agent feature switches, and what
// they leave in the memory settings file.
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "memory/memory.hpp"
#include "tr_core/base/error.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_test.hpp"

namespace {
namespace memory_test {

namespace fs = std::filesystem;
namespace memory = tr_desktop_lib::memory;
using Json = tr_core::json::Value;
using tr_test::EnvGuard;

// The unknown-feature error prints the names in this order and with these separators, so renaming,
// adding or moving a feature means changing this text too. Its ten names agree with the ten
// records counted in RecordsListTheirMembersInKeyOrder.
constexpr const char* kAllFeatures =
    "recall, prompt_recall, writeback, memory_graph, memory_tools, library, goals, web_tests, save_tokens, auto_share";

// Gives a case its own home folder, with no settings file yet, and clears the variables that could
// outrank that file. The order of the members matters: home is built from dir, so dir has to be
// declared first.
class MemoryTest : public testing::Test {
 protected:
  tr_test::TempDir dir;
  tr_core::Home home = tr_core::Home::at(dir.path());
  // The environment wins over the file; each case sets only what it is about.
  std::vector<std::unique_ptr<EnvGuard>> env = [] {
    // The vector holds pointers, so growing or returning it moves the pointers and leaves the
    // guards where they were built.
    std::vector<std::unique_ptr<EnvGuard>> out;
    out.push_back(std::make_unique<EnvGuard>("TR_SUMMARY_MODEL", std::nullopt));
    out.push_back(std::make_unique<EnvGuard>("TR_RESEARCH_REUSE", std::nullopt));
    // Walking the feature list covers a newly added switch without a change here.
    for (tr_memory::features::Feature f : tr_memory::features::Feature::all)
      out.push_back(std::make_unique<EnvGuard>(f.key(), std::nullopt));
    return out;
  }();

  // A file that does not exist gives no value, which differs from an empty file; cases use this to
  // show that nothing was created.
  std::optional<std::string> settings_file() {
    if (!fs::exists(home.memory_env)) return std::nullopt;
    return tr_test::read_file(home.memory_env);
  }
  // A fresh home may lack the folder of the settings file, and writing into a missing folder would
  // fail.
  void save_file(std::string_view text) {
    fs::create_directories(home.memory_env.parent_path());
    tr_test::write_file(home.memory_env, text);
  }
};

// Turns a thrown tr_core::Error into its full chain text so that cases can compare it. Another
// exception type is not caught here and fails the test by itself. The fixed answer for a body that
// returns keeps success apart from an error with an empty text.
std::string failure(const std::function<Json()>& body) {
  try {
    body();
  } catch (const tr_core::Error& e) {
    return e.chain();
  }
  return "no failure";
}

// Finds a record by its name rather than its position; a name that is not listed gives null.
Json feature(const Json& record, std::string_view name) {
  for (const auto& f : record["features"])
    if (f["name"] == name) return f;
  return nullptr;
}

TEST_F(MemoryTest, SettingsShowTheFileTheEnvironmentAndTheDefaults) {
  // Expected results for one setting as file and environment vary. With sonnet in the file and
  // opus in the environment the value is opus and overridden is true; with only blanks in the file
  // the default haiku shows, and overridden stays false because no variable is set.
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> env;  // TR_SUMMARY_MODEL
    std::string value;
    bool overridden;
  } cases[] = {
      {std::nullopt, std::nullopt, "haiku", false},
      {"TR_SUMMARY_MODEL=sonnet\n", std::nullopt, "sonnet", false},
      {"TR_SUMMARY_MODEL=  \n", std::nullopt, "haiku", false},
      {"TR_SUMMARY_MODEL=sonnet\n", "opus", "opus", true},
      // Set but empty still counts as set; the blank value falls back.
      {"TR_SUMMARY_MODEL=sonnet\n", "", "haiku", true},
  };
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, so this also works on the first round.
    // Without it a case with no file would read the one before it.
    fs::remove(home.memory_env);
    if (c.file) save_file(*c.file);
    // Lives until the end of the round, on top of the fixture's guard for the same variable, so
    // the next case starts from the cleared state.
    EnvGuard model("TR_SUMMARY_MODEL", c.env);
    Json s = memory::settings_now(tr_test::in_process_environment(home));
    EXPECT_EQ(s["summary_model"]["value"], c.value) << c.file.value_or("-") << " " << c.env.value_or("-");
    EXPECT_EQ(s["summary_model"]["overridden"], c.overridden) << c.file.value_or("-") << " " << c.env.value_or("-");
  }
}

TEST_F(MemoryTest, RecordsListTheirMembersInKeyOrder) {
  save_file("TR_RESEARCH_REUSE=offer\n");
  EnvGuard reuse("TR_RESEARCH_REUSE", "skip");
  // Compares the dumped text because comparing values would not show the order of the members. The
  // file says offer and the environment says skip, so the record must show skip with overridden
  // true, while summary_model stays at its default.
  EXPECT_EQ(memory::settings_now(tr_test::in_process_environment(home)).dump(),
            R"({"research_reuse":{"env":"TR_RESEARCH_REUSE","overridden":true,"value":"skip",)"
            R"("values":["auto","skip","offer","off"]},)"
            R"("summary_model":{"env":"TR_SUMMARY_MODEL","overridden":false,"value":"haiku",)"
            R"("values":["haiku","sonnet","opus"]}})");
  Json f = memory::features_json(tr_test::in_process_environment(home));
  ASSERT_EQ(f["features"].size(), 10u);
  // No switch is set in the file or the environment, so the record has to match that of a
  // default-built Features.
  EXPECT_EQ(f["features"][3].dump(), tr_memory::features::Features().to_json()[3].dump());
  EXPECT_EQ(f["features"][1].begin().key(), "description");
}

TEST_F(MemoryTest, BadSettingsFailAndLeaveTheFileAsItWas) {
  // Values are matched with their case: `Opus` is refused although opus is accepted. In the
  // `reuse` row the value auto would be fine for research_reuse, so the error can only come from
  // the name.
  struct Case {
    std::optional<std::string> file;
    std::string name, value, error;
  } cases[] = {
      {std::nullopt, "summary_model", "Opus", "`Opus` is not a value for summary_model (haiku, sonnet, opus)"},
      {"TR_SUMMARY_MODEL=sonnet\n# kept\n", "summary_model", "Opus",
       "`Opus` is not a value for summary_model (haiku, sonnet, opus)"},
      {"TR_SUMMARY_MODEL=sonnet\n", "reuse", "auto", "unknown memory setting `reuse`"},
      {"TR_SUMMARY_MODEL=sonnet\n", "", "", "unknown memory setting ``"},
      {"TR_SUMMARY_MODEL=sonnet\n", "research_reuse", "Auto",
       "`Auto` is not a value for research_reuse (auto, skip, offer, off)"},
  };
  for (const auto& c : cases) {
    fs::remove(home.memory_env);
    if (c.file) save_file(*c.file);
    EXPECT_EQ(failure([&] { return memory::memory_save(tr_test::in_process_environment(home), c.name, c.value); }),
              c.error)
        << c.name;
    // Compares presence as well as text: the first case shows that a refused save does not create
    // the file, the second that a comment line survives.
    EXPECT_EQ(settings_file(), c.file) << c.name;
  }
}

TEST_F(MemoryTest, ASavedSettingShowsInTheAnswerUnlessTheEnvironmentHoldsIt) {
  save_file("# mine\nTR_SUMMARY_MODEL=haiku\n");
  Json s = memory::memory_save(tr_test::in_process_environment(home), "summary_model", "opus");
  EXPECT_EQ(s["summary_model"]["value"], "opus");
  // The save replaces the value on its own line and keeps the comment above it.
  EXPECT_EQ(settings_file(), "# mine\nTR_SUMMARY_MODEL=opus\n");
  EXPECT_EQ(
      memory::memory_save(tr_test::in_process_environment(home), "research_reuse", "off")["research_reuse"]["value"],
      "off");

  // From here the environment holds sonnet. Saving haiku still changes the file, but the answer
  // goes on showing sonnet and marks it as overridden.
  EnvGuard model("TR_SUMMARY_MODEL", "sonnet");
  s = memory::memory_save(tr_test::in_process_environment(home), "summary_model", "haiku");
  EXPECT_EQ(s["summary_model"]["value"], "sonnet");
  EXPECT_EQ(s["summary_model"]["overridden"], true);
  // Looks for the one line instead of comparing the whole file, because research_reuse was saved
  // to it as well.
  EXPECT_NE(settings_file()->find("TR_SUMMARY_MODEL=haiku\n"), std::string::npos);
}

TEST_F(MemoryTest, FeatureSwitchesParseLooselySaveAndReportTheEnvironment) {
  // The names show what the parser accepts: capitals, a hyphen for the underscore, and blanks
  // around the name. `Prompt-Recall` is reported as prompt_recall and saved under
  // TR_AGENT_PROMPT_RECALL.
  struct Case {
    std::string name;
    bool on;
    std::optional<std::string> env_value;  // of the switch's own key
    std::string switch_name, saved_line;
    bool shown_on;
  } cases[] = {
      {"Prompt-Recall", false, std::nullopt, "prompt_recall", "TR_AGENT_PROMPT_RECALL=off", false},
      {" memory_graph ", true, std::nullopt, "memory_graph", "TR_AGENT_MEMORY_GRAPH=on", true},
      // The environment wins: the file changes, the answer does not.
      {"recall", true, "off", "recall", "TR_AGENT_RECALL=on", false},
  };
  for (const auto& c : cases) {
    fs::remove(home.memory_env);
    std::string key = "TR_AGENT_" + c.switch_name;
    // Builds the variable's name, for example TR_AGENT_prompt_recall to TR_AGENT_PROMPT_RECALL.
    // The inner cast is needed because toupper is undefined for negative char values.
    for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EnvGuard own(key, c.env_value);
    Json f = memory::agent_set_feature(tr_test::in_process_environment(home), c.name, c.on);
    EXPECT_EQ(feature(f, c.switch_name)["on"], c.shown_on) << c.name;
    // The answer lists the variables that hold a switch. Only the recall case sets one, so it
    // expects TR_AGENT_RECALL and the others an empty list.
    EXPECT_EQ(f["overridden"], c.env_value ? Json::array({key}) : Json::array()) << c.name;
    // A new settings file starts from its template.
    std::string text = settings_file().value_or("");
    // The leading line break ties the match to the start of a line, so the same words inside a
    // commented line of the template do not count.
    EXPECT_NE(text.find("\n" + c.saved_line + "\n"), std::string::npos) << text;
    // A fresh read must give the same answer as the save did, including the switch that the
    // environment holds.
    EXPECT_EQ(memory::features_json(tr_test::in_process_environment(home)), f) << c.name;
  }
}

TEST_F(MemoryTest, UnknownFeatureFailsBeforeAnythingIsWritten) {
  // The name comes back in lower case, which shows that it is normalized before it is looked up.
  EXPECT_EQ(
      failure([&] { return memory::agent_set_feature(tr_test::in_process_environment(home), "Recollect", true); }),
      std::string("unknown agent feature `recollect` (one of: ") + kAllFeatures + ")");
  // Not even the template was written, so the name is checked before the file is created.
  EXPECT_EQ(settings_file(), std::nullopt);
}

TEST_F(MemoryTest, PhoneCallsReachTheSameCommands) {
  save_file("TR_SUMMARY_MODEL=sonnet\n");
  // The call must give the very answer of the direct function, not just a similar one.
  EXPECT_EQ(memory::handle_call(tr_test::in_process_environment(home), "memory_settings", Json::object()),
            memory::settings_now(tr_test::in_process_environment(home)));
  EXPECT_EQ(memory::handle_call(tr_test::in_process_environment(home), "memory_set",
                                Json{{"name", "summary_model"}, {"value", "opus"}})["summary_model"]["value"],
            "opus");
  // Bad arguments do not get an error of their own: they become empty text and run into the
  // ordinary checks. A number as the name therefore reads as an unknown setting with an empty
  // name.
  struct Case {
    std::string operation;
    Json args;
    std::string error;
  } cases[] = {
      // Missing or non-text members count as empty.
      {"memory_set", Json::object(), "unknown memory setting ``"},
      {"memory_set", Json{{"name", 3}, {"value", "opus"}}, "unknown memory setting ``"},
      {"memory_set", Json{{"name", "summary_model"}, {"value", nullptr}},
       "`` is not a value for summary_model (haiku, sonnet, opus)"},
      {"forget", Json::object(), "`forget` is not a learning-memory call"},
      {"Usage", Json::object(), "`Usage` is not a learning-memory call"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { return memory::handle_call(tr_test::in_process_environment(home), c.operation, c.args); }),
              c.error)
        << c.operation;
  // The opus saved at the start is still there and nothing was added, so none of the failing calls
  // touched the file.
  EXPECT_EQ(settings_file(), "TR_SUMMARY_MODEL=opus\n");
}

TEST_F(MemoryTest, UsageWithoutAHomeFolderFails) {
  // Checks the premise first; with a user folder known, the failure below would not be the one
  // expected.
  ASSERT_TRUE(home.user.claude.empty());  // the fixture's home knows no user folders
  EXPECT_EQ(failure([&] { return memory::usage_now(tr_test::in_process_environment(home)); }), "no home folder");
}

TEST_F(MemoryTest, KnowledgeOfANewLedgerCountsNothing) {
  Json k = memory::knowledge_now(tr_test::in_process_environment(home));
  EXPECT_EQ(k["totals"]["learnings"], 0) << k.dump();
  // Asking for the totals creates the ledger when there is none.
  EXPECT_TRUE(fs::exists(home.memory_dir / "ledger.db"));
}

TEST_F(MemoryTest, KnowledgeFailsWhenTheLedgerCannotBeOpened) {
  // Puts a folder, with another inside it, where the database file belongs, so it cannot be opened
  // as a file.
  fs::create_directories(home.memory_dir / "ledger.db" / "in-the-way");
  std::string error = failure([&] { return memory::knowledge_now(tr_test::in_process_environment(home)); });
  // The wording is left open on purpose of the check: it only requires an error, and one with some
  // text.
  EXPECT_NE(error, "no failure");
  EXPECT_NE(error, "");
}

TEST_F(MemoryTest, RecallIsSilentWhenSwitchedOff) {
  // Loaded before the switches are written, so the call has to learn of them from the settings
  // file and not from this config.
  tr_memory::config::Config cfg = tr_memory::config::Config::load(home);
  // Off: the ledger is not even opened.
  save_file("TR_AGENT_PROMPT_RECALL=off\nTR_AGENT_MEMORY_GRAPH=off\n");
  EXPECT_EQ(memory::recall_digest_for(tr_test::in_process_environment(home), cfg, dir.path().string(), "fix the build"),
            std::nullopt);
  EXPECT_FALSE(fs::exists(home.memory_dir / "ledger.db"));
}

TEST_F(MemoryTest, TheEndHookStartsTheWorkerEvenWhenNothingIsQueued) {
  // A stand-in tool that notes how it was started.
  fs::path tool = dir.path() / "fake-tr";
  fs::path marker = dir.path() / "started";
  // The script writes to a second name and then renames it, so the marker appears with its full
  // content and the waiting loop cannot read half of it. printf repeats its format for the
  // arguments, which leaves a blank after the last one too.
  tr_test::write_file(tool, "#!/bin/sh\nprintf '%s ' \"$@\" > '" + marker.string() + ".tmp'\nmv '" + marker.string() +
                                ".tmp' '" + marker.string() + "'\n");
  fs::permissions(tool, fs::perms::owner_all);
  save_file("TR_AGENT_MEMORY_GRAPH=off\n");
  tr_memory::config::Config cfg = tr_memory::config::Config::load(home);

  memory::queue_session_end(tr_test::in_process_environment(home), cfg, tr_core::TrCommand::as_given(tool), "",
                            dir.path().string());
  // Waits at most 500 times 20 ms, about 10 s, and stops as soon as the marker appears.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(tr_test::read_file(marker), "memory worker --phase end ");
  // Nothing was queued for an empty session id.
  EXPECT_FALSE(fs::exists(home.memory_dir / "ledger.db"));
}

TEST_F(MemoryTest, AStackThatCannotStartIsLoggedOnce) {
  // A Docker that fails every command, found before any other.
  fs::path bin = dir.path() / "docker-bin";
  fs::create_directories(bin);
  tr_test::write_file(bin / "docker", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin / "docker", fs::perms::owner_all);
  const std::string folder = bin.string();
  // The view points into folder, which therefore has to outlive the call below.
  const std::string_view folders[] = {folder};
  fs::path log = home.memory_dir / "memory.log";
  // A log that does not exist yet reads as empty text, so the loop can search it from the start.
  auto logged = [&] { return fs::exists(log) ? tr_test::read_file(log) : std::string(); };

  save_file("TR_AGENT_MEMORY_GRAPH=on\n");
  memory::ensure_stack(tr_test::in_process_environment(home), folders);
  // Gives the start up to 1500 times 20 ms, about 30 s, to fail and be logged.
  for (int i = 0; i < 1500 && logged().find("stack up: ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string text = logged();
  EXPECT_NE(text.find("stack up: "), std::string::npos) << text;
  // First and last match are the same place, so the line is there once. The check before it is
  // needed: with no match both searches would return npos and be equal as well.
  EXPECT_EQ(text.find("stack up: "), text.rfind("stack up: ")) << text;
}

}  // namespace memory_test
}  // namespace
