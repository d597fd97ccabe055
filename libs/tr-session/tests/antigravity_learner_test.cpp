// The Antigravity learner over a home folder of the test's own, with the test acting before
// each pass; and Antigravity tabs started with a fake `agy` that makes its conversation as the
// real one does.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "manager/manager_state.hpp"
#include "manager_fixture.hpp"
#include "tr_session/agents/antigravity.hpp"
#include "tr_test.hpp"

namespace tr_session {

namespace grade = tr_grade::grade;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Drives run_learner directly over a hand-made Manager::Shared, with no Manager and no real agent.
// Tab t1 starts without an engine session at generation 5, the same id and generation that learn()
// passes on, so a test can make the tab differ from the one the learner was started for.
class AntigravityLearner : public ::testing::Test {
 public:
  AntigravityLearner() {
    // The data folder and the home folder are siblings under the temporary folder, so a test can
    // remove one and leave the other as it is.
    shared->folder = dir / "data";
    shared->path = dir / "data" / "sessions.json";
    add("t1", 5, std::nullopt);
  }

  // The generation stands for one start of the tab. An empty engine_session means there is still
  // an id to learn, while a filled one marks that conversation as this tab's own.
  Session& add(const std::string& id, std::uint64_t generation, std::optional<std::string> engine_session) {
    SessionView v;
    v.id = id;
    v.agent = true;
    v.engine = "antigravity";
    v.engine_session = std::move(engine_session);
    Session s(std::move(v));
    s.generation = generation;
    shared->inner.sessions.push_back(std::move(s));
    return shared->inner.sessions.back();
  }
  Session* tab(const std::string& id) { return shared->inner.find(id); }

  // A conversation in the given data folder, changed `age` ago.
  void conversation(const char* data_folder, const char* id, std::chrono::seconds age = 0s) const {
    const fs::path file = antigravity::brain_transcript(home / ".gemini", data_folder, id);
    tr_test::write_file(file, "{}\n");
    // The time is set after the write, because writing would move it back to now.
    fs::last_write_time(file, fs::file_time_type::clock::now() - age);
  }

  // Runs tab t1's learner, a pass every millisecond, until it ends; `at_round` acts (under
  // the lock) before each pass lists the conversations. Answers the number of passes.
  int learn(const std::function<void(int)>& at_round) {
    // The learner runs on its own thread and uses rounds and at_round by reference, so the wait
    // below has to see it end before these locals go away.
    int rounds = 0;
    set_learner_interval(1ms);
    // The collector is made once, before the learner starts, so each pass compares against the
    // same home and start time.
    run_learner(shared, "t1", 5, [&, collect = antigravity_collector(home, since)] {
      {
        // The lock covers the test's change to the tabs and the inner scope drops it before the
        // conversations are listed. What at_round does is therefore visible to the very same pass.
        std::lock_guard lock(shared->mu);
        at_round(++rounds);
      }
      return collect();
    });
    // The deadline turns a learner that never ends into a failed expectation instead of a hanging
    // test run.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (learner_threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The interval is not tied to one learner, so it has to be put back for whatever runs later in
    // the process.
    set_learner_interval(3000ms);
    EXPECT_EQ(learner_threads(), 0u);
    return rounds;
  }

  // A missing file, a missing tab and a null id all come back as nullopt. A test that must show
  // that nothing was written checks whether the file exists instead.
  std::optional<std::string> saved_id() const {
    if (!fs::exists(shared->path)) return std::nullopt;
    const Json saved = Json::parse(tr_test::read_file(shared->path));
    for (const Json& s : saved["sessions"])
      if (s["id"] == "t1" && s.contains("engine_session") && s["engine_session"].is_string())
        return s["engine_session"].get<std::string>();
    return std::nullopt;
  }

  // Has to stay above home, whose initializer uses it: members are initialized in the order they
  // are declared.
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  std::shared_ptr<Manager::Shared> shared = std::make_shared<Manager::Shared>();
  // Two seconds in the past, so that a conversation changed now, or one second ago as in the
  // claimed-tabs test, still counts as changed after the start.
  std::chrono::system_clock::time_point since = std::chrono::system_clock::now() - 2s;
};

TEST_F(AntigravityLearner, LearnsTheNewConversationOfAnyDataFolderAndSavesIt) {
  conversation("antigravity-cli", "before-start", 1h);
  // Passes one and two see just the hour-old conversation, which lies before the start. The new
  // one is written ahead of the listing of pass three, so that pass finds it and the count is
  // exactly 3.
  const int rounds = learn([&](int round) {
    if (round == 3) conversation("antigravity-ide", "new-one");
  });
  EXPECT_EQ(rounds, 3);
  EXPECT_EQ(tab("t1")->view.engine_session, "new-one");
  EXPECT_EQ(saved_id(), "new-one");
}

TEST_F(AntigravityLearner, SkipsConversationsOtherTabsClaimed) {
  add("t2", 9, "claimed");
  // The claimed conversation is the newer of the two, so picking by time alone would give t1 the
  // conversation of t2.
  conversation("antigravity-cli", "claimed");
  conversation("antigravity", "mine", 1s);
  learn([](int) {});
  EXPECT_EQ(tab("t1")->view.engine_session, "mine");
}

TEST_F(AntigravityLearner, EndsWithoutWritingWhenTheTabChanges) {
  struct Case {
    const char* name;
    std::function<void(AntigravityLearner&)> change;
    bool before_start;  // the conversation that shows up at the second round was changed before the tab started
    int rounds;
  };
  // In the last three cases the late conversation is recent enough to be learned, so the change to
  // the tab is what stops the learner, in the pass where it happens. In the first case the tab
  // stays as it was and the learner gives up after 30 passes.
  const std::vector<Case> cases = {
      {"only a conversation from before the start", [](AntigravityLearner&) {}, true, 30},
      {"the tab closed", [](AntigravityLearner& t) { t.shared->inner.sessions.clear(); }, false, 2},
      {"the tab restarted", [](AntigravityLearner& t) { t.tab("t1")->generation = 6; }, false, 2},
      {"the id was learned elsewhere", [](AntigravityLearner& t) { t.tab("t1")->view.engine_session = "other"; }, false,
       2},
  };
  for (const auto& c : cases) {
    // The cases alter or clear the tabs, so each one starts again with a fresh t1 and no data
    // folder.
    shared->inner.sessions.clear();
    add("t1", 5, std::nullopt);
    fs::remove_all(shared->folder);
    const int rounds = learn([&](int round) {
      if (round == 2) {
        c.change(*this);
        // A second before the start, however long the machine took to get here.
        const auto age = c.before_start
                             ? std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now() - since) + 1s
                             : 0s;
        // If 2.3 seconds have gone by since the start time, ceil gives 3 and the age becomes 4
        // seconds, which puts the file 1.7 seconds before the start. Rounding down could leave
        // less than the full second of distance.
        conversation("antigravity-cli", "late", age);
      }
    });
    EXPECT_EQ(rounds, c.rounds) << c.name;
    EXPECT_FALSE(fs::exists(shared->path)) << c.name;
    // Without this the conversation of one case would already be there at the first pass of the
    // next and change its count.
    fs::remove_all(home);
  }
}

TEST_F(AntigravityLearner, ShuttingDownEndsItBeforeItLooks) {
  conversation("antigravity-cli", "c1");
  shared->terminal_watch->stop();
  // A conversation that could be learned is present, so zero passes shows that the stopped watch
  // is noticed before the collector is first called.
  EXPECT_EQ(learn([](int) {}), 0);
  EXPECT_EQ(tab("t1")->view.engine_session, std::nullopt);
}

// ---- tabs started with a fake agy ----

class AntigravityTabs : public session_test::ManagerTest {
 protected:
  AntigravityTabs() {
    set_learner_interval(10ms);
    // Records its arguments, makes a conversation unless it resumes one, then waits.
    session_test::write_script(
        bin() / "agy",
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$TR_TEST_RECORD/agy.args\"\n"
        "case \" $* \" in *' --conversation '*) ;; *)\n"
        "  mkdir -p \"$HOME/.gemini/antigravity-cli/brain/conv-$$/.system_generated/logs\"\n"
        "  echo '{}' > \"$HOME/.gemini/antigravity-cli/brain/conv-$$/.system_generated/logs/transcript.jsonl\" ;;\n"
        "esac\n"
        "echo running\nwhile IFS= read -r line; do :; done\n");
  }
  ~AntigravityTabs() override {
    stop();
    set_learner_interval(3000ms);
  }

  // Settings and agent are in place before a test creates a tab, since the command line and the
  // plugin are made from them.
  Manager& open_terminal(grade::Mode permissions) {
    Manager& m = open();
    Settings s = m.settings();
    s.mode = Mode::terminal;
    s.permissions = permissions;
    // By its path: the login PATH is worked out once per process.
    const std::string agy = (bin() / "agy").string();
    // The list with acp and the list with the program alone are separate commands. Tabs in
    // terminal mode use the second, which is why no acp shows up among the recorded arguments.
    s.engines = {engines::Engine{"antigravity", "Antigravity", {agy, "acp"}, {agy}, std::nullopt}};
    m.set_settings(s);
    AgentLaunch agent;
    agent.note = "Use the memory.";
    agent.servers = {{"tallowreach", (bin() / "tallowreach").string(), {"tr", "mcp"}}};
    m.set_agent(agent);
    return m;
  }
  // The condition runs many times and once more after the deadline, so that a long sleep cannot
  // hide a late success. It must therefore be free of side effects.
  bool wait_until(const std::function<bool()>& pred) const {
    const auto deadline = std::chrono::steady_clock::now() + session_test::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  // The script ends each argument with a line feed, so a last piece without one is still being
  // written and is left out. With no arguments the file exists but is empty, and so is the answer.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::string text = tr_test::read_file(records() / "agy.args");
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }
};

TEST_F(AntigravityTabs, AFirstStartInstallsThePluginAndLearnsItsConversation) {
  Manager& m = open_terminal(grade::Mode::yolo);
  const SessionView v = m.create_engine(std::string("~/work"), "antigravity");
  ASSERT_TRUE(wait_until([&] { return m.view(v.id)->engine_session.has_value(); }));
  // The script records its arguments before it makes the conversation, so once the id is learned
  // the record is complete.
  EXPECT_EQ(args(), (std::vector<std::string>{"--dangerously-skip-permissions", "--agent", "tallowreach"}));
  const std::string learned = *m.view(v.id)->engine_session;
  // The rest of the id is the process number of the script's shell, which the test cannot know
  // beforehand.
  EXPECT_TRUE(learned.starts_with("conv-")) << learned;

  const fs::path plugin = home() / ".gemini" / "config" / "plugins" / "tallowreach";
  const std::string md = tr_test::read_file(plugin / "agents" / "tallowreach.md");
  EXPECT_TRUE(md.ends_with("\n---\n\nUse the memory.\n")) << md;
  const Json hooks = Json::parse(tr_test::read_file(plugin / "hooks.json"));
  EXPECT_EQ(hooks["tallowreach"]["Stop"][0]["command"],
            "'" + (bin() / "tallowreach").string() + "' tr memory hook stop --antigravity");
  const Json mcp = Json::parse(tr_test::read_file(home() / ".gemini" / "config" / "mcp_config.json"));
  EXPECT_EQ(mcp["mcpServers"]["tallowreach"]["args"], (Json{"tr", "mcp"}));

  // A restart resumes it and starts no learner that could replace it.
  fs::remove(records() / "agy.args");
  m.launch(v.id);
  // The shell creates the file before it writes the first argument, so existence alone could show
  // a partial list. Five complete lines mean all of them have arrived.
  ASSERT_TRUE(wait_until([&] { return fs::exists(records() / "agy.args") && args().size() == 5; }));
  EXPECT_EQ(args(), (std::vector<std::string>{"--dangerously-skip-permissions", "--agent", "tallowreach",
                                              "--conversation", learned}));
  EXPECT_EQ(m.view(v.id)->engine_session, learned);
}

TEST_F(AntigravityTabs, AnUnwritablePluginFolderStartsWithoutTheAgentOption) {
  // A regular file sits where the configuration folder should be, so the plugin's folders cannot
  // be made below it. The tab must start all the same.
  tr_test::write_file(home() / ".gemini" / "config", "not a folder");
  Manager& m = open_terminal(grade::Mode::shadow);
  const SessionView v = m.create_engine(std::string("~/work"), "antigravity");
  ASSERT_TRUE(wait_until([&] { return fs::exists(records() / "agy.args"); }))
      << session_test::EventLog::output(log_->all(), v.id);
  // Waiting for the conversation also makes sure the script is past recording its arguments, so
  // the empty list below is final and not just early.
  ASSERT_TRUE(wait_until([&] { return m.view(v.id)->engine_session.has_value(); }));
  EXPECT_TRUE(args().empty());
  EXPECT_EQ(tr_test::read_file(home() / ".gemini" / "config"), "not a folder");
}

}  // namespace
}  // namespace tr_session
