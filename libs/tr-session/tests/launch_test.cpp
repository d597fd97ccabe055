// Launching tabs by kind: shells, custom commands, questions before agents, Claude Code's
// command line through a fake program, and start failures shown in the tab.
#include <signal.h>

#include <set>

#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "tr_core/base/json.hpp"
#include "tr_session/agents/trust.hpp"
#include "tr_session/platform/spawn.hpp"

namespace {

namespace grade = tr_grade::grade;
using namespace session_test;
using namespace tr_session;

// Cuts text at its NULs, the form in which `env -0` and the fake program's printf write their
// entries. "a\0\0" gives {"a", ""}, so an empty argument is kept, and empty text gives an empty
// list. Each entry, the last one too, must carry its closing NUL.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A tab's exit line: dim, between line ends.
std::string exit_line(const std::string& text) { return "\r\n\x1b[2m" + text + "\x1b[0m\r\n"; }
// A start failure's line. It has no line end in front, unlike an exit line, so it can be compared
// with the whole output of a tab that never ran a program.
std::string red_line(const std::string& text) { return "\x1b[31m" + text + "\x1b[0m\r\n"; }

class Launch : public ManagerTest {
 protected:
  // The files are named after the script's process id, so two starts don't overwrite each other.
  // The arguments go to a .tmp file that is renamed to .args as the last step. take_record() looks
  // for .args, so by the time it finds one the .env and .cwd files are complete.
  Launch() {
    // Records its arguments, environment and folder, then waits for input like an agent.
    write_script(bin() / "claude",
                 "f=\"$TR_TEST_RECORD/claude-$$\"\n"
                 "env -0 > \"$f.env\"\n"
                 "pwd > \"$f.cwd\"\n"
                 "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$f.tmp\"\n"
                 "mv \"$f.tmp\" \"$f.args\"\n"
                 "echo claude-ready\n"
                 "while IFS= read -r line; do :; done\n");
  }

  // What one start of the fake program saw. `env` is the raw NUL-separated list, `cwd` still ends
  // in the newline that pwd prints, and `pid` comes from the file name.
  struct Record {
    std::vector<std::string> args;
    std::string env;
    std::string cwd;
    pid_t pid = 0;
  };
  // Waits for the one start the fake Claude recorded, then forgets it.
  Record take_record() {
    fs::path found;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (found.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : fs::directory_iterator(records()))
        if (e.path().extension() == ".args") found = e.path();
      if (found.empty()) std::this_thread::sleep_for(10ms);
    }
    // Thrown rather than asserted because the function returns a value; the exception fails the
    // calling test.
    if (found.empty()) throw std::runtime_error("the fake claude recorded no start");
    fs::path stem = found;
    stem.replace_extension();
    // For "claude-1234.args" the stem is "claude-1234", and cutting the 7 characters of "claude-"
    // leaves the process id 1234.
    Record r{split_nul(tr_test::read_file(found)), tr_test::read_file(stem.string() + ".env"),
             tr_test::read_file(stem.string() + ".cwd"), std::stoi(stem.filename().string().substr(7))};
    // Removes the files of every start, so the next call waits for a new one. A test that starts
    // the program twice must take the first record before causing the second start.
    for (const auto& e : fs::directory_iterator(records())) fs::remove(e.path());
    return r;
  }

  // Both the agent and the shell flag are false, so the command id alone decides what the tab
  // runs.
  SessionView custom_tab(Manager& m, const std::string& command_id) {
    return m.add_session(std::string("~/work"), false, false, std::nullopt, std::nullopt, std::nullopt, command_id);
  }
};

TEST_F(Launch, AShellTabRunsTheLoginShellWithTheTerminalEnvironment) {
  // Both variables are set in the test's own environment, where a child would inherit them unless
  // the launch takes them out. `${NAME-none}` prints "none" only for an unset variable, so one
  // passed on empty would fail too.
  tr_test::EnvGuard leaked("TR_PERMISSION_MODE", "bypassPermissions");
  tr_test::EnvGuard nested("CLAUDECODE", "1");
  Manager& m = open();
  const SessionView v = m.create_shell(std::string("~/work"));
  ASSERT_TRUE(log_->wait_output(v.id, "$ "));
  EXPECT_EQ(m.view(v.id)->status, Status::ready);
  m.write(v.id,
          "echo \"T=$TERM C=$COLORTERM P=$TERM_PROGRAM M=${TR_PERMISSION_MODE-none} N=${CLAUDECODE-none}\"; pwd\n");
  // The terminal echoes the typed line, but that holds "N=${CLAUDECODE-none}", so "N=none" can
  // only come from the command's output.
  ASSERT_TRUE(log_->wait_output(v.id, "N=none"));
  ASSERT_TRUE(log_->wait_output(v.id, work().string() + "\r\n"));
  const auto events = log_->all();
  const std::string out = EventLog::output(events, v.id);
  EXPECT_NE(out.find("T=xterm-256color C=truecolor P=Tallowreach M=none N=none"), std::string::npos) << out;

  // Each chunk's offset is the count of the bytes before it; the snapshot ends where they end.
  std::uint64_t total = 0;
  // A reset starts the count again at 0. After it, a first chunk of 10 bytes has offset 0 and the
  // next one offset 10.
  for (const auto& e : events) {
    if (auto* r = std::get_if<event::PtyReset>(&e); r && r->id == v.id) total = 0;
    if (auto* p = std::get_if<event::Pty>(&e); p && p->id == v.id) {
      EXPECT_EQ(p->offset, total);
      total += decode_base64(p->data).size();
    }
  }
  const Snapshot snap = m.pty_snapshot(v.id);
  // More output may arrive between copying the events and taking the snapshot, so the snapshot may
  // be longer than what was counted but must begin with the same bytes.
  EXPECT_GE(snap.offset, total);
  EXPECT_TRUE(decode_base64(snap.data).starts_with(out.substr(0, total)));
  EXPECT_NE(m.pty_screen(v.id).text.find("N=none"), std::string::npos);
}

TEST_F(Launch, AnEndedShellShowsItsExitCodeAndTakesNoInput) {
  Manager& m = open();
  const SessionView v = m.create_shell(std::string("~/work"));
  ASSERT_TRUE(log_->wait_output(v.id, "$ "));
  m.write(v.id, "exit 3\n");
  ASSERT_TRUE(log_->wait_status(v.id, Status::exited));
  // The log is read as soon as the exited status is seen, so this relies on the exit line being
  // reported before that status.
  EXPECT_NE(EventLog::output(log_->all(), v.id).find(exit_line("[shell exited with code 3]")), std::string::npos);
  EXPECT_NE(m.pty_screen(v.id).text.find("[shell exited with code 3]"), std::string::npos);
  // An ended tab still exists, so it fails with another message than an unknown id does.
  EXPECT_EQ(message_of([&] { m.write(v.id, "x"); }), "session is not running in terminal mode");
  EXPECT_EQ(message_of([&] { m.write("unknown", "x"); }), "no session unknown");
}

TEST_F(Launch, CustomCommandsRunTheirLineAndFailInTheTab) {
  Manager& m = open();
  Settings s = m.settings();
  // The arithmetic shows that a shell runs the line: passed on literally, it would not print
  // "built-5". The second entry holds spaces only, which counts as empty.
  s.custom_commands = {CustomCommand{"build", "Build", "echo built-$((2+3))", std::nullopt},
                       CustomCommand{"blank", "Blank one", "   ", std::nullopt}};
  // `s` is a copy, so each later change to it takes effect only through another set_settings().
  m.set_settings(s);

  const SessionView ok = custom_tab(m, "build");
  ASSERT_TRUE(log_->wait_status(ok.id, Status::exited));
  const std::string out = EventLog::output(log_->all(), ok.id);
  EXPECT_NE(out.find("built-5"), std::string::npos);
  EXPECT_NE(out.find(exit_line("[Build exited with code 0]")), std::string::npos);

  // A tab with both a custom command and the shell flag runs the command.
  const SessionView both =
      m.add_session(std::string("~/work"), false, true, std::nullopt, std::nullopt, std::nullopt, "build");
  ASSERT_TRUE(log_->wait_output(both.id, exit_line("[Build exited with code 0]")));

  // A child ended by a signal reports code 1.
  s.custom_commands.push_back(CustomCommand{"killed", "Killed", "kill -KILL $$", std::nullopt});
  m.set_settings(s);
  const SessionView killed = custom_tab(m, "killed");
  ASSERT_TRUE(log_->wait_output(killed.id, exit_line("[Killed exited with code 1]")));

  struct Case {
    std::string command_id;
    std::string error;
  };
  // One command is configured but blank, the other was never configured. Adding such a tab doesn't
  // throw: it comes back exited, with the error in red in its terminal.
  for (const Case& c : {Case{"blank", "custom command `Blank one` is empty"},
                        Case{"gone", "custom command `gone` is no longer configured"}}) {
    const SessionView v = custom_tab(m, c.command_id);
    EXPECT_EQ(v.status, Status::exited);
    EXPECT_EQ(v.mode, Mode::terminal);
    EXPECT_NE(EventLog::output(log_->all(), v.id).find(red_line("Could not start custom command: " + c.error)),
              std::string::npos);
    // An explicit launch of the same tab throws, with the bare error and without the "Could not
    // start custom command: " prefix that the tab shows.
    EXPECT_EQ(message_of([&] { m.launch(v.id); }), c.error);
  }

  // A removed entry's id names the exit line.
  const SessionView later = custom_tab(m, "build");
  ASSERT_TRUE(log_->wait_status(later.id, Status::exited));
  s.custom_commands = {CustomCommand{"wait", "Wait", "read x; exit 4", std::nullopt}};
  m.set_settings(s);
  const SessionView w = custom_tab(m, "wait");
  ASSERT_TRUE(log_->wait_status(w.id, Status::ready));
  // The entry goes away while its child still waits in `read x`. The newline then lets the child
  // exit with 4, and the line reads "[wait ...", the id, instead of "[Wait ...", the title that
  // can't be looked up any more.
  s.custom_commands.clear();
  m.set_settings(s);
  m.write(w.id, "\n");
  ASSERT_TRUE(log_->wait_output(w.id, exit_line("[wait exited with code 4]")));
}

TEST_F(Launch, AShellThatCannotStartIsARedLine) {
  const fs::path broken = bin() / "not-executable";
  tr_test::write_file(broken, "#!/bin/sh\n");
  tr_test::EnvGuard shell("SHELL", broken.string());
  Manager& m = open();
  const SessionView v = m.create_shell(std::string("~/work"));
  EXPECT_EQ(v.status, Status::exited);
  const std::string out = EventLog::output(log_->all(), v.id);
  // Only the parts around the reason are compared; the reason itself, after the colon, is left
  // open.
  EXPECT_TRUE(out.starts_with("\x1b[31mCould not start " + broken.string() + ": ")) << out;
  EXPECT_TRUE(out.ends_with("\x1b[0m\r\n"));
  // Any error will do here; "(no error)" is what message_of() gives when nothing was thrown.
  EXPECT_NE(message_of([&] { m.launch(v.id); }), "(no error)");
}

TEST_F(Launch, TheRingKeepsTheNewestOutput) {
  Manager& m = open();
  Settings s = m.settings();
  // Writes 600000 letters, more than the 524288 bytes that a snapshot keeps.
  s.custom_commands = {CustomCommand{"big", "Big", "head -c 600000 /dev/zero | tr '\\0' a", std::nullopt}};
  m.set_settings(s);
  const SessionView v = custom_tab(m, "big");
  ASSERT_TRUE(log_->wait_status(v.id, Status::exited));
  const std::string out = EventLog::output(log_->all(), v.id);
  ASSERT_TRUE(out.starts_with(std::string(600000, 'a')));
  const Snapshot snap = m.pty_snapshot(v.id);
  // The offset counts all bytes ever written, not those kept. The kept data therefore starts at
  // offset - 524288, which here drops the 75712 oldest letters and as many more as the exit line
  // has bytes.
  EXPECT_EQ(snap.offset, out.size());
  EXPECT_EQ(decode_base64(snap.data), out.substr(out.size() - 524288));
}

TEST_F(Launch, ResizingKeepsAtLeastTwoAndReachesTheTerminal) {
  Manager& m = open();
  const SessionView v = m.create_shell(std::string("~/work"));
  ASSERT_TRUE(log_->wait_output(v.id, "$ "));
  // The arguments are columns, then rows; 0 and 1 are both raised to 2.
  m.resize(v.id, 0, 1);
  const ScreenText small = m.pty_screen(v.id);
  EXPECT_EQ(small.cols, 2);
  EXPECT_EQ(small.rows, 2);
  m.resize(v.id, 90, 25);
  m.write(v.id, "stty size\n");
  // stty prints rows before columns, so 90 columns by 25 rows reads "25 90". This shows that the
  // size reached the real terminal and not just the manager's own screen.
  ASSERT_TRUE(log_->wait_output(v.id, "25 90"));
  EXPECT_EQ(m.pty_screen(v.id).cols, 90);
  EXPECT_EQ(message_of([&] { m.resize("unknown", 1, 1); }), "no session unknown");
}

TEST_F(Launch, AnAgentInTheHomeFolderAsksFirst) {
  Manager& m = open();
  const SessionView v = m.create_agent(std::string("~"));
  // While the question is open no program runs, which is why the write below is refused.
  EXPECT_EQ(v.status, Status::waiting);
  ASSERT_TRUE(v.prompt.has_value());
  EXPECT_EQ(*v.prompt, trust::home_prompt("Claude"));
  EXPECT_EQ(message_of([&] { m.write(v.id, "x"); }), "session is not running in terminal mode");

  // A relaunch clears the question first, then asks again.
  const std::size_t from = log_->size();
  m.launch(v.id);
  std::vector<std::string> seen;
  const auto events = log_->all();
  for (std::size_t i = from; i < events.size(); ++i) seen.push_back(write_event(events[i]));
  // Exactly four events: asking again starts no process, so nothing else can come in between, and
  // all of them are in the log when launch() returns.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], R"({"type":"prompt","id":")" + v.id + R"(","prompt":null})");
  EXPECT_EQ(seen[1], R"({"type":"status","id":")" + v.id + R"(","status":"starting","mode":"terminal"})");
  EXPECT_TRUE(seen[2].starts_with(R"({"type":"prompt","id":")" + v.id + R"(","prompt":{"question":)"));
  EXPECT_EQ(seen[3], R"({"type":"status","id":")" + v.id + R"(","status":"waiting","mode":"terminal"})");

  // With agents allowed in the home folder it starts at once.
  Settings s = m.settings();
  s.allow_home = true;
  m.set_settings(s);
  // Changing the setting doesn't answer the open question here; the tab is launched again to get
  // past it.
  m.launch(v.id);
  EXPECT_EQ(m.view(v.id)->status, Status::ready);
  EXPECT_FALSE(m.view(v.id)->prompt.has_value());
  EXPECT_EQ(take_record().cwd, home().string() + "\n");
}

TEST_F(Launch, AnEngineTabAsksWithItsLabelThenRunsItsTerminalProgram) {
  Manager& m = open();
  Settings s = m.settings();
  // The two command lists are the chat program, then the terminal program. "kiro" has only the
  // second and "bare" only the first.
  s.engines = {engines::Engine{"kiro", "Kiro CLI", {}, {"kiro-cli"}, std::nullopt},
               engines::Engine{"bare", "Bare", {"bare-acp"}, {}, std::nullopt}};
  m.set_settings(s);
  const SessionView home_tab =
      m.add_session(std::string("~"), true, false, std::string("kiro"), std::nullopt, std::nullopt, std::nullopt);
  // kiro-cli isn't installed yet, and still the tab waits instead of failing: the home folder
  // question comes before the search for the program.
  EXPECT_EQ(home_tab.status, Status::waiting);
  EXPECT_EQ(*home_tab.prompt, trust::home_prompt("Kiro CLI"));

  // Not installed: the failure in red in the tab's own terminal.
  const SessionView v =
      m.add_session(std::string("~/work"), true, false, std::string("kiro"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(v.status, Status::exited);
  EXPECT_EQ(EventLog::output(log_->all(), v.id),
            red_line("Could not start the agent: Kiro CLI is not installed (kiro-cli not found)"));
  const SessionView bare =
      m.add_session(std::string("~/work"), true, false, std::string("bare"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(bare.status, Status::exited);
  EXPECT_EQ(EventLog::output(log_->all(), bare.id),
            red_line("Could not start the agent: Bare has no terminal UI; use chat mode"));

  // The program appears after the first failure. Launching the same tab again finds it, so a
  // failed search isn't remembered.
  write_script(bin() / "kiro-cli", "echo kiro-running \"$@\"\nwhile IFS= read -r line; do :; done\n");
  m.launch(v.id);
  EXPECT_TRUE(log_->wait_output(v.id, "kiro-running"));
  EXPECT_EQ(m.view(v.id)->status, Status::ready);
}

TEST_F(Launch, ChatModeAsksForTrustThenStartsTheStreamingChild) {
  tr_test::EnvGuard leaked("TR_PERMISSION_MODE", "bypassPermissions");
  tr_test::EnvGuard nested("CLAUDE_CODE_SESSION_ID", "outer");
  Manager& m = open();
  Settings s = m.settings();
  // New agent tabs take their mode from this setting, so it must be set before create_agent().
  s.mode = Mode::chat;
  m.set_settings(s);
  const SessionView untrusted = m.create_agent(std::string("~/work"));
  EXPECT_EQ(untrusted.status, Status::waiting);
  EXPECT_EQ(untrusted.prompt->question, trust::prompt(work().string(), "Claude").question);
  m.close(untrusted.id);

  manager_->shutdown();
  // Trust is written to disk after the first manager has shut down and before the next one opens,
  // so the new manager finds the folder already trusted and starts the child without asking.
  trust::Folders::open(data(), user()).trust(work());
  Manager& again = open();
  const SessionView v = again.create_agent(std::string("~/work"));
  EXPECT_EQ(v.status, Status::ready);
  EXPECT_EQ(v.mode, Mode::chat);
  const Record r = take_record();
  // The tab's own id is handed over as Claude's session id, which lets a later start resume the
  // conversation.
  EXPECT_EQ(r.args, (std::vector<std::string>{"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                              "--verbose", "--permission-prompt-tool", "stdio", "--session-id", v.id,
                                              "--permission-mode", "default"}));
  EXPECT_EQ(r.cwd, work().string() + "\n");
  const std::vector<std::string> env = split_nul(r.env);
  const std::set<std::string> vars(env.begin(), env.end());
  // The child gets the PATH of the login environment that the manager holds, whatever PATH the
  // test itself runs with.
  EXPECT_TRUE(vars.contains("PATH=" + again.login()->path()));
  for (const auto& entry : env) {
    EXPECT_FALSE(entry.starts_with("TR_PERMISSION_MODE=")) << entry;
    EXPECT_FALSE(entry.starts_with("CLAUDE_CODE_SESSION_ID=")) << entry;
  }
  // The chat_reset comes before the status of the started child; no notice was added.
  const auto events = log_->all();
  // events.size() stands for "not found". A missing reset then fails the first comparison below,
  // and a missing ready status, which would pass it, fails the second.
  std::size_t reset = events.size();
  std::size_t ready = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (auto* c = std::get_if<event::ChatReset>(&events[i]); c && c->id == v.id && reset == events.size()) reset = i;
    if (auto* st = std::get_if<event::StatusChange>(&events[i]); st && st->id == v.id && st->status == Status::ready)
      ready = std::min(ready, i);
    if (auto* c = std::get_if<event::Chat>(&events[i])) {
      EXPECT_NE(c->id, v.id) << write_event(events[i]);
    }
  }
  EXPECT_LT(reset, ready);
  EXPECT_NE(ready, events.size());
  again.close(v.id);

  // Without any Claude program the notice names the missing program.
  fs::remove(bin() / "claude");
  const SessionView missing = again.create_agent(std::string("~/work"));
  const auto later = log_->all();
  // Two more events follow the notice, so it is third from the end. A change in what a failed chat
  // start reports would move it.
  auto* last_chat = std::get_if<event::Chat>(&later[later.size() - 3]);
  ASSERT_NE(last_chat, nullptr) << write_event(later[later.size() - 3]);
  EXPECT_EQ(last_chat->id, missing.id);
  EXPECT_EQ(std::get<chat::Notice>(last_chat->item).text,
            "Could not start claude: could not find the `claude` CLI on PATH; install Claude Code or set its path in "
            "Settings");
}

TEST_F(Launch, ClaudeGetsItsCommandLineArgumentForArgument) {
  Manager& m = open();
  // These arguments are used when no agent set-up is given; the cases with a set-up below expect
  // them to be replaced by its own.
  m.set_plain_args({"--settings", "/saving/settings.json"});
  const std::string app_note =
      "The app being built: the user's app runs at http://localhost:5173. If it doesn't answer, start it from the "
      "project folder with `npm run dev` (in the background, so the session isn't blocked) and wait until it "
      "answers. To see or use its UI, open it in the Tallowreach microbrowser with `tr test http://localhost:5173 "
      "\"<what to check>\" --target microbrowser`, or a .side file run with --target microbrowser (see the "
      "microbrowser note), so the user watches; check UI changes there before saying they work.";
  fs::create_directories(home() / ".claude");
  // Claude's own settings. Their model and effort are expected on the command line only with an
  // agent set-up, and the model loses its spaces.
  tr_test::write_file(home() / ".claude" / "settings.json", R"({"model": " sonnet ", "effortLevel": "high"})");

  struct Case {
    std::string name;
    std::function<void(Settings&)> settings;
    std::optional<std::string> note;
    std::optional<AgentLaunch> agent;
    std::vector<std::string> tail;  // after "--session-id" and the id
  };
  AgentLaunch memory;
  memory.args = {"--mcp-config", "/m/mcp.json", "--settings", "/m/settings.json"};
  memory.note = "MEMORY NOTE";
  // This set-up names its model, so "sonnet" from the settings file must not be added, while the
  // effort still is. Its empty note must not produce an --append-system-prompt.
  AgentLaunch memory_with_model = memory;
  memory_with_model.args = {"--model", "haiku"};
  memory_with_model.note = "";
  // The notes are joined in the order desktop, app or memory, with a blank line between them. A
  // note of spaces only, as in the yolo case, adds no argument.
  const std::vector<Case> cases = {
      {"defaults",
       [](Settings&) {},
       std::nullopt,
       std::nullopt,
       {"--permission-mode", "default", "--settings", "/saving/settings.json"}},
      {"model, permission mode, agent, app",
       [](Settings& s) {
         s.model = " opus ";
         // An explicit permission mode beats yolo on the command line: "plan" is passed, not
         // "bypassPermissions".
         s.permission_mode = "plan";
         s.permissions = grade::Mode::yolo;
         s.agent = "reviewer";
         s.app_url = "http://localhost:5173";
         s.app_start = "npm run dev";
       },
       std::string("DESKTOP NOTE"),
       std::nullopt,
       {"--model", "opus", "--permission-mode", "plan", "--agent", "reviewer", "--append-system-prompt",
        "DESKTOP NOTE\n\n" + app_note, "--settings", "/saving/settings.json"}},
      {"yolo",
       [](Settings& s) { s.permissions = grade::Mode::yolo; },
       std::string("  "),
       std::nullopt,
       {"--permission-mode", "bypassPermissions", "--settings", "/saving/settings.json"}},
      {"agent set-up pins model and effort",
       [](Settings&) {},
       std::string("DESKTOP NOTE"),
       memory,
       {"--permission-mode", "default", "--append-system-prompt", "DESKTOP NOTE\n\nMEMORY NOTE", "--mcp-config",
        "/m/mcp.json", "--settings", "/m/settings.json", "--model", "sonnet", "--effort", "high"}},
      {"agent set-up naming a model",
       [](Settings&) {},
       std::nullopt,
       memory_with_model,
       {"--permission-mode", "default", "--model", "haiku", "--effort", "high"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from default settings, and the note and the agent set-up are set each time as well,
    // so nothing carries over from the case before.
    Settings s;
    c.settings(s);
    m.set_settings(s);
    m.set_note(c.note);
    m.set_agent(c.agent);
    const SessionView v = m.create_agent(std::string("~/work"));
    ASSERT_EQ(v.status, Status::ready);
    const Record r = take_record();
    std::vector<std::string> expected = {"--session-id", v.id};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(r.args, expected);
    EXPECT_EQ(r.cwd, work().string() + "\n");
    // The variable follows the yolo setting and not the --permission-mode argument: the second
    // case passes "plan" and still has it in its environment.
    const bool yolo = s.permissions == grade::Mode::yolo;
    EXPECT_EQ(r.env.find("TR_PERMISSION_MODE=bypassPermissions") != std::string::npos, yolo);
    // A tab left open could be restarted by the next case's set_settings(), and that start would
    // leave a second record for take_record() to pick up.
    m.close(v.id);
  }
}

TEST_F(Launch, AClaudeTabResumesItsConversationAndIsNotedOnce) {
  Manager& m = open();
  const SessionView v = m.create_claude_agent(std::string("~/work"), "named");
  EXPECT_EQ(take_record().args,
            (std::vector<std::string>{"--session-id", v.id, "--permission-mode", "default", "--agent", "named"}));
  const fs::path project = home() / ".claude" / "projects" / "-work";
  fs::create_directories(project);
  // A transcript named after the tab's id is what turns --session-id into --resume at the next
  // launch. The agent's name is passed again.
  tr_test::write_file(project / (v.id + ".jsonl"), R"({"type":"user","message":{"role":"user","content":"hi"}})"
                                                   "\n");
  m.launch(v.id);
  EXPECT_EQ(take_record().args,
            (std::vector<std::string>{"--resume", v.id, "--permission-mode", "default", "--agent", "named"}));
  // Two launches have taken place, yet the id is listed once.
  EXPECT_EQ(tr_test::read_file(data() / "claude-tabs.txt"), v.id + "\n");
}

}  // namespace

namespace {

using namespace session_test;
using namespace tr_session;

// The ids of the tabs whose status was reported from event `from` on.
std::set<std::string> reported(const std::vector<SessionEvent>& events, std::size_t from) {
  // A set, because one restart may report several statuses for the same tab.
  std::set<std::string> out;
  for (std::size_t i = from; i < events.size(); ++i)
    if (auto* s = std::get_if<event::StatusChange>(&events[i])) out.insert(s->id);
  return out;
}

class Relaunch : public Launch {};

TEST_F(Relaunch, ChangingTheModeRestartsOnlyRunningAgentTabs) {
  // Chat mode asks about untrusted folders, so without this the restart below would end in a
  // question instead of a ready tab.
  trust::Folders::open(data(), user()).trust(work());
  fs::create_directories(data());
  // The saved tab must be on disk before open(). It comes up stopped and serves as the agent tab
  // that a mode change must leave alone.
  tr_test::write_file(data() / "sessions.json",
                      R"({"sessions": [{"id": "restored", "title": "r", "cwd": "/tmp", "agent": true}]})");
  Manager& m = open();
  Settings s = m.settings();
  s.custom_commands = {CustomCommand{"wait", "Wait", "read x", std::nullopt}};
  m.set_settings(s);
  const SessionView agent = m.create_agent(std::string("~/work"));
  ASSERT_EQ(agent.status, Status::ready);
  const SessionView shell = m.create_shell(std::string("~/work"));
  const SessionView custom =
      m.add_session(std::string("~/work"), false, false, std::nullopt, std::nullopt, std::nullopt, "wait");
  ASSERT_TRUE(log_->wait_output(shell.id, "$ "));
  ASSERT_TRUE(log_->wait_status(custom.id, Status::ready));

  // The same settings again: saved, nothing restarted.
  fs::remove(data() / "sessions.json");
  std::size_t from = log_->size();
  m.set_settings(m.settings());
  EXPECT_TRUE(fs::exists(data() / "sessions.json"));
  EXPECT_TRUE(reported(log_->all(), from).empty());

  // Clears the first record, so that the one taken after the mode change belongs to the restart.
  take_record();  // the agent's terminal start
  from = log_->size();
  s = m.settings();
  s.mode = Mode::chat;
  m.set_settings(s);
  EXPECT_EQ(reported(log_->all(), from), std::set<std::string>{agent.id});
  EXPECT_EQ(m.view(agent.id)->status, Status::ready);
  EXPECT_EQ(m.view(agent.id)->mode, Mode::chat);
  EXPECT_EQ(m.view(shell.id)->status, Status::ready);
  EXPECT_EQ(m.view(custom.id)->status, Status::ready);
  EXPECT_EQ(m.view("restored")->status, Status::stopped);
  const Record chat = take_record();
  ASSERT_FALSE(chat.args.empty());
  EXPECT_EQ(chat.args.front(), "-p");  // restarted as a streamed-JSON child

  // An exited tab is not restarted.
  ASSERT_EQ(::kill(chat.pid, SIGTERM), 0);
  ASSERT_TRUE(log_->wait_status(agent.id, Status::exited));
  from = log_->size();
  // `s` still holds chat mode, so this is a real change, one that would restart a running agent
  // tab.
  s.mode = Mode::terminal;
  m.set_settings(s);
  EXPECT_TRUE(reported(log_->all(), from).empty());
}

TEST_F(Relaunch, SwitchingYoloRestartsOnlyReadyAgentTabs) {
  Manager& m = open();
  Settings s = m.settings();
  s.permissions = grade::Mode::balanced;
  m.set_settings(s);
  const SessionView agent = m.create_agent(std::string("~/work"));
  EXPECT_EQ(take_record().env.find("TR_PERMISSION_MODE"), std::string::npos);

  std::size_t from = log_->size();
  s.permissions = grade::Mode::careful;
  m.set_settings(s);
  // Going from balanced to careful restarts nothing; only the step to yolo below changes the
  // argument and the environment that Claude starts with.
  EXPECT_TRUE(reported(log_->all(), from).empty());

  from = log_->size();
  s.permissions = grade::Mode::yolo;
  m.set_settings(s);
  EXPECT_EQ(reported(log_->all(), from), std::set<std::string>{agent.id});
  const Record r = take_record();
  // No transcript was written for this tab, so the restart uses --session-id again and not
  // --resume.
  EXPECT_EQ(r.args, (std::vector<std::string>{"--session-id", agent.id, "--permission-mode", "bypassPermissions"}));
  EXPECT_NE(r.env.find("TR_PERMISSION_MODE=bypassPermissions"), std::string::npos);
}

TEST_F(Relaunch, ChoosingClaudesPermissionModeRestartsReadyClaudeTabsInIt) {
  Manager& m = open();
  Settings s = m.settings();
  const SessionView agent = m.create_agent(std::string("~/work"));
  take_record();
  struct Case {
    std::optional<std::string> permission_mode;
    bool restarts;
    std::string started_in;
  } cases[] = {
      {"acceptEdits", true, "acceptEdits"}, {"acceptEdits", false, ""},     {"plan", true, "plan"},
      {std::nullopt, true, "default"},      {std::string("  "), false, ""},  // blank is no choice, as before
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permission_mode.value_or("none"));
    const std::size_t from = log_->size();
    s.permission_mode = c.permission_mode;
    m.set_settings(s);
    if (!c.restarts) {
      EXPECT_TRUE(reported(log_->all(), from).empty());
      continue;
    }
    EXPECT_EQ(reported(log_->all(), from), std::set<std::string>{agent.id});
    // Taken only in rows that restart; in the others it would wait until the deadline and throw.
    EXPECT_EQ(take_record().args,
              (std::vector<std::string>{"--session-id", agent.id, "--permission-mode", c.started_in}));
    EXPECT_EQ(m.view(agent.id)->status, Status::ready);
  }
}

TEST_F(Relaunch, EnsureStartsOnlyStoppedTabs) {
  fs::create_directories(data());
  tr_test::write_file(data() / "sessions.json",
                      R"({"sessions": [{"id": "sh", "title": "s", "cwd": "/tmp", "shell": true}]})");
  Manager& m = open();
  EXPECT_EQ(message_of([&] { m.ensure("unknown"); }), "no session unknown");
  m.ensure("sh");
  ASSERT_TRUE(log_->wait_output("sh", "$ "));
  const std::size_t from = log_->size();
  m.ensure("sh");
  EXPECT_TRUE(reported(log_->all(), from).empty());
  // The space after the number shows that all its digits have arrived.
  m.write("sh", "echo \"pid=$$ \"\n");
  pid_t pid = 0;
  ASSERT_TRUE(log_->wait([&](const auto& events) {
    const std::string out = EventLog::output(events, "sh");
    // The last match is used, since the echoed input also holds "pid=". If only the echo is there,
    // strtol() stops at "$$" and gives 0, so the wait goes on; "pid=4321 " gives 4321.
    const auto at = out.rfind("pid=");
    if (at == std::string::npos || out.find(' ', at) == std::string::npos) return false;
    pid = static_cast<pid_t>(std::strtol(out.c_str() + at + 4, nullptr, 10));
    return pid > 1;
  }));

  // Shutdown stops every process, and nothing of their runs is reported after it.
  m.shutdown();
  // Counted after shutdown() returns, so anything reported later shows up as a difference at the
  // end.
  const std::size_t before = log_->size();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // The entry in /proc goes away once the process has ended and been reaped, which may take a
  // moment, so it is polled up to the deadline.
  while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  // The tab keeps its last status: a shutdown isn't reported as an exit of the shell.
  EXPECT_EQ(m.view("sh")->status, Status::ready);
  EXPECT_EQ(log_->size(), before);
}

}  // namespace
