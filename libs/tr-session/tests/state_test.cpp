// sessions.json through the manager: loading, restoring, the written form, damaged files
// and the backup.
#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "tr_core/base/json.hpp"

namespace {

using namespace session_test;
using namespace tr_session;
using tr_core::json::Value;

// A state file with one tab of each kind. Many keys are left out, so loading has to fill in
// defaults, and s-agent says "agent": false although it is neither a shell nor a custom command.
constexpr const char* kSaved = R"({
  "settings": {"mode": "chat", "custom_commands": [{"id": "dev", "label": "Dev", "command": "make"}]},
  "sessions": [
    {"id": "s-shell", "title": "sh", "cwd": "/tmp", "shell": true, "agent": false},
    {"id": "s-agent", "title": "work", "title_source": "prompt", "cwd": "/tmp", "agent": false, "shell": false,
     "engine_session": null, "worktree": null},
    {"id": "s-dev", "title": "dev", "cwd": "/tmp", "custom_command": "dev"}
  ],
  "recent": [{"id": "r1", "title": "old", "cwd": "/tmp", "closed_at": 5, "agent": true}],
  "active": "s-agent"
})";

// Places files in the data folder before the manager is opened, since loading happens in open(),
// and reads them back after changes. The manager's saves are finished when the changing call
// returns, so tests can read the file straight after a rename.
class SavedState : public ManagerTest {
 protected:
  fs::path file() const { return data() / "sessions.json"; }
  fs::path backup() const { return data() / "sessions.json.bak"; }
  void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    tr_test::write_file(p, text);
  }
  // Needs the data folder to exist, because directory_iterator throws on a missing one; the
  // callers put a file there first.
  std::vector<fs::path> damaged_copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().starts_with("sessions.json.damaged-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(SavedState, AnEmptyFolderOpensWithNothingAndWritesNothing) {
  // Capturing starts before open(), as complaints about the state file are printed while loading.
  testing::internal::CaptureStderr();
  Manager& m = open();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(m.list().empty());
  EXPECT_EQ(to_json(m.settings()), to_json(Settings{}));
  EXPECT_FALSE(m.active().has_value());
  EXPECT_TRUE(m.history().empty());
  // Opening alone must not create the file; it takes a change to cause a save.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SavedState, TabsComeBackStoppedInTheirModes) {
  put(file(), kSaved);
  Manager& m = open();
  const auto tabs = m.list();
  ASSERT_EQ(tabs.size(), 3u);
  EXPECT_EQ(tabs[0].id, "s-shell");
  // The saved mode is chat, but it applies to agent tabs only: the shell and the custom command
  // stay in a terminal.
  EXPECT_EQ(tabs[0].mode, Mode::terminal);
  EXPECT_FALSE(tabs[0].agent);
  EXPECT_EQ(tabs[1].id, "s-agent");
  EXPECT_EQ(tabs[1].mode, Mode::chat);
  EXPECT_TRUE(tabs[1].agent);  // neither a shell nor a custom command: an agent tab
  EXPECT_EQ(tabs[1].title_source, TitleSource::prompt);
  EXPECT_FALSE(tabs[1].worktree.has_value());
  EXPECT_EQ(tabs[2].mode, Mode::terminal);
  EXPECT_FALSE(tabs[2].agent);
  for (const auto& t : tabs) EXPECT_EQ(t.status, Status::stopped);
  EXPECT_EQ(m.active(), "s-agent");
  EXPECT_EQ(m.settings().mode, Mode::chat);
}

TEST_F(SavedState, TheWrittenFileIsPrettySortedAndComplete) {
  put(file(), kSaved);
  Manager& m = open();
  // A rename is the change that triggers the save here. The title is trimmed, and its source
  // becomes "manual" below.
  m.rename("s-shell", "  renamed  ");
  const std::string text = tr_test::read_file(file());
  const Value v = Value::parse(text);
  // Parsing the text and writing it again gives the same bytes, so the layout is exactly that of
  // write_pretty, without a newline at the end.
  EXPECT_EQ(text, tr_core::json::write_pretty(v));
  EXPECT_TRUE(text.starts_with("{\n  \"active\": \"s-agent\",\n  \"recent\": ["));
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(tr_test::keys_of(v), (std::vector<std::string>{"active", "recent", "sessions", "settings"}));
  // Open tabs are written with all eleven keys, null where unset, while closed tabs and custom
  // commands leave unset keys out, as checked further down.
  EXPECT_EQ(tr_test::keys_of(v["sessions"][0]),
            (std::vector<std::string>{"agent", "claude_agent", "custom_command", "cwd", "engine", "engine_session",
                                      "id", "shell", "title", "title_source", "worktree"}));
  EXPECT_EQ(v["sessions"][0]["title"], "renamed");
  EXPECT_EQ(v["sessions"][0]["title_source"], "manual");
  EXPECT_EQ(v["sessions"][0]["engine"], Value(nullptr));
  EXPECT_EQ(v["sessions"][2]["custom_command"], "dev");
  // The loaded file named two settings; the rest are written out with their defaults.
  EXPECT_EQ(v["settings"].size(), 17u);
  EXPECT_FALSE(v["recent"][0].contains("engine"));
  EXPECT_FALSE(v["settings"]["custom_commands"][0].contains("cwd"));
  // The temporary file used for the save must not stay behind.
  EXPECT_FALSE(fs::exists(data() / "sessions.json.tmp"));

  // A second manager reads back what the first wrote.
  manager_->shutdown();
  Manager& again = open();
  EXPECT_EQ(again.view("s-shell")->title, "renamed");
  EXPECT_EQ(again.list().size(), 3u);
}

TEST_F(SavedState, TabsSettingsAndClosedTabsSurviveARestartStopped) {
  Settings s;
  s.claude_path = (dir_ / "no-such-claude").string();  // agent tabs end at once
  Manager& m = open_saved(s);
  s.theme = Theme::dark;
  s.custom_commands = {CustomCommand{"dev", "Dev", "make dev", std::string("/srv")}};
  m.set_settings(s);
  const SessionView shell = m.create_shell(std::string("~/work"));
  // Waits for the prompt, so the tab has a live shell before the restart and its stopped status
  // afterwards is a real change.
  ASSERT_TRUE(log_->wait_output(shell.id, "$ "));
  const SessionView agent = m.create_claude_agent(std::string("~/work"), "rev");
  const SessionView closed = m.create_agent(std::string("~/work"));
  // Renamed before closing, so the entry among the closed tabs carries a title that only the saved
  // file can bring back.
  m.rename(closed.id, "kept for later");
  m.close(closed.id);
  m.set_active(agent.id);
  // The first manager is shut down before a second one opens the same folder.
  manager_->shutdown();

  Manager& again = open();
  EXPECT_EQ(to_json(again.settings()), to_json(s));
  const auto tabs = again.list();
  // The closed tab is not among the open ones, which keep the order they were created in.
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0].id, shell.id);
  EXPECT_TRUE(tabs[0].shell);
  EXPECT_EQ(tabs[1].id, agent.id);
  EXPECT_EQ(tabs[1].claude_agent, "rev");
  for (const auto& t : tabs) EXPECT_EQ(t.status, Status::stopped);
  EXPECT_EQ(again.active(), agent.id);
  // A closed tab is found again by its old id after the restart, with its title and the title's
  // source.
  const SessionView back = again.reopen(closed.id);
  EXPECT_EQ(back.title, "kept for later");
  EXPECT_EQ(back.title_source, TitleSource::manual);
}

TEST_F(SavedState, ADamagedFileIsKeptAsideAndTheBackupUsed) {
  // In order: an empty file, text after the value, a wrong type, a repeated key, a tab without its
  // cwd and an unknown theme. One bad field condemns the whole file; nothing is salvaged from it.
  const std::vector<std::string> damaged = {
      "",
      "{} trailing",
      R"({"sessions": 5})",
      R"({"active": "a", "active": "b"})",
      R"({"sessions": [{"id": "x", "title": "t"}]})",
      R"({"settings": {"theme": "blue"}})",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    // Each round starts from a clean folder, so that exactly one damaged copy can be expected
    // below.
    fs::remove_all(data());
    put(file(), text);
    put(backup(), R"({"sessions": [{"id": "from-backup", "title": "b", "cwd": "/tmp"}]})");
    testing::internal::CaptureStderr();
    Manager& m = open();
    const std::string err = testing::internal::GetCapturedStderr();
    const auto copies = damaged_copies();
    ASSERT_EQ(copies.size(), 1u);
    // The copy holds the damaged text byte for byte, even when that is empty.
    EXPECT_EQ(tr_test::read_file(copies[0]), text);
    EXPECT_EQ(err, "sessions file was damaged; kept it as " + copies[0].string() + " and used the backup\n");
    ASSERT_EQ(m.list().size(), 1u);
    EXPECT_EQ(m.list()[0].id, "from-backup");
    // Ends this round's manager before the next round removes its folder.
    m.shutdown();
  }
}

TEST_F(SavedState, WithNeitherFileNorBackupTheStateIsEmptyWithoutAMessage) {
  // Only the main file counts as damaged: with that one absent, an unreadable backup is passed
  // over silently and not copied aside.
  put(backup(), "not json");
  testing::internal::CaptureStderr();
  Manager& m = open();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(m.list().empty());
  EXPECT_TRUE(damaged_copies().empty());
}

TEST_F(SavedState, ADamagedFileNeverReplacesAGoodBackup) {
  const std::string good = R"({"sessions": [{"id": "kept", "title": "k", "cwd": "/tmp"}]})";
  put(file(), "{ damaged");
  put(backup(), good);
  testing::internal::CaptureStderr();
  Manager& m = open();
  // Ends the capture; the message itself is checked in another test.
  testing::internal::GetCapturedStderr();
  m.rename("kept", "first save");
  // The first save after a recovery leaves the backup alone, since copying the damaged file over
  // it would destroy the only good state.
  EXPECT_EQ(tr_test::read_file(backup()), good);
  const std::string first = tr_test::read_file(file());
  EXPECT_EQ(Value::parse(first)["sessions"][0]["title"], "first save");

  // From now on the file is the manager's own, and the backup follows it.
  m.rename("kept", "second save");
  EXPECT_EQ(tr_test::read_file(backup()), first);
}

TEST_F(SavedState, TheBackupHoldsThePreviousSave) {
  put(file(), kSaved);
  Manager& m = open();
  m.rename("s-shell", "one");
  const std::string one = tr_test::read_file(file());
  // The file was loaded without damage, so the first save already moves its exact old text into
  // the backup.
  EXPECT_EQ(tr_test::read_file(backup()), kSaved);
  m.rename("s-shell", "two");
  // The backup is always one save behind: with "two" in the file it holds "one".
  EXPECT_EQ(tr_test::read_file(backup()), one);
}

TEST_F(SavedState, AFailedSaveIsReportedAndChangesNothingOnDisk) {
  put(file(), kSaved);
  // A folder under the temporary file's name makes opening that file for writing fail, without
  // depending on permissions.
  fs::create_directories(data() / "sessions.json.tmp");  // the new content cannot be written
  Manager& m = open();
  testing::internal::CaptureStderr();
  m.rename("s-shell", "in memory");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("could not save sessions: ")) << err;
  // The rename still holds in memory after the failed save, while the file keeps its earlier text.
  EXPECT_EQ(m.view("s-shell")->title, "in memory");
  EXPECT_EQ(tr_test::read_file(file()), kSaved);
}

}  // namespace
