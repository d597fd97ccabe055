// Creating, naming, closing, reopening and listing tabs, and the settings hand-over.
#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "tr_core/base/json.hpp"

namespace {

using namespace session_test;
using namespace tr_session;
using tr_core::json::Value;

// Other kinds of event, such as status or title changes, do not add to the number.
std::size_t count_sessions_changed(const std::vector<SessionEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += std::holds_alternative<event::SessionsChanged>(e) ? 1 : 0;
  return n;
}

// Fixture for tests of the tab list. Saved state is read when the manager opens, so put_state
// comes before open or open_without_claude.
class Tabs : public ManagerTest {
 protected:
  // Agent tabs whose Claude program cannot be found: they start and end at once.
  Manager& open_without_claude() {
    // Nothing creates this file. The path goes straight into the saved state through open_saved
    // instead of through set_settings, and tabs already put there by put_state are kept.
    Settings s;
    s.claude_path = (dir_ / "no-such-claude").string();
    return open_saved(s);
  }
  void put_state(std::string_view text) {
    fs::create_directories(data());
    tr_test::write_file(data() / "sessions.json", text);
  }
};

TEST_F(Tabs, FoldersAreResolvedFromTheArgumentTheSettingsAndHome) {
  fs::create_directories(home() / "work");
  Manager& m = open();
  struct Case {
    std::optional<std::string> folder;
    std::string result;
  };
  // Blanks around the folder are trimmed. A missing folder and one of blanks only both mean the
  // default, which is the home folder while the settings name none.
  const std::vector<Case> cases = {
      {std::string(" ~ "), home().string()},
      {std::string("~/work"), (home() / "work").string()},
      {std::string("/"), "/"},
      {std::nullopt, home().string()},
      {std::string("   "), home().string()},
  };
  for (const auto& c : cases) EXPECT_EQ(m.resolve_cwd(c.folder), c.result) << c.folder.value_or("(none)");
  EXPECT_EQ(message_of([&] { m.resolve_cwd(std::string("/no/such/folder")); }),
            "folder does not exist: /no/such/folder");
  // Only a lone ~ or a leading ~/ stands for the home folder. Another user's name after it is not
  // looked up, and the message repeats the text as given.
  EXPECT_EQ(message_of([&] { m.resolve_cwd(std::string("~nobody/x")); }), "folder does not exist: ~nobody/x");

  Settings s = m.settings();
  s.default_cwd = work().string();
  m.set_settings(s);
  EXPECT_EQ(m.resolve_cwd(std::nullopt), work().string());
  // With the default cleared again, the last check depends on the user's folders alone.
  s.default_cwd.reset();
  m.set_settings(s);
  // open_as builds the new manager before it lets go of the old one, so the old one is shut down
  // first. After that call m refers to a destroyed object and must not be used.
  m.shutdown();
  // A user without a home folder starts in "/".
  EXPECT_EQ(open_as(tr_core::UserFolders{}).resolve_cwd(std::nullopt), "/");
}

TEST_F(Tabs, NewTabsAreTitledAfterTheirFolder) {
  Manager& m = open_without_claude();
  // The title is the last part of the resolved folder, except that home shows as ~ and the root as
  // /.
  EXPECT_EQ(m.create_agent(std::string(" ~ ")).title, "~");
  EXPECT_EQ(m.create_agent(std::string("~/work")).title, "work");
  EXPECT_EQ(m.create_agent(std::string("/")).title, "/");
  EXPECT_EQ(message_of([&] { m.create_agent(std::string("/no/such")); }), "folder does not exist: /no/such");
  const auto tabs = m.list();
  ASSERT_EQ(tabs.size(), 3u);
  EXPECT_EQ(tabs[1].cwd, work().string());
  // Ids have the form of a random UUID: 36 characters, with the version digit 4 opening the third
  // group, at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(tabs[1].id.size(), 36u);
  EXPECT_EQ(tabs[1].id[14], '4');
  EXPECT_NE(tabs[0].id, tabs[1].id);
  // One event for each tab created; the refused folder sends none.
  EXPECT_EQ(count_sessions_changed(log_->all()), 3u);
}

TEST_F(Tabs, NamedAgentsAndShellModes) {
  Manager& m = open_without_claude();
  // The name is trimmed before it is checked, so blanks alone count as no name.
  EXPECT_EQ(message_of([&] { m.create_claude_agent(std::string("~/work"), "   "); }), "no agent named");
  EXPECT_EQ(m.create_claude_agent(std::string("~/work"), " reviewer ").claude_agent, "reviewer");
  Settings s = m.settings();
  s.mode = Mode::chat;
  m.set_settings(s);
  const SessionView shell = m.create_shell(std::string("~/work"));
  // A shell tab stays in terminal mode even though the settings now ask for chat.
  EXPECT_EQ(shell.mode, Mode::terminal);
  EXPECT_TRUE(shell.shell);
  EXPECT_FALSE(shell.agent);
  m.close(shell.id);
}

TEST_F(Tabs, RenamingTrimsTheTitleAndTellsThePage) {
  Manager& m = open_without_claude();
  const SessionView v = m.create_agent(std::string("~/work"));
  // The title is checked before the id: with both wrong, the message is about the title.
  EXPECT_EQ(message_of([&] { m.rename("unknown", "  "); }), "title is empty");
  EXPECT_EQ(message_of([&] { m.rename("unknown", "x"); }), "no session unknown");
  m.rename(v.id, "  My tab ");
  EXPECT_EQ(m.view(v.id)->title, "My tab");
  EXPECT_EQ(m.view(v.id)->title_source, TitleSource::manual);
  // The log is read without waiting and its last event taken, so rename must have sent its title
  // event by the time it returns.
  const auto events = log_->all();
  auto* title = std::get_if<event::Title>(&events.back());
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->title, "My tab");
  EXPECT_EQ(title->title_source, TitleSource::manual);
}

TEST_F(Tabs, TheActiveTabIsSavedOnlyWhenItChanges) {
  Manager& m = open_without_claude();
  const SessionView v = m.create_agent(std::string("~/work"));
  EXPECT_EQ(message_of([&] { m.set_active("unknown"); }), "no session unknown");
  m.set_active(v.id);
  EXPECT_EQ(m.active(), v.id);
  // With the file gone, a save would bring it back. Setting the tab that is already active must
  // therefore leave the folder without one.
  fs::remove(data() / "sessions.json");
  m.set_active(v.id);
  EXPECT_FALSE(fs::exists(data() / "sessions.json"));
  m.close(v.id);
  EXPECT_FALSE(m.active().has_value());
}

TEST_F(Tabs, ClosingKeepsAgentTabsInTheRecentListOnce) {
  std::vector<std::pair<std::string, std::string>> ended;
  Manager& m = open_without_claude();
  AgentLaunch agent;
  // Records each call in order, so both the number of calls and their arguments can be compared at
  // the end.
  agent.on_end = [&](const std::string& id, const std::string& cwd) { ended.emplace_back(id, cwd); };
  m.set_agent(agent);

  const SessionView a = m.create_agent(std::string("~/work"));
  m.close(a.id);
  EXPECT_EQ(m.reopen(a.id).id, a.id);
  m.close(a.id);
  const SessionView shell = m.create_shell(std::string("~/work"));
  m.close(shell.id);
  EXPECT_EQ(message_of([&] { m.close("unknown"); }), "no session unknown");

  const Value saved = Value::parse(tr_test::read_file(data() / "sessions.json"));
  // The agent tab was closed twice with a reopening between, yet is listed once. The shell tab is
  // not kept at all.
  ASSERT_EQ(saved["recent"].size(), 1u);
  EXPECT_EQ(saved["recent"][0]["id"], a.id);
  // Two calls for the two closings of the agent tab; the shell tab and the unknown id add none.
  EXPECT_EQ(ended,
            (std::vector<std::pair<std::string, std::string>>{{a.id, work().string()}, {a.id, work().string()}}));
}

TEST_F(Tabs, TheRecentListKeepsTwoHundredAndEngineTabsEndWithTheirSession) {
  std::string recent;
  // Fills the list to its limit with r0 to r199, newest first. Closing one more tab puts it at
  // index 0 and moves the others down by one, so r199 drops out and r198 ends at index 199.
  for (int i = 0; i < 200; ++i) {
    if (i) recent += ",";
    recent += R"({"id": "r)" + std::to_string(i) + R"(", "title": "t", "cwd": "/tmp", "closed_at": 1, "agent": true})";
  }
  put_state(R"({"sessions": [{"id": "kiro-tab", "title": "k", "cwd": "/tmp", "agent": true, "engine": "kiro",
                "engine_session": "conv-9"}], "recent": [)" +
            recent + "]}");
  std::vector<std::string> ended;
  Manager& m = open();
  AgentLaunch agent;
  agent.on_end = [&](const std::string& id, const std::string&) { ended.push_back(id); };
  m.set_agent(agent);
  m.close("kiro-tab");
  // For a tab with an engine session, on_end gets that session's id, not the tab's own.
  EXPECT_EQ(ended, std::vector<std::string>{"conv-9"});
  const Value saved = Value::parse(tr_test::read_file(data() / "sessions.json"));
  ASSERT_EQ(saved["recent"].size(), 200u);
  EXPECT_EQ(saved["recent"][0]["id"], "kiro-tab");
  EXPECT_EQ(saved["recent"][0]["engine_session"], "conv-9");
  EXPECT_EQ(saved["recent"][199]["id"], "r198");
}

TEST_F(Tabs, ReopeningBringsATabBackLastInTheCurrentMode) {
  put_state(R"({"sessions": [{"id": "a", "title": "A", "cwd": "/tmp"}, {"id": "b", "title": "B", "cwd": "/tmp"}],
                "recent": [{"id": "old", "title": "Old", "title_source": "manual", "cwd": "/tmp", "closed_at": 3,
                            "agent": true, "claude_agent": "rev"}]})");
  Manager& m = open_without_claude();
  // The two calls look in different places: reopen accepts open and closed tabs, while forget
  // accepts closed ones only.
  EXPECT_EQ(message_of([&] { m.reopen("nope"); }), "no session nope");
  EXPECT_EQ(message_of([&] { m.forget("nope"); }), "no closed session nope");
  const std::size_t before = log_->size();
  EXPECT_EQ(m.reopen("a").id, "a");  // open already: nothing happens
  EXPECT_EQ(log_->size(), before);

  Settings s = m.settings();
  // The mode changes after the tab was closed, so the reopened tab must take it from the settings
  // of now. Its title source and agent name come from the saved entry.
  s.mode = Mode::chat;
  m.set_settings(s);
  const SessionView v = m.reopen("old");
  EXPECT_EQ(v.title_source, TitleSource::manual);
  EXPECT_EQ(v.mode, Mode::chat);
  EXPECT_EQ(v.claude_agent, "rev");
  EXPECT_TRUE(v.agent);
  const auto tabs = m.list();
  ASSERT_EQ(tabs.size(), 3u);
  EXPECT_EQ(tabs[2].id, "old");
  // Reopening took the entry off the recent list, so there is nothing to forget until the tab is
  // closed again.
  EXPECT_EQ(message_of([&] { m.forget("old"); }), "no closed session old");
  m.close("old");
  m.forget("old");
  EXPECT_EQ(Value::parse(tr_test::read_file(data() / "sessions.json"))["recent"].size(), 0u);
}

TEST_F(Tabs, HistoryListsOpenTabsThenClosedOnesNewestFirst) {
  const fs::path project = home() / ".claude" / "projects" / "-tmp";
  fs::create_directories(project);
  // Writes a one-prompt transcript and dates it the given number of seconds back, since history
  // takes a conversation's last activity from the file's time.
  auto transcript = [&](const std::string& id, const std::string& prompt, std::int64_t secs) {
    const fs::path p = project / (id + ".jsonl");
    tr_test::write_file(p, R"({"type":"user","message":{"role":"user","content":")" + prompt + "\"}}\n");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(secs));
  };
  transcript("older", "first question", 3000);
  transcript("newer", "second question", 60);
  // Of these five tabs, silent and kiro-none have no conversation on disk and are left out. The
  // entries older and newer share the same closed_at and are saved in the wrong order, so only the
  // transcript times, 3000 and 60 seconds ago, can put newer first.
  put_state(R"({"sessions": [{"id": "open1", "title": "O", "cwd": "/tmp", "shell": true}],
                "recent": [{"id": "older", "title": "Older", "cwd": "/tmp", "closed_at": 1, "agent": true},
                           {"id": "silent", "title": "S", "cwd": "/tmp", "closed_at": 2, "agent": true},
                           {"id": "newer", "title": "Newer", "cwd": "/tmp", "closed_at": 1, "agent": true},
                           {"id": "kiro-none", "title": "K", "cwd": "/tmp", "closed_at": 2, "agent": true,
                            "engine": "kiro"}]})");
  Manager& m = open();
  const auto h = m.history();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].id, "open1");
  EXPECT_TRUE(h[0].open);
  EXPECT_EQ(h[0].status, Status::stopped);
  EXPECT_FALSE(h[0].preview.has_value());
  EXPECT_TRUE(h[0].shell);
  EXPECT_EQ(h[1].id, "newer");
  EXPECT_EQ(h[1].preview, "second question");
  EXPECT_FALSE(h[1].open);
  EXPECT_FALSE(h[1].status.has_value());
  EXPECT_EQ(h[2].id, "older");
  EXPECT_GT(*h[1].last_active, *h[2].last_active);
}

TEST_F(Tabs, HistoryShowsAnAntigravityConversationsFirstPromptAndTime) {
  const fs::path file =
      home() / ".gemini" / "antigravity" / "brain" / "agy-1" / ".system_generated" / "logs" / "transcript.jsonl";
  tr_test::write_file(file, R"({"type":"USER_INPUT","content":"<USER_REQUEST>\n  fix   the build\n</USER_REQUEST>"})"
                            "\n");
  const auto when = std::chrono::system_clock::now() - std::chrono::hours(1);
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is set.
  fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
  put_state(R"({"recent": [{"id": "a", "title": "A", "cwd": "/tmp", "closed_at": 1, "agent": true,
                            "engine": "antigravity", "engine_session": "agy-1"},
                           {"id": "b", "title": "B", "cwd": "/tmp", "closed_at": 5, "agent": true,
                            "engine": "antigravity", "engine_session": "gone"}]})");
  Manager& m = open();
  const auto h = m.history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].id, "a");
  // The preview drops the request tags and turns each run of blanks into one space.
  EXPECT_EQ(h[0].preview, "fix the build");
  EXPECT_EQ(h[0].last_active, static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count()));
  // This conversation is not on disk, yet the tab is still listed, without a preview and with its
  // closed_at of 5 as the last activity.
  EXPECT_EQ(h[1].id, "b");
  EXPECT_EQ(h[1].preview, std::nullopt);
  EXPECT_EQ(h[1].last_active, 5u);
}

TEST_F(Tabs, EmitStatusCarriesTheModeAndIgnoresClosedTabs) {
  put_state(R"({"settings": {"mode": "chat"}, "sessions": [{"id": "a", "title": "A", "cwd": "/tmp"}]})");
  Manager& m = open();
  m.emit_status("a");
  m.emit_status("gone");
  const auto events = log_->all();
  // Opening the manager over saved tabs sends nothing, and neither does the unknown id, so only
  // the event for a remains.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(write_event(events[0]), R"({"type":"status","id":"a","status":"stopped","mode":"chat"})");
}

}  // namespace
