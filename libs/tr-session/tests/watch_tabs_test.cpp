// The terminal watcher: status and questions read from terminal tabs' screens, the
// conversation files it follows, and agent programs started by hand in shell tabs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "manager_fixture.hpp"
#include "tr_session/agents/cli.hpp"
#include "tr_test.hpp"

namespace {

using namespace session_test;
using namespace tr_session;

constexpr const char* kMark = "\xe2\x9d\xaf";  // the cursor mark of a question's options

// The question a screen drawn by draw_which_one should be read as. The option keys are the drawn
// numbers, while `selected` counts from 0: which_one(2) has the mark on "3. Cherry".
terminal::Prompt which_one(std::uint64_t selected) {
  return terminal::Prompt{"Which one?", {}, {{"1", "Apple"}, {"2", "Banana"}, {"3", "Cherry"}}, selected};
}

// What the question looks like on a screen, with the mark on option `selected`.
std::string draw_which_one(std::uint64_t selected) {
  const char* labels[] = {"Apple", "Banana", "Cherry"};
  std::string out = "Which one?\r\n";
  // An unselected line starts with a space in place of the mark, so the numbers stay in one
  // column: for selected 1 the first line is "  1. Apple" and the second has the mark before "2.
  // Banana".
  for (std::uint64_t i = 0; i < 3; ++i)
    out += std::string(i == selected ? kMark : " ") + " " + std::to_string(i + 1) + ". " + labels[i] + "\r\n";
  return out;
}

// The events other than terminal output, in their written form, from event `from` on.
std::vector<std::string> told(const std::vector<SessionEvent>& events, std::size_t from = 0) {
  // Terminal output is left out because the number of pieces it arrives in depends on timing. A
  // `from` at or past the end gives an empty list.
  std::vector<std::string> out;
  for (std::size_t i = from; i < events.size(); ++i) {
    if (std::holds_alternative<event::Pty>(events[i]) || std::holds_alternative<event::PtyReset>(events[i])) continue;
    out.push_back(write_event(events[i]));
  }
  return out;
}

// Puts expected events through the same filter and the same text form as the recorded ones, so two
// lists can be compared with one EXPECT_EQ and a failure prints readable events.
std::vector<std::string> written(const std::vector<SessionEvent>& events) { return told(events); }

// Compares written forms, so an event counts when all that it writes out is equal, its tab id
// included.
std::size_t count_of(const std::vector<SessionEvent>& events, const SessionEvent& wanted) {
  const std::string text = write_event(wanted);
  std::size_t n = 0;
  for (const auto& e : events) n += write_event(e) == text ? 1 : 0;
  return n;
}

// ---- The busy rule ----

TEST(ScreenBusy, AntigravityLooksAtTheLastLineOthersAnywhere) {
  // Two rules, chosen by the program in the tab. Antigravity is busy when the last line that is
  // not blank shows "esc to cancel"; the others are busy when "esc to interrupt" stands anywhere.
  // The program comes from the tab's engine or, in a shell tab, from the agent found running
  // there. No engine at all means Claude.
  struct Case {
    const char* name;
    std::optional<std::string> engine;
    std::optional<CliAgent> cli_agent;
    std::string screen;
    bool busy;
  };
  const std::optional<std::string> agy = "antigravity";
  const std::optional<std::string> none;
  // Rows that differ in one thing stand in pairs, so a failure names the broken part of the rule.
  // "esc to cancel" above "> type here" is not busy, since an older line may be left over from
  // finished work, while Claude's form counts even with an input line below it.
  const std::vector<Case> cases = {
      {"antigravity: last line after spaces", agy, std::nullopt, "Thinking\n\n    esc to cancel\n\n  \n", true},
      {"antigravity: Unicode spaces before it", agy, std::nullopt,
       "\xe3\x80\x80\xc2\xa0"
       "esc to cancel · 3s",
       true},
      {"antigravity: carriage returns", agy, std::nullopt, "x\r\n  esc to cancel\r\n\r\n", true},
      {"antigravity: on an earlier line", agy, std::nullopt, "esc to cancel\n> type here", false},
      {"antigravity: cut short", agy, std::nullopt, "text\nesc to cance", false},
      {"antigravity: blank screen", agy, std::nullopt, " \n\t\n\n", false},
      {"antigravity: empty screen", agy, std::nullopt, "", false},
      {"antigravity: the other form does not count", agy, std::nullopt, "esc to interrupt\n", false},
      {"shell running antigravity", none, CliAgent{cli::Engine::antigravity, std::nullopt}, "a\n esc to cancel", true},
      {"shell running antigravity, conversation known", none, CliAgent{cli::Engine::antigravity, "c1"},
       "done\n  esc to cancel", true},
      {"shell running antigravity: the other form does not count", none, CliAgent{cli::Engine::antigravity, "c1"},
       "esc to interrupt", false},
      {"claude: anywhere", none, std::nullopt, "top\n* Working… (esc to interrupt · 2s)\n> \n", true},
      {"claude: Antigravity's form is not busy", none, std::nullopt, "esc to cancel", false},
      {"claude: short screen", none, std::nullopt, "esc to", false},
      {"kiro engine", std::optional<std::string>("kiro"), std::nullopt, "esc to interrupt", true},
      {"engine names are exact", std::optional<std::string>("Antigravity"), std::nullopt, "  esc to cancel", false},
      {"shell running claude", none, CliAgent{cli::Engine::claude, std::nullopt}, "x esc to interrupt y", true},
  };
  for (const Case& c : cases) {
    SessionView v;
    v.id = "t";
    v.engine = c.engine;
    v.cli_agent = c.cli_agent;
    // A known cli_agent makes the case a shell tab, as an agent tab is described by its engine
    // instead.
    v.shell = c.cli_agent.has_value();
    const Session s(v);
    EXPECT_EQ(screen_busy(s, c.screen), c.busy) << c.name;
  }
}

// ---- One pass over the tabs' screens ----

Session tab(std::string id, Status status, bool pty = true) {
  // A tab built directly, without a manager or a real program.
  SessionView v;
  v.id = std::move(id);
  v.status = status;
  Session s(std::move(v));
  // An empty PtyChild is enough for the tab to count as having a terminal. With `pty` false,
  // read_screens passes the tab over.
  if (pty) s.process = PtyChild{};
  return s;
}

Session& add(Inner& inner, Session s, const std::string& screen = "") {
  // The text is fed before the session is moved into the list. Callers set further fields through
  // the returned reference before they add the next tab, so they do not depend on the list keeping
  // its elements in place while it grows.
  s.screen.feed(screen);
  inner.sessions.push_back(std::move(s));
  return inner.sessions.back();
}

// Each tab starts with a status that its screen contradicts, except "quiet", which is ready and
// shows an idle prompt. It must therefore be missing from the events.
TEST(ReadScreens, AgentTabsFollowTheirScreen) {
  Inner inner;
  add(inner, tab("working", Status::ready), "* Thinking (esc to interrupt)\r\n");
  add(inner, tab("done", Status::busy), "All done.\r\n> ");
  add(inner, tab("asks", Status::busy), draw_which_one(0));
  add(inner, tab("quiet", Status::ready), "> ");
  add(inner, tab("starting", Status::starting), "");
  std::vector<SessionEvent> events;
  std::vector<WatchedConvo> convos;
  read_screens(inner, events, convos);
  // Events come in the order of the tabs, and within a tab the question is told before the status.
  // A listener that sees "waiting" thus already has the question to show.
  const std::vector<SessionEvent> expected = {
      event::StatusChange{"working", Status::busy, Mode::terminal},
      event::StatusChange{"done", Status::ready, Mode::terminal},
      event::PromptChange{"asks", which_one(0)},
      event::StatusChange{"asks", Status::waiting, Mode::terminal},
      event::StatusChange{"starting", Status::ready, Mode::terminal},
  };
  EXPECT_EQ(written(events), written(expected));
  // The session's view is updated together with the events. The next pass compares against it,
  // which is how an unchanged screen stays silent.
  EXPECT_EQ(inner.sessions[2].view.prompt, which_one(0));
  EXPECT_EQ(inner.sessions[2].view.status, Status::waiting);

  // Nothing changed: nothing is told. Then only the highlight moves: a question, no status.
  events.clear();
  read_screens(inner, events, convos);
  EXPECT_TRUE(events.empty()) << written(events).front();
  // The escape codes clear the screen and move the cursor to the top. Without them the new drawing
  // would land below the old one and two questions would be visible.
  inner.sessions[2].screen.feed("\x1b[2J\x1b[H" + draw_which_one(2));
  read_screens(inner, events, convos);
  EXPECT_EQ(written(events), written({event::PromptChange{"asks", which_one(2)}}));

  // The question goes away: no question, then the status.
  events.clear();
  inner.sessions[2].screen.feed("\x1b[2J\x1b[H* Thinking (esc to interrupt)");
  read_screens(inner, events, convos);
  // The question is withdrawn with an empty prompt before the new status is told, so no listener
  // sees a busy tab that still carries a question.
  EXPECT_EQ(written(events), written({event::PromptChange{"asks", std::nullopt},
                                      event::StatusChange{"asks", Status::busy, Mode::terminal}}));
  EXPECT_FALSE(inner.sessions[2].view.prompt.has_value());
}

std::string recorded(const std::string& name) {
  // Read as raw bytes, because the recordings hold escape codes and carriage returns that the
  // screen has to receive unchanged.
  std::ifstream in((tr_test::source_dir() / "libs/tr-session/tests/screens").string() + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Screens recorded from the real Claude Code at 30x100: at work, asking before a command,
// and idle at its prompt once the question is answered.
TEST(ReadScreens, RecordedClaudeCodeScreensGiveTheirStatus) {
  Inner inner;
  Session& s = add(inner, tab("claude", Status::starting));
  // The size has to be that of the recording: the program placed its text for 30 rows and 100
  // columns, and on another size lines would wrap or land elsewhere.
  s.screen = terminal::Screen(30, 100);
  std::vector<SessionEvent> events;
  std::vector<WatchedConvo> convos;

  s.screen.feed(recorded("busy.bin"));
  read_screens(inner, events, convos);
  EXPECT_EQ(written(events), written({event::StatusChange{"claude", Status::busy, Mode::terminal}}));

  events.clear();
  // Each recording gets a blank screen so nothing of the last one shows through, but the session's
  // view is kept. The statuses therefore run on from one step to the next: starting, busy,
  // waiting, ready.
  inner.sessions[0].screen = terminal::Screen(30, 100);
  inner.sessions[0].screen.feed(recorded("permission.bin"));
  read_screens(inner, events, convos);
  // The events are taken by index below, so a wrong count has to stop the test here.
  ASSERT_EQ(events.size(), 2u);
  const auto* asked = std::get_if<event::PromptChange>(&events[0]);
  ASSERT_NE(asked, nullptr);
  ASSERT_TRUE(asked->prompt.has_value());
  EXPECT_EQ(asked->prompt->question, "Do you want to proceed?");
  EXPECT_EQ(asked->prompt->options.size(), 4u);
  EXPECT_EQ(asked->prompt->selected, 0u);
  EXPECT_EQ(written({events[1]}), written({event::StatusChange{"claude", Status::waiting, Mode::terminal}}));

  events.clear();
  inner.sessions[0].screen = terminal::Screen(30, 100);
  inner.sessions[0].screen.feed(recorded("idle.bin"));
  read_screens(inner, events, convos);
  EXPECT_EQ(written(events), written({event::PromptChange{"claude", std::nullopt},
                                      event::StatusChange{"claude", Status::ready, Mode::terminal}}));
}

// What a plain shell displays says nothing about an agent, so neither a question nor busy text on
// its screen may count. The one change such a tab gets is the way back to ready from a busy or
// waiting state.
TEST(ReadScreens, PlainShellsOnlyComeBackToReady) {
  Inner inner;
  Session& left_waiting = add(inner, tab("left-waiting", Status::waiting), draw_which_one(1));
  left_waiting.view.shell = true;
  // The state a shell tab is left in when an agent that asked a question has ended: status and
  // prompt are still set, and the question is still on the screen.
  left_waiting.view.prompt = which_one(1);
  add(inner, tab("left-busy", Status::busy), "esc to interrupt").view.shell = true;
  add(inner, tab("starting", Status::starting), "esc to interrupt").view.shell = true;
  add(inner, tab("asks", Status::ready), draw_which_one(0)).view.shell = true;
  Session& running = add(inner, tab("running-claude", Status::ready), draw_which_one(0));
  running.view.shell = true;
  // With an agent known to run in it, the shell tab is read like an agent tab. Its screen is the
  // same as that of "asks", yet only this one is given a question.
  running.view.cli_agent = CliAgent{cli::Engine::claude, std::nullopt};
  std::vector<SessionEvent> events;
  std::vector<WatchedConvo> convos;
  read_screens(inner, events, convos);
  // Both "left" tabs become ready against what their screens show. "starting" and "asks" have no
  // event, and the checks below confirm that their views did not change either.
  const std::vector<SessionEvent> expected = {
      event::PromptChange{"left-waiting", std::nullopt},
      event::StatusChange{"left-waiting", Status::ready, Mode::terminal},
      event::StatusChange{"left-busy", Status::ready, Mode::terminal},
      event::PromptChange{"running-claude", which_one(0)},
      event::StatusChange{"running-claude", Status::waiting, Mode::terminal},
  };
  EXPECT_EQ(written(events), written(expected));
  EXPECT_EQ(inner.sessions[2].view.status, Status::starting);
  EXPECT_EQ(inner.sessions[3].view.status, Status::ready);
  EXPECT_FALSE(inner.sessions[3].view.prompt.has_value());
}

// Three tabs that a pass must skip: one that has ended, one in chat mode without a terminal, and
// one that runs a custom command. Each has a status or a screen that would lead to an event if it
// were read.
TEST(ReadScreens, TabsWithoutATerminalChildOrWithACustomCommandAreLeftAlone) {
  Inner inner;
  add(inner, tab("exited", Status::exited, false), "esc to interrupt");
  Session& chat = add(inner, tab("chat", Status::busy, false));
  chat.view.mode = Mode::chat;
  add(inner, tab("command", Status::ready), draw_which_one(0)).view.custom_command = "deploy";
  std::vector<SessionEvent> events;
  std::vector<WatchedConvo> convos;
  read_screens(inner, events, convos);
  EXPECT_TRUE(events.empty());
  // Skipped tabs also name no conversation, so their files are not followed.
  EXPECT_TRUE(convos.empty());
  EXPECT_EQ(inner.sessions[0].view.status, Status::exited);
  EXPECT_EQ(inner.sessions[1].view.status, Status::busy);
  EXPECT_FALSE(inner.sessions[2].view.prompt.has_value());
}

// Which conversation file a pass asks to have followed. A tab of Claude uses its own id as the
// conversation id; Kiro and Antigravity have ids of their own, known only some time after the
// start, and until then there is nothing to follow.
TEST(ReadScreens, TheConversationEachTabWrites) {
  struct Case {
    const char* name;
    bool shell;
    std::optional<std::string> engine;
    std::optional<std::string> engine_session;
    std::optional<CliAgent> cli_agent;
    std::optional<std::pair<cli::Engine, std::string>> convo;  // for tab "t"
  };
  using cli::Engine;
  // The "gemini" row shows the fallback: an engine without a rule of its own is followed as a
  // Claude conversation under the tab's id, and its session "g1" is not used. In shell tabs the id
  // comes from the agent found there.
  const std::vector<Case> cases = {
      {"claude tab: its own id", false, std::nullopt, std::nullopt, std::nullopt, {{Engine::claude, "t"}}},
      {"other engine: its own id", false, "gemini", "g1", std::nullopt, {{Engine::claude, "t"}}},
      {"kiro with its session", false, "kiro", "k1", std::nullopt, {{Engine::kiro, "k1"}}},
      {"kiro before its session is known", false, "kiro", std::nullopt, std::nullopt, std::nullopt},
      {"antigravity with its conversation", false, "antigravity", "a1", std::nullopt, {{Engine::antigravity, "a1"}}},
      {"antigravity before it is known", false, "antigravity", std::nullopt, std::nullopt, std::nullopt},
      {"plain shell", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"shell running kiro, conversation unknown", true, std::nullopt, std::nullopt,
       CliAgent{Engine::kiro, std::nullopt}, std::nullopt},
      {"shell running kiro", true, std::nullopt, std::nullopt, CliAgent{Engine::kiro, "k2"}, {{Engine::kiro, "k2"}}},
  };
  for (const Case& c : cases) {
    // A new Inner for each case, so `convos` can hold one entry at most and an earlier tab cannot
    // add to it.
    Inner inner;
    Session& s = add(inner, tab("t", Status::ready));
    s.view.shell = c.shell;
    s.view.engine = c.engine;
    s.view.engine_session = c.engine_session;
    s.view.cli_agent = c.cli_agent;
    std::vector<SessionEvent> events;
    std::vector<WatchedConvo> convos;
    read_screens(inner, events, convos);
    if (!c.convo) {
      EXPECT_TRUE(convos.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(convos.size(), 1u) << c.name;
    EXPECT_EQ(convos[0].tab, "t") << c.name;
    EXPECT_EQ(convos[0].engine, c.convo->first) << c.name;
    EXPECT_EQ(convos[0].id, c.convo->second) << c.name;
  }
}

// ---- The conversation files ----

class ConversationFiles : public ::testing::Test {
 protected:
  // Appending keeps what is there, so each call makes the file longer. That matters because the
  // table notices a change by the file's size.
  static void append(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::app) << text;
  }
  // One round of the watcher. The table lives as long as the fixture, so a call is judged against
  // what the calls before it saw.
  std::vector<std::string> check(const std::vector<WatchedConvo>& convos) {
    std::vector<SessionEvent> events;
    table_.check(user_, convos, events);
    return written(events);
  }

  // Has to be declared before the user folders below, whose initial value is built from it;
  // members are initialized in the order of their declaration.
  tr_test::TempDir dir_;
  tr_core::UserFolders user_ =
      tr_test::user_folders({"HOME=" + (dir_ / "home").string(), "CLAUDE_CONFIG_DIR=" + (dir_ / "claude").string()});
  TranscriptTable table_;
};

// For each of the three programs the file is found from the conversation id under that program's
// own folder layout. The table remembers its size and tells the tab to reload when the size
// differs in a later round.
TEST_F(ConversationFiles, AFileThatChangesSizeReloadsItsTabOnce) {
  struct Case {
    const char* name;
    WatchedConvo convo;
    fs::path file;
  };
  const std::vector<Case> cases = {
      {"claude", {"tab-c", cli::Engine::claude, "conv-c"}, dir_ / "claude" / "projects" / "-work" / "conv-c.jsonl"},
      {"kiro",
       {"tab-k", cli::Engine::kiro, "conv-k"},
       dir_ / "home" / ".kiro" / "sessions" / "g1" / "conv-k" / "messages.jsonl"},
      {"antigravity",
       {"tab-a", cli::Engine::antigravity, "conv-a"},
       dir_ / "home" / ".gemini" / "antigravity-cli" / "brain" / "conv-a" / ".system_generated" / "logs" /
           "transcript.jsonl"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> reset = written({event::ChatReset{c.convo.tab}});
    // The file has 3 bytes at the first sighting and 14 after the next append. The first round
    // records 3 without an event, since the tab has nothing outdated to reload.
    append(c.file, "{}\n");
    EXPECT_TRUE(check({c.convo}).empty()) << c.name << ": first sighting";
    EXPECT_TRUE(check({c.convo}).empty()) << c.name << ": unchanged";
    append(c.file, "{\"more\":1}\n");
    EXPECT_EQ(check({c.convo}), reset) << c.name << ": grew";
    EXPECT_TRUE(check({c.convo}).empty()) << c.name << ": unchanged after growing";
    fs::remove(c.file);
    // The size drops from 14 to 0, which is a change like any other, so the tab reloads and no
    // longer shows a conversation that is gone.
    EXPECT_EQ(check({c.convo}), reset) << c.name << ": gone counts as empty";
  }
}

// The table keeps one entry for a tab, made up of the conversation and its last size. A different
// conversation or a round without the tab discards the entry, and the next sighting begins again
// in silence.
TEST_F(ConversationFiles, AnotherConversationOrAnAbsenceStartsOver) {
  const fs::path project = dir_ / "claude" / "projects" / "-work";
  append(project / "one.jsonl", "{}\n");
  append(project / "two.jsonl", "{}\n");
  const WatchedConvo one{"tab", cli::Engine::claude, "one"};
  const WatchedConvo two{"tab", cli::Engine::claude, "two"};
  const WatchedConvo three{"tab", cli::Engine::claude, "three"};
  // Not written yet: nothing to follow, so its first lines are a first sighting.
  EXPECT_TRUE(check({three}).empty());
  append(project / "three.jsonl", "{}\n");
  EXPECT_TRUE(check({three}).empty());
  EXPECT_TRUE(check({one}).empty());
  // The tab's program changed conversation: a new entry, no event.
  EXPECT_TRUE(check({two}).empty());
  // "one" grows while the table's entry is for "two". On return there is no older size to compare
  // with, so the growth is not told.
  append(project / "one.jsonl", "{\"x\":1}\n");
  EXPECT_TRUE(check({one}).empty());
  // A round without the tab forgets it; coming back is a first sighting again.
  EXPECT_TRUE(check({}).empty());
  append(project / "one.jsonl", "{\"y\":2}\n");
  EXPECT_TRUE(check({one}).empty());
  // Now "one" was seen in the round just before, so its growth does count. "two", named for the
  // same tab in the same round, is another conversation and adds no event.
  append(project / "one.jsonl", "{\"z\":3}\n");
  EXPECT_EQ(check({one, two}), written({event::ChatReset{"tab"}}));
}

TEST_F(ConversationFiles, AFileIsLocatedOncePerTabAndConversation) {
  const WatchedConvo convo{"tab", cli::Engine::claude, "conv"};
  append(dir_ / "claude" / "projects" / "-a" / "conv.jsonl", "{}\n");
  EXPECT_TRUE(check({convo}).empty());
  // The file moves to another project folder, same size: the file first found is the one
  // followed, and it is gone.
  fs::create_directories(dir_ / "claude" / "projects" / "-b");
  // The move keeps the size at 3 bytes. If the table searched again each round it would find the
  // file in "-b", see no change and tell nothing; the event shows that it holds on to the first
  // path.
  fs::rename(dir_ / "claude" / "projects" / "-a" / "conv.jsonl", dir_ / "claude" / "projects" / "-b" / "conv.jsonl");
  EXPECT_EQ(check({convo}), written({event::ChatReset{"tab"}}));
  // The missing file was recorded as empty, so the next round is quiet, and the copy in "-b" is
  // not taken up.
  EXPECT_TRUE(check({convo}).empty());
}

TEST_F(ConversationFiles, NoHomeFolderSkipsKiro) {
  tr_test::EnvGuard no_home("HOME", std::nullopt);
  EXPECT_TRUE(check({{"tab", cli::Engine::kiro, "conv"}}).empty());
}

// ---- Agent programs in shell tabs, without a terminal ----

TEST(LearnCliAgents, AShellTabWhoseTerminalIsGoneLosesItsProgram) {
  // learn_cli_agents works on the manager's shared state, which is built by hand here, so no
  // manager, thread or program is needed.
  auto shared = std::make_shared<Manager::Shared>();
  Session gone = tab("gone", Status::exited, false);
  gone.view.shell = true;
  gone.view.cli_agent = CliAgent{cli::Engine::claude, "c1"};
  gone.cli_run = CliRun{"/w", 1, 2, 4242};
  shared->inner.sessions.push_back(std::move(gone));
  // A shell tab that never ran an agent has nothing to lose. It must bring neither an event of its
  // own nor a second SessionsChanged.
  Session plain = tab("plain", Status::exited, false);
  plain.view.shell = true;
  shared->inner.sessions.push_back(std::move(plain));

  std::vector<SessionEvent> events;
  learn_cli_agents(shared, events);
  // The chat is reset because its conversation belonged to the program that is gone.
  // SessionsChanged follows, as the tab's view is now different.
  EXPECT_EQ(written(events), written({event::ChatReset{"gone"}, event::SessionsChanged{}}));
  EXPECT_FALSE(shared->inner.sessions[0].view.cli_agent.has_value());
  EXPECT_FALSE(shared->inner.sessions[0].cli_run.has_value());

  events.clear();
  // The first round cleared both the agent and its run record, so a second one finds nothing to
  // drop.
  learn_cli_agents(shared, events);
  EXPECT_TRUE(events.empty());
}

// ---- The watcher of a running manager ----

class Watcher : public ManagerTest {
 protected:
  // The scripts stand in for real agents and are in place before a test opens the manager, so the
  // first program it starts finds them.
  Watcher() {
    fs::create_directories(agents());
    write_fake_shell(true);
    // A terminal agent that draws what it is told to, each screen in one write.
    const std::string clear = "\\033[2J\\033[H";
    // The script switches echo off first, so the commands a test types do not show up on the
    // screen it draws. Each command clears the screen and draws one state; any word without a case
    // of its own, such as "idle", leaves just "> " and that word, which reads as ready.
    write_script(agents() / "agent",
                 "/bin/stty -echo\n"
                 "echo agent-idle\n"
                 "while IFS= read -r cmd; do\n"
                 "  case \"$cmd\" in\n"
                 "    busy) printf '" +
                     clear + "* Thinking (esc to interrupt)\\n' ;;\n    ask0) printf '" + clear +
                     shell_text(draw_which_one(0)) + "' ;;\n    ask2) printf '" + clear +
                     shell_text(draw_which_one(2)) + "' ;;\n    *) printf '" + clear +
                     "> %s\\n' \"$cmd\" ;;\n"
                     "  esac\n"
                     "done\n");
    // Claude Code run by hand: asks, works, then ends, leaving its last screen behind.
    write_script(agents() / "claude", "printf '\\033[2J\\033[H" + shell_text(draw_which_one(0)) +
                                          "'\nread x\n"
                                          "printf '\\033[2J\\033[H* Thinking (esc to interrupt)\\n'\n"
                                          "read x\n");
    // Another program that asks the same question.
    write_script(agents() / "asker", "printf '" + shell_text(draw_which_one(0)) + "'\nread x\n");
  }

  // The text for a printf format inside single quotes.
  static std::string shell_text(const std::string& text) {
    // Single quotes, backslashes and percent signs pass through as they are, so the text must not
    // hold any: they would end the quoting or be taken as printf codes.
    std::string out;
    for (char c : text) {
      // Dropped because the terminal itself turns each newline a program prints into a carriage
      // return and a newline.
      if (c == '\r') continue;
      out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out;
  }

  fs::path agents() const { return dir_ / "agents"; }

  SessionView agent_tab(Manager& m) {
    Settings s = m.settings();
    // The manager starts whatever this setting names as Claude, so the fake agent is launched the
    // same way as the real one.
    s.claude_path = (agents() / "agent").string();
    m.set_settings(s);
    const SessionView v = m.create_agent(std::string("~/work"));
    // The script prints this after it has switched echo off. Waiting for it means that what a test
    // writes next is read as a command and not echoed.
    EXPECT_TRUE(log_->wait_output(v.id, "agent-idle"));
    return v;
  }
  SessionView shell_tab(Manager& m) {
    const SessionView v = m.create_shell(std::string("~/work"));
    // The shell's prompt shows that it is ready to read a command line.
    EXPECT_TRUE(log_->wait_output(v.id, "$ "));
    return v;
  }
  // Waits for the event; its index in the log, or the log's size at the deadline.
  std::size_t wait_for(const SessionEvent& wanted, std::size_t from = 0) {
    const std::string text = write_event(wanted);
    // Set from inside the check below, which may run many times as events arrive. Its value after
    // the last run is the result, so callers compare it with the log's size to tell a find from a
    // timeout.
    std::size_t at = 0;
    log_->wait([&](const auto& events) {
      // Starts at `from` so that an equal event from an earlier step is not taken for the new one.
      for (at = from; at < events.size(); ++at)
        if (write_event(events[at]) == text) return true;
      return false;
    });
    return at;
  }
  std::size_t wait_status(const std::string& id, Status status, std::size_t from = 0) {
    return wait_for(event::StatusChange{id, status, Mode::terminal}, from);
  }
  // A conversation file put in place whole: a round that saw it empty before its first lines
  // would rightly count them as growth.
  void put_whole(const fs::path& file, const std::string& text) {
    // Written under the same home folder so that the rename stays on one file system, where it
    // puts the complete file in place in a single step.
    const fs::path aside = home() / "written-aside.jsonl";
    tr_test::write_file(aside, text);
    fs::create_directories(file.parent_path());
    fs::rename(aside, file);
  }
};

TEST_F(Watcher, AnAgentTabIsBusyReadyOrWaitingByItsScreen) {
  Manager& m = open();
  const SessionView v = agent_tab(m);
  m.write(v.id, "busy\n");
  // Each wait begins at the event found before it, so the statuses are proven to come in this
  // order: busy, ready, waiting.
  std::size_t at = wait_status(v.id, Status::busy);
  m.write(v.id, "idle\n");
  at = wait_status(v.id, Status::ready, at);
  m.write(v.id, "ask0\n");
  const std::size_t asked = wait_status(v.id, Status::waiting, at);
  auto events = log_->all();
  // After a timeout the index equals the size; stopping here avoids comparing an empty tail with
  // the expected events.
  ASSERT_LT(asked, events.size());
  // The whole rest of the log is compared, not just the awaited event, so an extra event from a
  // round in between would fail the test.
  EXPECT_EQ(told(events, at + 1), written({event::PromptChange{v.id, which_one(0)},
                                           event::StatusChange{v.id, Status::waiting, Mode::terminal}}));
  EXPECT_EQ(m.view(v.id)->prompt, which_one(0));

  // Rounds that see the same screen tell nothing; moving the highlight tells the question only.
  std::this_thread::sleep_for(1s);
  m.write(v.id, "ask2\n");
  const std::size_t moved = wait_for(event::PromptChange{v.id, which_one(2)}, asked);
  m.write(v.id, "idle\n");
  wait_status(v.id, Status::ready, moved);
  events = log_->all();
  // The range begins right after the first "waiting" and so includes the second of rest above.
  // That it starts with the moved highlight shows that repeated rounds over one screen told
  // nothing.
  EXPECT_EQ(told(events, asked + 1),
            written({event::PromptChange{v.id, which_one(2)}, event::PromptChange{v.id, std::nullopt},
                     event::StatusChange{v.id, Status::ready, Mode::terminal}}));
}

TEST_F(Watcher, AGrowingTranscriptReloadsTheTabOnce) {
  Manager& m = open();
  const SessionView v = agent_tab(m);
  // An agent tab's transcript carries the tab's own id as its name; the project folder's name does
  // not have to match the tab's folder for it to be found.
  const fs::path transcript = home() / ".claude" / "projects" / "-work" / (v.id + ".jsonl");
  put_whole(transcript, "{}\n");
  // Each status event comes after the file checks of its round: once a round that began after
  // a change has told its status, that change has been seen.
  const auto round_after = [&](std::size_t from) {
    // Going to busy and back to ready forces two status events, each of which takes a round of the
    // watcher to tell.
    m.write(v.id, "busy\n");
    from = wait_status(v.id, Status::busy, from);
    m.write(v.id, "idle\n");
    return wait_status(v.id, Status::ready, from);
  };
  std::size_t at = round_after(0);
  // Run twice so that a reset told late would still be in the log before it is counted.
  at = round_after(at);
  EXPECT_EQ(count_of(log_->all(), event::ChatReset{v.id}), 0u) << "the first sighting";

  std::ofstream(transcript, std::ios::app) << "{\"type\":\"user\"}\n";
  at = round_after(at);
  // Rounds after the one that saw the growth must stay silent. This gives a repeated reset the
  // time to appear, and the count below has to remain 1.
  at = round_after(at);
  EXPECT_EQ(count_of(log_->all(), event::ChatReset{v.id}), 1u);
}

// Follows one program through its life in a shell tab: found, asking, working, ended. A second
// shell tab shows the same question from a program that is not an agent and must cause no events
// at all.
TEST_F(Watcher, ClaudeRunInAShellTabIsFollowedUntilItEnds) {
  Manager& m = open();
  const SessionView other = shell_tab(m);
  m.write(other.id, "sh " + (agents() / "asker").string() + "\n");
  // "Cherry" is the last word the script draws, so the whole question is on that tab's screen
  // before the log position is taken.
  ASSERT_TRUE(log_->wait_output(other.id, "Cherry"));
  const std::size_t drawn = log_->size();

  const SessionView v = shell_tab(m);
  // The id given on the command line is taken as the conversation, so it is known at once and no
  // transcript has to be searched for.
  m.write(v.id, (agents() / "claude").string() + " --session-id abc\n");
  const std::size_t found = wait_for(event::ChatReset{v.id});
  const std::size_t asked = wait_status(v.id, Status::waiting, found);
  auto events = log_->all();
  ASSERT_LT(asked, events.size());
  // Finding the program comes first, as a reset and a change of the tabs; only then is the screen
  // read as an agent's, which gives the question and the status.
  EXPECT_EQ(told(events, found),
            written({event::ChatReset{v.id}, event::SessionsChanged{}, event::PromptChange{v.id, which_one(0)},
                     event::StatusChange{v.id, Status::waiting, Mode::terminal}}));
  EXPECT_EQ(m.view(v.id)->cli_agent, (CliAgent{cli::Engine::claude, "abc"}));
  // The same program seen in later rounds changes nothing; a program that is no agent makes
  // no question of what it draws.
  EXPECT_EQ(m.view(other.id)->status, Status::ready);
  EXPECT_FALSE(m.view(other.id)->prompt.has_value());
  EXPECT_FALSE(m.view(other.id)->cli_agent.has_value());

  // An empty line ends the script's first `read`, and it goes on to draw its busy screen.
  m.write(v.id, "\n");
  const std::size_t busy = wait_status(v.id, Status::busy, asked);
  // It ends with "esc to interrupt" still on the screen: the shell is back and ready.
  m.write(v.id, "\n");
  const std::size_t ready = wait_status(v.id, Status::ready, busy);
  events = log_->all();
  ASSERT_LT(ready, events.size());
  // The end of the program is noticed before the screen is read in that round. The tab therefore
  // counts as a plain shell again and becomes ready although the busy text is still there.
  EXPECT_EQ(told(events, asked + 1),
            written({event::PromptChange{v.id, std::nullopt}, event::StatusChange{v.id, Status::busy, Mode::terminal},
                     event::ChatReset{v.id}, event::SessionsChanged{},
                     event::StatusChange{v.id, Status::ready, Mode::terminal}}));
  EXPECT_FALSE(m.view(v.id)->cli_agent.has_value());
  // Begins where the asking tab had finished drawing, so the events of its creation are left out.
  for (const std::string& e : told(events, drawn))
    EXPECT_EQ(e.find(other.id), std::string::npos) << "the asking tab was told about: " << e;
}

TEST_F(Watcher, TheConversationOfAProgramIsFoundInItsFolderUnlessTaken) {
  Manager& m = open();
  const SessionView taker = shell_tab(m);
  const SessionView v = shell_tab(m);
  // Started without an id, so the program is known before its conversation is. The view holds
  // Claude with no conversation until a transcript turns up in the folder.
  m.write(v.id, (agents() / "claude").string() + "\n");
  const std::size_t found = wait_for(event::ChatReset{v.id});
  ASSERT_LT(found, log_->size());
  EXPECT_EQ(m.view(v.id)->cli_agent, (CliAgent{cli::Engine::claude, std::nullopt}));

  // The newest transcript in the program's folder belongs to another tab.
  const fs::path project = home() / ".claude" / "projects" / cli::claude_slug(m.view(v.id)->cwd);
  fs::create_directories(project);
  tr_test::write_file(project / "free.jsonl", "{}\n");
  tr_test::write_file(project / (taker.id + ".jsonl"), "{}\n");
  // Two seconds ahead of the clock makes this file clearly the newer one. Taking the newest file
  // without checking would pick it; it bears another tab's id, so the older "free" has to be
  // chosen.
  fs::last_write_time(project / (taker.id + ".jsonl"), fs::file_time_type::clock::now() + 2s);
  // Searching from behind the first reset, which told of the program. The second one tells that
  // its conversation is now known and the chat can be loaded.
  const std::size_t learned = wait_for(event::ChatReset{v.id}, found + 1);
  ASSERT_LT(learned, log_->size());
  EXPECT_EQ(m.view(v.id)->cli_agent, (CliAgent{cli::Engine::claude, "free"}));
}

TEST_F(Watcher, TwoProgramsStartedInOneFolderDoNotShareAConversation) {
  Manager& m = open();
  const SessionView first = shell_tab(m);
  const SessionView second = shell_tab(m);
  const SessionView marker = shell_tab(m);
  for (const SessionView* v : {&first, &second}) {
    m.write(v->id, (agents() / "claude").string() + "\n");
    // Each program is known and asking before the next one starts, and both are running before any
    // transcript exists. They then compete for the single file that appears.
    wait_status(v->id, Status::waiting);
  }
  // Both shells were opened in the same folder, so the slug made from the first tab's folder is
  // the right one for the second as well.
  const fs::path project = home() / ".claude" / "projects" / cli::claude_slug(first.cwd);
  put_whole(project / "free.jsonl", "{}\n");
  // Two resets for the two programs found and a third for the one that gets the conversation.
  // Which of the tabs wins is left open, so the counts are added up.
  ASSERT_TRUE(log_->wait([&](const auto& events) {
    return count_of(events, event::ChatReset{first.id}) + count_of(events, event::ChatReset{second.id}) >= 3;
  }));
  // A program found in a later round: the lookups of that round have been told by the time
  // its status is.
  m.write(marker.id, (agents() / "claude").string() + "\n");
  wait_status(marker.id, Status::waiting);

  const auto events = log_->all();
  // Still exactly 3 after the extra round. A fourth would mean that the other program had taken
  // the same file.
  EXPECT_EQ(count_of(events, event::ChatReset{first.id}) + count_of(events, event::ChatReset{second.id}), 3u);
  const std::optional<CliAgent> a = m.view(first.id)->cli_agent;
  const std::optional<CliAgent> b = m.view(second.id)->cli_agent;
  ASSERT_TRUE(a && b);
  // One has "free" and the other still has no conversation, which also makes them differ.
  EXPECT_NE(a->conversation, b->conversation);
  EXPECT_TRUE(a->conversation == "free" || b->conversation == "free");
}

TEST_F(Watcher, EndsAtShutdownAndWhenTheManagerIsGone) {
  const auto count_threads = [] {
    // Linux lists each thread of the process as one entry in this folder, so threads can be
    // counted without any help from the manager.
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  // Taken before the first manager is opened; both endings below have to come back to this number.
  const std::size_t threads = count_threads();
  const auto wait_threads = [&](std::size_t n) {
    // Threads end some time after they are told to, so the count is polled until it matches or the
    // deadline passes, and is then read once more for the result.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (count_threads() != n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return count_threads() == n;
  };

  // Dropped without a shutdown: the watchers end on their own.
  open();
  EXPECT_GE(count_threads(), threads + 2);
  // Dropping the manager without calling shutdown must be enough: a watcher that kept its state
  // alive would go on running and the count would never fall.
  manager_.reset();
  EXPECT_TRUE(wait_threads(threads)) << count_threads() << " threads, " << threads << " before";

  // Shut down while an agent keeps changing its screen: nothing is told afterwards.
  Manager& m = open();
  const SessionView v = agent_tab(m);
  m.write(v.id, "busy\n");
  wait_status(v.id, Status::busy);
  m.shutdown();
  // Taken once shutdown has returned. From here on the log must not grow, even though the agent
  // was busy a moment before.
  const std::size_t after = log_->size();
  EXPECT_TRUE(wait_threads(threads)) << count_threads() << " threads, " << threads << " before";
  std::this_thread::sleep_for(1s);
  const auto events = log_->all();
  // Reports each late event by its text, so a failure shows what was told and not merely that the
  // log grew.
  for (std::size_t i = after; i < events.size(); ++i) ADD_FAILURE() << "after shutdown: " << write_event(events[i]);
}

}  // namespace
