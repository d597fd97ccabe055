// Kiro's chat in terminal tabs, against a fake `kiro-cli` that keeps its sessions where Kiro
// does: the command line and profile of a start, and the learner of the new session.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/time.hpp"
#include "tr_session/agents/kiro.hpp"
#include "tr_session/agents/trust.hpp"
#include "tr_test.hpp"

namespace tr_session {

namespace grade = tr_grade::grade;

namespace {

using namespace std::chrono_literals;
using session_test::kDeadline;
using session_test::ManagerTest;
namespace fs = std::filesystem;
using Json = nlohmann::json;

const fs::path kFakeKiro = (tr_test::source_dir() / "libs/tr-session/tests/fakes") / "fake_kiro.py";

// Each test gets its own fake program, records and gate file. While the gate file is absent, a
// listing notes itself in its log and then waits, which lets a test act in the middle of a
// learner's pass. The guards are members of this class, so they are set after the base has made
// dir_ and before the constructor's body runs.
class KiroTabs : public ManagerTest {
 protected:
  KiroTabs()
      : gate_env_("FAKE_KIRO_GATE", (dir_ / "gate").string()),
        show_env_("FAKE_KIRO_SHOW_AFTER", std::nullopt),
        save_env_("FAKE_KIRO_SAVE_ON_PROMPT", std::nullopt) {
    // "$@" hands on each argument unsplit, and exec puts the Python process in the shell's place,
    // so the manager's child is the fake itself.
    session_test::write_script(bin() / "kiro-cli", "exec python3 " + kFakeKiro.string() + " \"$@\"\n");
    trust::Folders::open(data(), user()).trust(work());
    set_learner_interval(10ms);
  }
  // The order matters: a learner may be held in a listing by the gate, so the gate opens before
  // the manager stops. The interval is set through a free function and outlasts the fixture, so it
  // goes back to 3000 ms for the tests that follow.
  ~KiroTabs() override {
    open_gate();
    stop();
    set_learner_interval(3000ms);
  }

  // The manager with Kiro's row naming the fake by its path (the login PATH is worked out once
  // per process, before this test's folders existed).
  Manager& open_kiro() {
    Manager& m = open();
    Settings s = m.settings();
    s.engines = {engines::Engine{"kiro", "Kiro", {"kiro-cli", "acp"}, {(bin() / "kiro-cli").string(), "chat"}, {}}};
    m.set_settings(s);
    return m;
  }

  void open_gate() const { tr_test::write_file(dir_ / "gate", ""); }

  // Looks every 5 ms until kDeadline. The last call after the loop counts a condition that came
  // true during the final sleep.
  static bool wait_until(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  // A log that doesn't exist yet reads as no lines, so counts start at 0 and can be polled before
  // the fake has run.
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    const fs::path file = records() / name;
    if (!fs::exists(file)) return out;
    std::istringstream in(tr_test::read_file(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // "<session id> <arguments after chat>" of each start of the fake.
  std::vector<std::string> starts() const { return lines("kiro-chat.log"); }
  std::size_t listings() const { return lines("kiro-list.log").size(); }
  // Cuts at the first space: "abc --resume-id abc" gives "abc". at() throws when there was no such
  // start.
  std::string session_of_start(std::size_t n) const { return starts().at(n).substr(0, starts().at(n).find(' ')); }

  // Returns only once the fake has printed its greeting. Tests read starts() right after this
  // without polling, so the fake has to log its start before it prints.
  SessionView start_kiro() {
    const SessionView v = manager_->create_engine(std::string("~/work"), "kiro");
    EXPECT_TRUE(log_->wait_output(v.id, "kiro ready"));
    return v;
  }
  // The fake's folder of a session: <sessions>/<working folder with "/" as "_">/<id>.
  fs::path session_folder(const std::string& session) const {
    // The canonical path has its symbolic links resolved, as the working folder of a running
    // process has. "/tmp/t/work" becomes "_tmp_t_work".
    std::string group = fs::canonical(work()).string();
    for (char& c : group)
      if (c == '/') c = '_';
    return home() / ".kiro" / "sessions" / group / session;
  }
  std::string messages(const std::string& session) const {
    const fs::path file = session_folder(session) / "messages.jsonl";
    return fs::exists(file) ? tr_test::read_file(file) : std::string();
  }
  std::optional<std::string> learned(const std::string& id) const { return manager_->view(id)->engine_session; }
  // The count is not tied to a tab: this waits until no learner is left at all. Tests call it
  // before checking the number of listings, since a running learner could still add one.
  bool learners_done() const {
    return wait_until([] { return learner_threads() == 0; });
  }

  tr_test::EnvGuard gate_env_;
  tr_test::EnvGuard show_env_;
  tr_test::EnvGuard save_env_;
};

TEST_F(KiroTabs, LearnsTheNewSessionOnceKiroListsItAndResumesItNextTime) {
  const tr_test::EnvGuard show("FAKE_KIRO_SHOW_AFTER", "3");
  Manager& m = open_kiro();
  const SessionView v = start_kiro();
  ASSERT_EQ(starts().size(), 1u);
  const std::string session = session_of_start(0);
  // A new session starts without further arguments, so nothing follows the space after the id.
  EXPECT_EQ(starts()[0], session + " ");
  open_gate();

  ASSERT_TRUE(wait_until([&] { return learned(v.id).has_value(); }));
  EXPECT_EQ(learned(v.id), session);
  ASSERT_TRUE(learners_done());
  // Two listings without it, the third with it, and no pass after.
  EXPECT_EQ(listings(), 3u);
  EXPECT_NE(tr_test::read_file(data() / "sessions.json").find(session), std::string::npos);

  m.launch(v.id);
  // The tab already has its session, so the second launch resumes it and needs no learner.
  EXPECT_EQ(learner_threads(), 0u);
  ASSERT_TRUE(wait_until([&] { return starts().size() == 2; }));
  EXPECT_EQ(starts()[1], session + " --resume-id " + session);
}

TEST_F(KiroTabs, ASessionAnotherTabClaimedIsPassedOver) {
  Manager& m = open_kiro();
  open_gate();
  const SessionView first = start_kiro();
  ASSERT_TRUE(wait_until([&] { return learned(first.id).has_value(); }));
  ASSERT_TRUE(learners_done());
  const std::string claimed = session_of_start(0);

  // Closing the gate again holds the second tab's learner in its first listing. The count is taken
  // before the start, so a listing above it must belong to that learner.
  fs::remove(dir_ / "gate");
  const std::size_t before = listings();
  const SessionView second = start_kiro();
  ASSERT_TRUE(wait_until([&] { return listings() > before; }));
  // The first tab's session changes last: it is the newest one the listing shows.
  m.write(first.id, "more work\n");
  ASSERT_TRUE(wait_until([&] { return messages(claimed).find("more work") != std::string::npos; }));
  open_gate();
  ASSERT_TRUE(wait_until([&] { return learned(second.id).has_value(); }));
  // A learner that took the newest session without regard to claims would have chosen the first
  // tab's here.
  EXPECT_EQ(learned(second.id), session_of_start(1));
  EXPECT_EQ(learned(first.id), claimed);
}

TEST_F(KiroTabs, GivesUpAfterThirtyPassesAndTheNextStartLearnsAgain) {
  // 1000 lies far beyond the 30 passes a learner makes, so the session never shows up in a
  // listing.
  const tr_test::EnvGuard show("FAKE_KIRO_SHOW_AFTER", "1000");
  Manager& m = open_kiro();
  open_gate();
  const SessionView v = start_kiro();
  ASSERT_TRUE(learners_done());
  EXPECT_EQ(listings(), 30u);
  EXPECT_EQ(learned(v.id), std::nullopt);

  m.launch(v.id);
  // With nothing learned, the launch starts afresh with a new learner, and the command line below
  // carries no resume option. The search for "--resume" would also find "--resume-id".
  EXPECT_EQ(learner_threads(), 1u);
  ASSERT_TRUE(wait_until([&] { return starts().size() == 2; }));
  EXPECT_EQ(starts()[1].find("--resume"), std::string::npos) << starts()[1];
}

TEST_F(KiroTabs, ALearnerOfAClosedTabEndsWithoutWriting) {
  open_kiro();
  const SessionView v = start_kiro();
  // The learner is now inside its first listing, held by the gate. Closing the tab at this point
  // means the answer arrives for a tab that is gone: the count stays at 1 and the session id never
  // reaches sessions.json.
  ASSERT_TRUE(wait_until([&] { return listings() == 1; }));
  manager_->close(v.id);
  open_gate();
  ASSERT_TRUE(learners_done());
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(tr_test::read_file(data() / "sessions.json").find(session_of_start(0)), std::string::npos);
}

TEST_F(KiroTabs, ALearnerOfAnEarlierRunEndsWithoutWriting) {
  const tr_test::EnvGuard save("FAKE_KIRO_SAVE_ON_PROMPT", "1");
  Manager& m = open_kiro();
  const SessionView v = start_kiro();
  const tr_core::time::Time after_start =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(wait_until([&] { return listings() == 1; }));
  // A session that only the first run's learner may take: changed after its start moment,
  // before the restarted run's.
  const fs::path folder = home() / ".kiro" / "sessions" / "g" / "earlier";
  fs::create_directories(folder);
  tr_test::write_file(folder / "session.json", Json{{"cwd", fs::canonical(work()).string()},
                                                    {"lastModifiedAt", tr_core::time::format_record(after_start - 2s)}}
                                                   .dump());
  // The first run's listing is still waiting at the gate while the tab is started again. Its
  // answer then comes under the same tab id but for a run that is over, so the tab's id alone
  // can't tell the learner to stop.
  m.launch(v.id);
  ASSERT_TRUE(log_->wait_output(v.id, "kiro ready"));
  open_gate();
  ASSERT_TRUE(learners_done());
  EXPECT_EQ(learned(v.id), std::nullopt);
  EXPECT_EQ(tr_test::read_file(data() / "sessions.json").find("earlier"), std::string::npos);
}

TEST_F(KiroTabs, TheBriefingGoesInTheProfileAndTheYoloModeTrustsTools) {
  struct Case {
    const char* name;
    bool briefing;
    bool blocked;  // the agents folder cannot be made
    std::string args;
  };
  const std::vector<Case> cases = {
      {"no briefing", false, false, "--trust-all-tools --trust-workspace"},
      {"briefing", true, false, "--trust-all-tools --trust-workspace --agent tallowreach"},
      {"no profile written", true, true, "--trust-all-tools --trust-workspace"},
  };
  Manager& m = open_kiro();
  open_gate();
  Settings s = m.settings();
  s.permissions = grade::Mode::yolo;
  m.set_settings(s);
  const acp::McpServer server{"tallowreach", (bin() / "tallowreach").string(), {"tr", "mcp"}};
  const fs::path agents = home() / ".kiro" / "agents";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty .kiro, or the profile written by the case before would
    // satisfy the check for the file.
    fs::remove_all(home() / ".kiro");
    fs::create_directories(home() / ".kiro");
    // A plain file where the agents folder belongs makes creating the folder fail. The tab still
    // starts, but without "--agent", because there is no profile for it to name.
    if (c.blocked) tr_test::write_file(agents, "");
    if (c.briefing) {
      m.set_note("Note.");
      m.set_agent(AgentLaunch{{}, "Recall first.", {server}, nullptr, nullptr});
    } else {
      m.set_note(std::nullopt);
      m.set_agent(std::nullopt);
    }
    const std::size_t before = starts().size();
    const SessionView v = start_kiro();
    ASSERT_EQ(starts().size(), before + 1);
    const std::string line = starts().back();
    EXPECT_EQ(line.substr(line.find(' ') + 1), c.args);
    EXPECT_EQ(fs::exists(agents / "tallowreach.json"), c.briefing && !c.blocked);
    if (c.briefing && !c.blocked) {
      // The note comes first and the briefing second, with a blank line between them.
      EXPECT_EQ(tr_core::json::parse(tr_test::read_file(agents / "tallowreach.json")),
                kiro::profile("Note.\n\nRecall first.", {server}));
    }
    m.close(v.id);
  }
}

TEST_F(KiroTabs, TheHistoryShowsTheSessionsFirstPromptOrTitle) {
  Manager& m = open_kiro();
  open_gate();
  const SessionView v = start_kiro();
  ASSERT_TRUE(wait_until([&] { return learned(v.id).has_value(); }));
  const std::string session = *learned(v.id);
  m.write(v.id, "  fix the   flaky test\n");
  // A blank entry stands for a tab the history doesn't hold yet, so the wait below goes on instead
  // of failing.
  auto entry = [&] {
    for (const HistoryEntry& e : m.history())
      if (e.id == v.id) return e;
    return HistoryEntry{};
  };
  // The prompt reaches the messages file some time after the write, hence the polling. Outer
  // spaces are dropped and inner runs of spaces become one.
  ASSERT_TRUE(wait_until([&] { return entry().preview == std::optional<std::string>("fix the flaky test"); }));
  const std::optional<kiro::Conversation> c = kiro::conversation(user(), session);
  ASSERT_TRUE(c && c->modified);
  EXPECT_EQ(entry().last_active, c->modified);
  // The preview outlives the tab, since the history still finds the saved conversation after the
  // close.
  m.close(v.id);
  EXPECT_EQ(entry().preview, std::optional<std::string>("fix the flaky test"));
}

}  // namespace
}  // namespace tr_session
