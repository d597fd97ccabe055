// Terminal tabs' processes: run generations, stopping whole process groups, leaving no
// thread, process or descriptor behind, input that never holds up the manager, and prompts
// typed in and entered once they show.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "manager_fixture.hpp"

namespace {

using namespace session_test;
using namespace tr_session;

std::size_t entries(const fs::path& folder) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Children of this process's threads that are still there (zombies included).
std::size_t children() {
  std::size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");  // a thread that ended meanwhile has none
    std::string pid;
    while (in >> pid) ++n;
  }
  return n;
}

bool wait_until(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The number after `key=` in the tab's output, once its line is complete; 0 when there is none.
pid_t number_after(const std::string& out, const std::string& key) {
  const std::string mark = key + "=";
  for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    auto end = at + mark.size();
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    if (end == at + mark.size() || end == out.size() || (out[end] != ' ' && out[end] != '\r')) continue;
    return static_cast<pid_t>(std::stol(out.substr(at + mark.size(), end - at - mark.size())));
  }
  return 0;
}

class TerminalTabs : public ManagerTest {
 protected:
  // Waits for the tab to print `key=<process id>`.
  pid_t wait_pid(const std::string& id, const std::string& key) {
    pid_t pid = 0;
    log_->wait([&](const auto& events) { return (pid = number_after(EventLog::output(events, id), key)) > 0; });
    return pid;
  }
  SessionView custom_tab(Manager& m, const std::string& command_id) {
    return m.add_session(std::string("~/work"), false, false, std::nullopt, std::nullopt, std::nullopt, command_id);
  }
  void set_commands(Manager& m, std::vector<CustomCommand> commands) {
    Settings s = m.settings();
    s.custom_commands = std::move(commands);
    m.set_settings(s);
  }
};

TEST_F(TerminalTabs, ARestartedOrClosedTabNeverSeesItsOldRun) {
  Manager& m = open();
  // The child ignores the hang-up and keeps printing, so it outlives its run until it is killed.
  tr_test::write_file(records() / "run", "1");
  set_commands(m, {CustomCommand{"loud", "Loud",
                                 "n=$(cat \"$TR_TEST_RECORD/run\"); trap '' HUP; echo \"pid=$$\"; "
                                 "while :; do echo \"old-$n\"; sleep 0.01; done",
                                 std::nullopt}});
  const SessionView v = custom_tab(m, "loud");
  const pid_t first = wait_pid(v.id, "pid");
  ASSERT_GT(first, 1);
  ASSERT_TRUE(log_->wait_output(v.id, "old-1"));

  tr_test::write_file(records() / "run", "2");
  m.launch(v.id);
  EXPECT_TRUE(wait_until([&] { return gone(first); }));
  ASSERT_TRUE(log_->wait_output(v.id, "old-2"));
  auto events = log_->all();
  const std::string second_run = EventLog::output(events, v.id);
  EXPECT_EQ(second_run.find("old-1"), std::string::npos);
  EXPECT_EQ(second_run.find("exited"), std::string::npos);
  EXPECT_EQ(m.pty_screen(v.id).text.find("old-1"), std::string::npos);  // a fresh screen
  const pid_t second = number_after(second_run, "pid");
  ASSERT_GT(second, 1);

  m.close(v.id);
  const std::size_t closed_at = log_->size();
  EXPECT_TRUE(wait_until([&] { return gone(second); }));
  events = log_->all();
  for (std::size_t i = closed_at; i < events.size(); ++i) ADD_FAILURE() << "after close: " << write_event(events[i]);
  EXPECT_FALSE(m.view(v.id).has_value());
}

TEST_F(TerminalTabs, AChildStartedForAnOlderLaunchIsStoppedAndNeverShown) {
  // The login PATH is probed once, before the first child starts; the probe waits for a gate,
  // so two launches of one tab can both be on their way to starting a child.
  write_script(bin() / "fake-shell",
               "case \"$*\" in *__TR_PATH__*) while [ ! -e \"$TR_TEST_RECORD/gate\" ]; do sleep 0.01; done ;; esac\n"
               "while [ $# -gt 0 ]; do case \"$1\" in -c) exec /bin/sh -c \"$2\" ;; *) shift ;; esac; done\n");
  Manager& m = open();
  set_commands(m, {CustomCommand{"run", "Run", "echo \"pid=$$ \"; read x", std::nullopt}});
  std::string id;
  std::thread first([&] { id = custom_tab(m, "run").id; });
  ASSERT_TRUE(log_->wait([](const auto& events) { return !events.empty(); }));
  const std::string tab = std::get<event::StatusChange>(log_->all()[0]).id;
  std::thread second([&] { m.launch(tab); });
  // Both launches have raised the generation and are past their preparation.
  ASSERT_TRUE(log_->wait([&](const auto& events) {
    std::size_t starting = 0;
    for (const auto& e : events)
      if (auto* s = std::get_if<event::StatusChange>(&e); s && s->status == Status::starting) ++starting;
    return starting == 2;
  }));
  tr_test::write_file(records() / "gate", "");
  first.join();
  second.join();
  EXPECT_EQ(id, tab);
  ASSERT_GT(wait_pid(tab, "pid"), 1);
  EXPECT_EQ(m.view(tab)->status, Status::ready);
  // One child runs; the older one was stopped and reaped, and its output never reached the tab.
  EXPECT_TRUE(wait_until([] { return children() == 1; }));
  const auto events = log_->all();
  const std::string out = EventLog::output(events, tab);
  EXPECT_EQ(out.find("pid="), out.rfind("pid="));
  std::size_t resets = 0;
  for (const auto& e : events) resets += std::holds_alternative<event::PtyReset>(e) ? 1 : 0;
  EXPECT_EQ(resets, 1u);
}

TEST_F(TerminalTabs, ClosingEndsTheWholeProcessGroup) {
  // Orphans come to this process, so the test can see them die and reap them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Manager& m = open();
  set_commands(m, {CustomCommand{"group", "Group", "sleep 300 & echo \"bg=$! me=$$ \"; wait", std::nullopt}});
  const SessionView v = custom_tab(m, "group");
  const pid_t me = wait_pid(v.id, "me");
  const pid_t bg = number_after(EventLog::output(log_->all(), v.id), "bg");
  ASSERT_GT(bg, 1);
  ASSERT_GT(me, 1);

  m.close(v.id);
  int status = 0;
  ASSERT_TRUE(wait_until([&] { return ::waitpid(bg, &status, WNOHANG) == bg; }));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(wait_until([&] { return gone(me); }));  // reaped by the manager: no zombie
  EXPECT_TRUE(wait_until([] { return children() == 0; }));
}

TEST_F(TerminalTabs, TwentyShellTabsLeaveNothingBehind) {
  // No tab is running yet: every thread and descriptor beyond these is one the tabs left
  // behind. The manager's own title watcher runs from the start and is counted.
  const std::size_t fds = entries("/proc/self/fd");
  Manager& m = open();
  const std::size_t threads = entries("/proc/self/task");
  {
    // The first start probes the login PATH once for the process.
    const SessionView warm = m.create_shell(std::string("~/work"));
    ASSERT_TRUE(log_->wait_output(warm.id, "$ "));
    m.close(warm.id);
  }
  ASSERT_TRUE(wait_until([] { return children() == 0; }));

  std::vector<std::string> ids(20);
  {
    std::vector<std::thread> starters;
    for (std::size_t i = 0; i < ids.size(); ++i)
      starters.emplace_back([&, i] { ids[i] = m.create_shell(std::string("~/work")).id; });
    for (auto& t : starters) t.join();
  }
  for (const auto& id : ids) ASSERT_TRUE(log_->wait_output(id, "$ ")) << id;
  EXPECT_EQ(children(), 20u);
  {
    std::vector<std::thread> closers;
    for (const auto& id : ids) closers.emplace_back([&m, id] { m.close(id); });
    for (auto& t : closers) t.join();
  }
  EXPECT_TRUE(m.list().empty());
  EXPECT_TRUE(wait_until([] { return children() == 0; }));
  EXPECT_TRUE(wait_until([&] { return entries("/proc/self/task") == threads; }))
      << entries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(wait_until([&] { return entries("/proc/self/fd") == fds; }))
      << entries("/proc/self/fd") << " descriptors, " << fds << " before";
}

TEST_F(TerminalTabs, InputToAChildThatDoesNotReadHoldsUpNothingElse) {
  Manager& m = open();
  // Never reads its input; prints when it gets SIGUSR1.
  set_commands(m,
               {CustomCommand{"deaf", "Deaf", "trap 'echo got-usr1' USR1; echo \"me=$$\"; while :; do sleep 0.05; done",
                              std::nullopt}});
  const SessionView v = custom_tab(m, "deaf");
  const pid_t me = wait_pid(v.id, "me");
  ASSERT_GT(me, 1);

  std::atomic<bool> done{false};
  std::string error;
  std::thread writer([&] {
    std::string lines;
    for (int i = 0; i < 100000; ++i) lines += "0123456789\n";
    error = message_of([&] { m.write(v.id, lines); });
    done = true;
  });
  // The terminal echoes what fits in its input; then the write waits for a reader.
  ASSERT_TRUE(log_->wait_output(v.id, "0123456789"));

  EXPECT_EQ(m.list().size(), 1u);
  EXPECT_TRUE(m.view(v.id).has_value());
  EXPECT_GT(m.pty_snapshot(v.id).offset, 0u);
  m.resize(v.id, 80, 24);
  ASSERT_EQ(::kill(me, SIGUSR1), 0);
  EXPECT_TRUE(log_->wait_output(v.id, "got-usr1"));  // output still flows
  EXPECT_FALSE(done.load());

  m.close(v.id);  // the blocked write ends with the terminal
  writer.join();
  EXPECT_TRUE(done.load());
}

// An agent's line editor in a raw terminal: it echoes what it reads, with the bracketed
// paste's marks, and notes every Enter in its log, with whether Enter came in a read of its
// own. It takes an Enter (a new line) after ignoring the first `ignored` ones; given "deaf"
// it echoes nothing, given "lines" it leaves the terminal's line editing on.
constexpr std::string_view kLineEditor = R"(import os, sys, tty
mode = sys.argv[1]
ignored = int(mode) if mode.isdigit() else -1
if mode != "lines":
    tty.setraw(0)
os.write(1, b"editor-ready\r\n")
with open(sys.argv[2], "a", buffering=1) as log:
    while True:
        data = os.read(0, 4096)
        if not data:
            break
        for byte in data:
            if byte != 13:
                if ignored >= 0:
                    os.write(1, bytes([byte]))
                continue
            log.write("alone\n" if len(data) == 1 else "with text\n")
            if ignored > 0:
                ignored -= 1
            elif ignored == 0:
                os.write(1, b"\r\n")
)";

TEST_F(TerminalTabs, APromptIsTypedOnceTheAgentReadsKeysAndEnteredOnceItShowsAndAgainWhileItStays) {
  set_typing_limits(5s, 2s);
  struct Case {
    std::string mode;  // the editor's argument
    std::string error;
    std::size_t enters;
  };
  const std::vector<Case> cases = {
      {"0", "(no error)", 1},
      {"1", "(no error)", 2},
      {"9", "the agent did not take the prompt from its input", 2},
      {"deaf", "the prompt did not show in the agent's input", 0},
      {"lines", "the agent did not start reading its input", 0},
  };
  tr_test::write_file(bin() / "editor.py", kLineEditor);
  Manager& m = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path enters = records() / ("enters-" + c.mode);
    const fs::path agent = bin() / ("agent-" + c.mode);
    write_script(agent,
                 fmt::format("exec python3 '{}' '{}' '{}'\n", (bin() / "editor.py").string(), c.mode, enters.string()));
    Settings settings = m.settings();
    settings.claude_path = agent.string();
    m.set_settings(settings);
    const SessionView v = m.create_agent(std::string("~/work"));
    ASSERT_TRUE(log_->wait_output(v.id, "editor-ready"));
    EXPECT_EQ(message_of([&] { m.send(v.id, "  Check the scheduled run \n"); }), c.error);
    std::string alone;
    for (std::size_t i = 0; i < c.enters; ++i) alone += "alone\n";
    EXPECT_EQ(fs::exists(enters) ? tr_test::read_file(enters) : "", alone);
    m.close(v.id);
  }
  set_typing_limits(60s, 10s);
}

}  // namespace
