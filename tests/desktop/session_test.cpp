// Agent and shell tabs of the running desktop, driven through the test bridge's
// `session` host command and read back from its "session" events: a login shell
// and a stand-in `claude` of the test's own, the home-folder question with its
// attention notification, and the real Claude Code against a fake model service.
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_process.hpp"
#include "fake_model.hpp"
#include "session_bridge.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

extern char** environ;

namespace {
namespace session_test {

using namespace tr_desktop_test;

// A recorded start up to the memory brief the desktop adds after the tab's own arguments.
std::vector<std::string> launch_of(const std::vector<std::string>& run) {
  auto brief = std::find(run.begin(), run.end(), "arg=--append-system-prompt");
  return {run.begin(), brief};
}

// The start carries the memory brief: its note, then the MCP and agent settings files
// written into the memory home.
bool briefed(const std::vector<std::string>& run, const fs::path& memory) {
  auto at = std::find(run.begin(), run.end(), "arg=--append-system-prompt");
  if (at == run.end() || run.end() - at < 6) return false;
  at += 2;                                                    // the note
  while (at != run.end() && at->rfind("arg=", 0) != 0) ++at;  // the note's further lines
  const std::vector<std::string> rest(at, run.end());
  return rest.size() == 4 && rest[0] == "arg=--mcp-config" &&
         rest[1].rfind("arg=" + (memory / "claude-mcp-").string(), 0) == 0 && rest[2] == "arg=--settings" &&
         rest[3].rfind("arg=" + (memory / "claude-settings-").string(), 0) == 0;
}

TEST(SessionTabsTest, ShellAndAgentTabsLiveThroughTheBridgeAndComeBackStopped) {
  UserSetup u;
  Tabs t(u.home, u.env());
  auto& ev = t.events();

  // A shell tab: the login shell with the profile's prompt; what is typed runs.
  Json shell_tab = t.session("create_shell", Json{{"cwd", u.work.string()}})["session"];
  const std::string shell = shell_tab["id"];
  EXPECT_EQ(shell_tab["shell"], true);
  EXPECT_EQ(shell_tab["cwd"], u.work.string());
  EXPECT_EQ(shell_tab["title"], "work");
  ASSERT_TRUE(ev.wait([&](const auto& e) { return pty_text(e, shell).find("tsh$ ") != std::string::npos; }))
      << pty_text(ev.sessions(), shell) << t.app.err();
  t.session("write", Json{{"id", shell}, {"data", "echo $((6*7))-done; echo pid=$$\n"}});
  ASSERT_TRUE(ev.wait([&](const auto& e) { return pty_text(e, shell).find("42-done") != std::string::npos; }))
      << pty_text(ev.sessions(), shell);
  ASSERT_TRUE(ev.wait([&](const auto& e) { return pty_text(e, shell).find("\npid=") != std::string::npos; }));
  std::string out = pty_text(ev.sessions(), shell);
  const pid_t shell_pid = std::stoi(out.substr(out.find("\npid=") + 5));

  // An agent tab runs `claude` from the login PATH in the tab's folder with its id.
  Json agent_tab = t.session("create_agent", Json{{"cwd", u.work.string()}})["session"];
  const std::string agent = agent_tab["id"];
  EXPECT_EQ(agent_tab["agent"], true);
  EXPECT_EQ(agent_tab["mode"], "terminal");
  ASSERT_TRUE(ev.wait([&](const auto& e) {
    return pty_text(e, agent).find("fake claude " + agent + " ready") != std::string::npos;
  })) << pty_text(ev.sessions(), agent)
      << t.app.err();
  auto runs = u.claude_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(launch_of(runs[0]),
            (std::vector<std::string>{"cwd=" + u.work.string(), "permission_mode=unset", "arg=--session-id",
                                      "arg=" + agent, "arg=--permission-mode", "arg=default"}));
  EXPECT_TRUE(briefed(runs[0], u.home / "memory")) << ::testing::PrintToString(runs[0]);

  Json list = t.session("list", Json::object());
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{shell, agent}));
  EXPECT_EQ(status_of(list, shell), "ready");
  EXPECT_EQ(status_of(list, agent), "ready");

  // Renaming sends the title event, written in the page's own form.
  t.session("rename", Json{{"id", agent}, {"title", "  Fix the build "}});
  const std::string title_event =
      R"({"type":"title","id":")" + agent + R"(","title":"Fix the build","title_source":"manual"})";
  ASSERT_TRUE(eventually([&] {
    auto texts = ev.session_texts();
    return std::find(texts.begin(), texts.end(), title_event) != texts.end();
  })) << ::testing::PrintToString(ev.session_texts());

  // Closing keeps the agent tab in the history; reopening resumes its conversation.
  std::size_t changes = count_type(ev.sessions(), "sessions_changed");
  t.session("close", Json{{"id", agent}});
  ASSERT_TRUE(ev.wait([&](const auto& e) { return count_type(e, "sessions_changed") > changes; }));
  EXPECT_EQ(ids_of(t.session("list", Json::object())), std::vector<std::string>{shell});
  Json history = t.session("history", Json::object())["entries"];
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[0]["id"], shell);
  EXPECT_EQ(history[0]["open"], true);
  EXPECT_EQ(history[1]["id"], agent);
  EXPECT_EQ(history[1]["open"], false);
  EXPECT_EQ(history[1]["title"], "Fix the build");
  EXPECT_EQ(history[1]["preview"], "fix the build");

  Json reopened = t.session("reopen", Json{{"id", agent}})["session"];
  EXPECT_EQ(reopened["id"], agent);
  EXPECT_EQ(reopened["title"], "Fix the build");
  ASSERT_TRUE(eventually([&] { return u.claude_runs().size() == 2; }));
  EXPECT_EQ(launch_of(u.claude_runs()[1]),
            (std::vector<std::string>{"cwd=" + u.work.string(), "permission_mode=unset", "arg=--resume", "arg=" + agent,
                                      "arg=--permission-mode", "arg=default"}));
  EXPECT_TRUE(briefed(u.claude_runs()[1], u.home / "memory"));
  EXPECT_EQ(ids_of(t.session("list", Json::object())), (std::vector<std::string>{shell, agent}));

  // Events came in order: each tab's status went from starting to ready, and its
  // output arrived without a gap.
  auto events = ev.sessions();
  EXPECT_LT(position(events, shell, "status", "starting"), position(events, shell, "status", "ready"));
  EXPECT_NE(position(events, shell, "status", "ready"), std::string::npos);
  EXPECT_TRUE(offsets_follow(events, shell));
  EXPECT_TRUE(offsets_follow(events, agent));

  // Restarting a tab ends its process and starts a fresh one on a fresh screen.
  std::size_t resets = 0;
  for (const auto& e : ev.sessions()) resets += e["type"] == "pty_reset" && e["id"] == shell;
  t.session("restart", Json{{"id", shell}});
  auto since_reset = [&](const std::vector<Json>& e) {
    std::size_t seen = 0, at = e.size();
    for (std::size_t i = 0; i < e.size(); ++i)
      if (e[i]["type"] == "pty_reset" && e[i]["id"] == shell && ++seen == resets + 1) at = i;
    return pty_text(std::vector<Json>(e.begin() + static_cast<std::ptrdiff_t>(std::min(at, e.size())), e.end()), shell);
  };
  ASSERT_TRUE(ev.wait([&](const auto& e) { return since_reset(e).find("tsh$ ") != std::string::npos; }))
      << since_reset(ev.sessions());
  EXPECT_TRUE(eventually([&] { return ::kill(shell_pid, 0) != 0 && errno == ESRCH; }))
      << "the shell " << shell_pid << " outlived its tab's restart";
  t.session("write", Json{{"id", shell}, {"data", "echo pid=$$\n"}});
  ASSERT_TRUE(ev.wait([&](const auto& e) { return since_reset(e).find("\npid=") != std::string::npos; }));
  out = since_reset(ev.sessions());
  const pid_t restarted_pid = std::stoi(out.substr(out.find("\npid=") + 5));
  EXPECT_NE(restarted_pid, shell_pid);

  // The page restarts the program: the tabs' processes end with it, and the tabs
  // come back stopped until they are ensured.
  t.invoke("plugin:process%7Crestart", Json::object());
  t.connect(1);
  EXPECT_TRUE(eventually([&] { return ::kill(restarted_pid, 0) != 0 && errno == ESRCH; }))
      << "the shell " << restarted_pid << " outlived the desktop's run";
  list = t.session("list", Json::object());
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{shell, agent}));
  EXPECT_EQ(status_of(list, shell), "stopped");
  EXPECT_EQ(status_of(list, agent), "stopped");
  EXPECT_EQ(list["sessions"][1]["title"], "Fix the build");

  t.session("ensure", Json{{"id", shell}});
  t.session("ensure", Json{{"id", agent}});
  ASSERT_TRUE(t.events().wait([&](const auto& e) { return pty_text(e, shell).find("tsh$ ") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return u.claude_runs().size() == 3; }));
  EXPECT_EQ(u.claude_runs()[2][2], "arg=--resume");
  list = t.session("list", Json::object());
  EXPECT_EQ(status_of(list, shell), "ready");
  EXPECT_EQ(status_of(list, agent), "ready");
  t.session("close", Json{{"id", shell}});
  t.session("close", Json{{"id", agent}});
}

TEST(SessionTabsTest, AnAgentTabInTheHomeFolderAsksFirstAndNotifies) {
  UserSetup u;
  // A notification server on the test's own session bus.
  fs::path log = u.dir / "notifications.log";
  std::vector<std::string> argv = {"/usr/bin/python3",    "-m", "dbusmock",  "--template",
                                   "notification_daemon", "-l", log.string()};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t server = -1;
  ASSERT_EQ(::posix_spawn(&server, raw[0], nullptr, nullptr, raw.data(), environ), 0);
  auto waited =
      tr_test::run({"/usr/bin/gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.Notifications"});
  ASSERT_EQ(waited.status, 0) << waited.err;

  {
    Tabs t(u.home, u.env());
    auto& ev = t.events();
    // No folder: the tab starts in HOME, and asks before any agent runs there.
    Json tab = t.session("create_agent", Json{{"cwd", nullptr}})["session"];
    const std::string id = tab["id"];
    EXPECT_EQ(tab["title"], "~");
    EXPECT_EQ(tab["status"], "waiting");
    ASSERT_TRUE(tab["prompt"].is_object()) << tab.dump();
    EXPECT_EQ(tab["prompt"]["question"], "Start in your home folder?");

    ASSERT_TRUE(ev.wait([&](const auto& e) { return position(e, id, "notify") != std::string::npos; }))
        << ::testing::PrintToString(ev.session_texts());
    auto events = ev.sessions();
    std::size_t prompt = position(events, id, "prompt");
    ASSERT_NE(prompt, std::string::npos);
    EXPECT_EQ(events[prompt]["prompt"]["question"], "Start in your home folder?");
    EXPECT_LT(prompt, position(events, id, "status", "waiting"));
    const Json& notice = events[position(events, id, "notify")];
    EXPECT_EQ(notice["title"], "~ needs you");
    EXPECT_EQ(notice["reason"], "waiting");
    EXPECT_EQ(notice["at_mac"], false);  // no window is shown
    EXPECT_EQ(notice["body"].get<std::string>().rfind("Start in your home folder?", 0), 0u) << notice.dump();

    // The user is not looking: the notice is also a system notification.
    ASSERT_TRUE(eventually([&] {
      return tr_test::read_file(log).find(
                 " Notify \"Tallowreach\" 0 \"\" \"~ needs you\" \"Start in your home folder?") != std::string::npos;
    })) << tr_test::read_file(log);
    EXPECT_TRUE(u.claude_runs().empty());
    EXPECT_EQ(status_of(t.session("list", Json::object()), id), "waiting");
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}

TEST(SessionTabsTest, RealClaudeCodeRunsInAnAgentTab) {
  auto program = tr_test::claude_code_program();
  if (!program) GTEST_SKIP() << "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
  UserSetup u;
  tr_test::FakeModelService model([](const Json&) {
    return tr_test::FakeModelService::Reply{Json::array({{{"type", "text"}, {"text", "PONG-FROM-FAKE-MODEL"}}})};
  });
  const std::string key = "sk-ant-test-0123456789abcdefghij";
  // A user who has been through Claude Code's first start, approved this key and
  // trusts the project folder.
  tr_test::write_file(
      u.user / ".claude.json",
      tr_core::json::write(
          Json{{"hasCompletedOnboarding", true},
               {"theme", "dark"},
               {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", Json::array()}}},
               {"projects", {{u.work.string(), {{"hasTrustDialogAccepted", true}}}}}}));
  Tabs t(u.home, u.env({{"ANTHROPIC_BASE_URL", model.base_url()},
                        {"ANTHROPIC_API_KEY", key},
                        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}));
  auto& ev = t.events();

  Json settings = t.session("list", Json::object())["settings"];
  settings["claude_path"] = program->string();
  t.session("set_settings", Json{{"settings", settings}});
  const std::string id = t.session("create_agent", Json{{"cwd", u.work.string()}})["session"]["id"];
  ASSERT_TRUE(ev.wait([&](const auto& e) { return pty_text(e, id).find("Claude Code") != std::string::npos; }, 60s))
      << pty_text(ev.sessions(), id) << t.app.err();
  auto screen = [&] { return t.session("pty_screen", Json{{"id", id}}).value("text", ""); };
  ASSERT_TRUE(eventually([&] { return screen().find("\u276f") != std::string::npos; }, 60s)) << screen();

  // Typed, then entered on its own, as a person would.
  t.session("write", Json{{"id", id}, {"data", "say ping"}});
  ASSERT_TRUE(eventually([&] { return screen().find("say ping") != std::string::npos; })) << screen();
  t.session("write", Json{{"id", id}, {"data", "\r"}});
  ASSERT_TRUE(eventually([&] { return screen().find("PONG-FROM-FAKE-MODEL") != std::string::npos; }, 60s)) << screen();
  EXPECT_GT(model.requests(), 0u);
  // The screen is asked for; the output comes as events of their own, maybe later.
  EXPECT_TRUE(ev.wait([&](const auto& e) { return pty_text(e, id).find("PONG-FROM-FAKE-MODEL") != std::string::npos; }))
      << pty_text(ev.sessions(), id);
  EXPECT_TRUE(offsets_follow(ev.sessions(), id));
  t.session("close", Json{{"id", id}});
}

// What the desktop process holds: its threads, the descriptors a tab's process
// uses (terminals and pipes; the web view opens files of its own as it likes)
// and its child processes.
struct Holdings {
  std::size_t threads = 0;
  std::size_t fds = 0;
  std::set<pid_t> children;
  std::multiset<std::string> fd_targets;  // for the failure message
  std::vector<std::string> child_names;   // likewise
};

Holdings holdings(pid_t pid) {
  Holdings h;
  std::error_code ec;
  fs::path proc = "/proc/" + std::to_string(pid);
  for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++h.threads;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (target.rfind("/dev/pt", 0) != 0 && target.rfind("pipe:", 0) != 0) continue;
    ++h.fds;
    h.fd_targets.insert(target);
  }
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = tr_test::read_file(it->path() / "stat");
    } catch (...) {
      continue;  // ended meanwhile
    }
    // "pid (comm) state ppid ...": the comm may hold blanks, so read after its ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != pid) continue;
    h.children.insert(std::stoi(name));  // zombies too
    const auto open = stat.find('(');
    h.child_names.push_back(name + " " + stat.substr(open, close + 1 - open));
  }
  return h;
}

TEST(SessionTabsTest, TwentyShellTabsOpenedAndClosedTogetherLeaveNothingBehind) {
  UserSetup u;
  Tabs t(u.home, u.env());
  // One tab first, so that what the first tab starts once (the login PATH, the
  // worker pool) is part of the baseline.
  std::string first = t.session("create_shell", Json{{"cwd", u.work.string()}})["session"]["id"];
  ASSERT_TRUE(t.events().wait([&](const auto& e) { return pty_text(e, first).find("tsh$ ") != std::string::npos; }));
  t.session("close", Json{{"id", first}});
  const pid_t pid = t.app.pid();
  // The baseline once the first tab's shell has ended and nothing moves.
  auto shell_ended = [](const Holdings& h) {
    return std::none_of(h.child_names.begin(), h.child_names.end(),
                        [](const std::string& n) { return n.ends_with(" (sh)"); });
  };
  Holdings before;
  ASSERT_TRUE(eventually([&] {
    before = holdings(pid);
    std::this_thread::sleep_for(200ms);
    Holdings again = holdings(pid);
    return shell_ended(before) && before.threads == again.threads && before.fds == again.fds &&
           before.children == again.children;
  })) << ::testing::PrintToString(before.child_names);

  std::vector<std::string> ids(20);
  auto together = [&](const std::function<void(std::size_t)>& each) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) threads.emplace_back(each, i);
    for (auto& th : threads) th.join();
  };
  together([&](std::size_t i) {
    ids[i] = t.session("create_shell", Json{{"cwd", u.work.string()}})["session"].value("id", "");
  });
  ASSERT_TRUE(eventually([&] {
    Json list = t.session("list", Json::object());
    if (list["sessions"].size() != ids.size()) return false;
    for (const auto& s : list["sessions"])
      if (s["status"] != "ready") return false;
    return true;
  })) << t.session("list", Json::object()).dump();
  // A child of the baseline may end meanwhile (a check the desktop ran at start): what counts is what is new.
  auto added = [&](const Holdings& now) {
    std::set<pid_t> out;
    std::set_difference(now.children.begin(), now.children.end(), before.children.begin(), before.children.end(),
                        std::inserter(out, out.end()));
    return out;
  };
  EXPECT_GE(added(holdings(pid)).size(), ids.size());
  together([&](std::size_t i) { t.session("close", Json{{"id", ids[i]}}); });

  EXPECT_EQ(t.session("list", Json::object())["sessions"], Json::array());
  Holdings after;
  EXPECT_TRUE(eventually([&] {
    after = holdings(pid);
    return added(after).empty() && after.fds <= before.fds && after.threads <= before.threads;
  })) << "threads "
      << before.threads << " -> " << after.threads << ", descriptors " << before.fds << " -> " << after.fds
      << ", children " << ::testing::PrintToString(before.child_names) << " -> "
      << ::testing::PrintToString(after.child_names) << "; descriptors " << ::testing::PrintToString(before.fd_targets)
      << " -> " << ::testing::PrintToString(after.fd_targets);
}

const fs::path kFakes = tr_test::source_dir() / "libs/tr-session/tests/fakes";

// The chat items of the tab announced by chat events since its last chat_reset.
std::vector<Json> chat_items(const std::vector<Json>& events, const std::string& id) {
  std::vector<Json> items;
  for (const auto& e : events) {
    if (e.value("id", "") != id) continue;
    if (e["type"] == "chat_reset") items.clear();
    if (e["type"] == "chat") {
      EXPECT_EQ(e["seq"].get<std::size_t>(), items.size());
      items.push_back(e["item"]);
    }
    if (e["type"] == "chat_update") items.at(e["seq"].get<std::size_t>()) = e["item"];
  }
  return items;
}

std::vector<std::string> kinds(const std::vector<Json>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["kind"]);
  return out;
}

// The statuses the tab went through, in order.
std::vector<std::string> statuses(const std::vector<Json>& events, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.value("id", "") == id && e["type"] == "status") out.push_back(e["status"]);
  return out;
}

std::vector<std::string> log_lines(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  std::string text = tr_test::read_file(file);
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// A user who trusts the project folder in Claude Code's own configuration, so chat tabs start there.
void trust_work(const UserSetup& u) {
  tr_test::write_file(
      u.user / ".claude.json",
      tr_core::json::write(Json{{"projects", {{u.work.string(), {{"hasTrustDialogAccepted", true}}}}}}));
}

TEST(SessionTabsTest, AChatTabStreamsATurnAndAsksThroughTheBridge) {
  UserSetup u;
  trust_work(u);
  const fs::path script = u.dir / "claude-script.jsonl";
  const fs::path log = u.dir / "claude-log.jsonl";
  tr_test::write_file(
      script,
      "{\"init\": {}}\n"
      "{\"wait\": {\"type\": \"user\"}}\n"
      "{\"reply\": \"hello from the chat\"}\n"
      "{\"wait\": {\"type\": \"user\"}}\n"
      "{\"ask\": {\"request_id\": \"req-7\", \"tool_name\": \"Bash\", \"input\": {\"command\": \"ls\"}}}\n"
      "{\"wait\": {\"type\": \"control_response\"}}\n"
      "{\"reply\": \"listed\"}\n");
  Tabs t(u.home, u.env({{"FAKE_CLAUDE_SCRIPT", script.string()}, {"FAKE_CLAUDE_LOG", log.string()}}));
  auto& ev = t.events();

  Json settings = t.session("list", Json::object())["settings"];
  settings["mode"] = "chat";
  settings["claude_path"] = (kFakes / "fake_claude.py").string();
  t.session("set_settings", Json{{"settings", settings}});
  const std::string id = t.session("create_agent", Json{{"cwd", u.work.string()}})["session"]["id"];
  ASSERT_TRUE(ev.wait([&](const auto& e) { return position(e, id, "status", "ready") != std::string::npos; }))
      << t.app.err();
  EXPECT_LT(position(ev.sessions(), id, "chat_reset"), position(ev.sessions(), id, "status", "ready"));

  t.session("send", Json{{"id", id}, {"text", "  say hello  "}});
  ASSERT_TRUE(ev.wait([&](const auto& e) { return kinds(chat_items(e, id)).size() == 3; })) << t.app.err();
  auto items = chat_items(ev.sessions(), id);
  EXPECT_EQ(kinds(items), (std::vector<std::string>{"user", "text", "done"}));
  EXPECT_EQ(items[0]["text"], "say hello");
  EXPECT_EQ(items[1]["text"], "hello from the chat");
  ASSERT_TRUE(eventually([&] { return statuses(ev.sessions(), id).back() == "ready"; }));
  const auto seen = statuses(ev.sessions(), id);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "busy"), seen.end());

  // The agent asks; the tab waits; the answer goes back as one line.
  t.session("send", Json{{"id", id}, {"text", "list the files"}});
  ASSERT_TRUE(eventually([&] { return statuses(ev.sessions(), id).back() == "waiting"; })) << t.app.err();
  Json reply = t.invoke(
      "session", Json{{"name", "respond"}, {"args", {{"id", id}, {"request_id", "req-7"}, {"decision", "maybe"}}}});
  EXPECT_EQ(reply["ok"], false);
  t.session("respond", Json{{"id", id}, {"request_id", "req-7"}, {"decision", "allow"}});
  ASSERT_TRUE(ev.wait([&](const auto& e) {
    auto k = kinds(chat_items(e, id));
    return !k.empty() && k.back() == "done" && k.size() == 7;
  })) << t.app.err();
  items = chat_items(ev.sessions(), id);
  EXPECT_EQ(kinds(items), (std::vector<std::string>{"user", "text", "done", "user", "permission", "text", "done"}));
  EXPECT_EQ(items[4]["decision"], "allow");

  const auto lines = log_lines(log);
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ(lines[1], R"({"message":{"content":"say hello","role":"user"},"type":"user"})");
  EXPECT_EQ(tr_core::json::parse(lines[3]),
            tr_core::json::parse(R"({"type":"control_response","response":{"subtype":"success","request_id":"req-7",
                                 "response":{"behavior":"allow","updatedInput":{"command":"ls"}}}})"));

  // The log the page reloads holds the same conversation.
  Json log_reply = t.session("chat_log", Json{{"id", id}, {"full", true}});
  EXPECT_EQ(log_reply["truncated"], false);
  EXPECT_EQ(kinds(log_reply["items"].get<std::vector<Json>>()), kinds(items));
  t.session("close", Json{{"id", id}});
}

TEST(SessionTabsTest, AnEngineTabShakesHandsAndAnswersThroughTheBridge) {
  UserSetup u;
  trust_work(u);
  const fs::path log = u.dir / "agent-log.jsonl";
  Tabs t(u.home, u.env({{"FAKE_ACP_LOG", log.string()}}));
  auto& ev = t.events();

  Json settings = t.session("list", Json::object())["settings"];
  settings["mode"] = "chat";
  settings["engines"] =
      Json::array({{{"id", "fake"}, {"label", "Fake Agent"}, {"acp", {(kFakes / "fake_acp_agent.py").string()}}}});
  t.session("set_settings", Json{{"settings", settings}});
  Json engines = t.session("engines", Json::object())["engines"];
  ASSERT_EQ(engines.size(), 7U);
  EXPECT_EQ(engines[0], (Json{{"id", "claude"}, {"label", "Claude Code"}, {"installed", true}}));
  EXPECT_EQ(engines[6], (Json{{"id", "fake"}, {"label", "Fake Agent"}, {"installed", true}}));

  const std::string id =
      t.session("create_engine", Json{{"cwd", u.work.string()}, {"engine", "fake"}})["session"]["id"];
  ASSERT_TRUE(ev.wait([&](const auto& e) { return position(e, id, "status", "ready") != std::string::npos; }))
      << t.app.err();
  t.session("send", Json{{"id", id}, {"text", "hi"}});
  ASSERT_TRUE(ev.wait([&](const auto& e) {
    auto k = kinds(chat_items(e, id));
    return !k.empty() && k.back() == "done";
  })) << t.app.err();
  const auto items = chat_items(ev.sessions(), id);
  EXPECT_EQ(kinds(items), (std::vector<std::string>{"user", "text", "done"}));
  EXPECT_EQ(items[1]["text"], "fake reply");
  ASSERT_TRUE(eventually([&] { return statuses(ev.sessions(), id).back() == "ready"; }));

  // What the agent was told, in order: the handshake, then the prompt.
  std::vector<std::string> methods;
  for (const auto& line : log_lines(log)) methods.push_back(tr_core::json::parse(line).value("method", ""));
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "session/new", "session/prompt"}));

  Json failed = t.invoke("session", Json{{"name", "create_engine"}, {"args", {{"engine", "nope"}}}});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed.dump().find("no coding agent called nope"), std::string::npos) << failed.dump();
  t.session("close", Json{{"id", id}});
}

// The position of the first pty event of the tab by which its output holds `text`, or npos.
std::size_t drawn_at(const std::vector<Json>& events, const std::string& id, const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].value("id", "") != id || events[i]["type"] != "pty") continue;
    out += tr_test::base64_decode(events[i]["data"].get<std::string>());
    if (out.find(text) != std::string::npos) return i;
  }
  return std::string::npos;
}

// The position of the tab's last event of that type (and status), or npos.
std::size_t last_position(const std::vector<Json>& events, const std::string& id, const std::string& type,
                          const std::string& status = "") {
  std::size_t found = std::string::npos;
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].value("id", "") == id && events[i]["type"] == type &&
        (status.empty() || events[i].value("status", "") == status))
      found = i;
  return found;
}

TEST(SessionTabsTest, AQuestionOnAnAgentsScreenWaitsForTheAnswerAndAShellsDoesNot) {
  UserSetup u;
  // The same question for both tabs, with the second choice marked.
  const fs::path question = u.dir / "question.txt";
  tr_test::write_file(question,
                      "Pick a colour?\r\n  1. Red\r\n\xe2\x9d\xaf 2. Green\r\n  3. Blue\r\n\r\n"
                      "Enter to confirm \xc2\xb7 Esc to cancel\r\n");
  // The agent draws it, records every byte it receives, and draws "answered" once Enter arrives.
  const fs::path keys = u.dir / "keys";
  const fs::path agent_program = u.dir / "asking-agent";
  tr_test::write_file(agent_program,
                      "#!/usr/bin/env python3\n"
                      "import os, tty\n"
                      "tty.setraw(0)\n"
                      "os.write(1, b'\\x1b[2J\\x1b[H' + open('" +
                          question.string() +
                          "', 'rb').read())\n"
                          "with open('" +
                          keys.string() +
                          "', 'ab', buffering=0) as log:\n"
                          "    while True:\n"
                          "        data = os.read(0, 64)\n"
                          "        if not data: break\n"
                          "        log.write(data)\n"
                          "        if b'\\r' in data: os.write(1, b'\\x1b[2J\\x1b[Hanswered\\r\\n')\n");
  fs::permissions(agent_program, fs::perms::owner_all);
  Tabs t(u.home, u.env());
  auto& ev = t.events();
  Json settings = t.session("list", Json::object())["settings"];
  settings["claude_path"] = agent_program.string();
  t.session("set_settings", Json{{"settings", settings}});

  // A plain shell shows the question first, so every round that follows sees it there.
  const std::string shell = t.session("create_shell", Json{{"cwd", u.work.string()}})["session"]["id"];
  ASSERT_TRUE(ev.wait([&](const auto& e) { return pty_text(e, shell).find("tsh$ ") != std::string::npos; }))
      << t.app.err();
  t.session("write", Json{{"id", shell}, {"data", "cat '" + question.string() + "'\n"}});
  ASSERT_TRUE(ev.wait([&](const auto& e) { return drawn_at(e, shell, "3. Blue") != std::string::npos; }));

  const std::string agent = t.session("create_agent", Json{{"cwd", u.work.string()}})["session"]["id"];
  ASSERT_TRUE(ev.wait([&](const auto& e) { return drawn_at(e, agent, "Esc to cancel") != std::string::npos; }))
      << pty_text(ev.sessions(), agent) << t.app.err();
  // Read within a round or two of the draw.
  ASSERT_TRUE(ev.wait([&](const auto& e) { return position(e, agent, "status", "waiting") != std::string::npos; }, 5s))
      << ::testing::PrintToString(ev.session_texts());
  auto events = ev.sessions();
  const std::size_t waiting = position(events, agent, "status", "waiting");
  EXPECT_LT(drawn_at(events, agent, "Esc to cancel"), waiting);
  const std::size_t prompt = position(events, agent, "prompt");
  ASSERT_LT(prompt, waiting);
  EXPECT_EQ(
      events[prompt]["prompt"],
      (Json{{"question", "Pick a colour?"},
            {"detail", Json::array()},
            {"options",
             {{{"key", "1"}, {"label", "Red"}}, {{"key", "2"}, {"label", "Green"}}, {{"key", "3"}, {"label", "Blue"}}}},
            {"selected", 1}}));
  EXPECT_EQ(status_of(t.session("list", Json::object()), agent), "waiting");

  // The answer moves the mark down once and confirms; the agent draws on and the tab is ready.
  EXPECT_EQ(t.session("answer", Json{{"id", agent}, {"key", "3"}}), Json::object());
  ASSERT_TRUE(eventually([&] { return fs::exists(keys) && tr_test::read_file(keys).find('\r') != std::string::npos; }));
  EXPECT_EQ(tr_test::read_file(keys), "\x1b[B\r");
  ASSERT_TRUE(ev.wait([&](const auto& e) {
    const std::size_t ready = last_position(e, agent, "status", "ready");
    return ready != std::string::npos && ready > waiting;
  })) << ::testing::PrintToString(ev.session_texts());
  events = ev.sessions();
  const std::size_t cleared = last_position(events, agent, "prompt");
  EXPECT_GT(cleared, waiting);
  EXPECT_TRUE(events[cleared]["prompt"].is_null()) << events[cleared].dump();
  EXPECT_EQ(status_of(t.session("list", Json::object()), agent), "ready");

  // The rounds that saw the agent ask and then go on also saw the shell's screen.
  EXPECT_EQ(position(events, shell, "prompt"), std::string::npos);
  EXPECT_EQ(position(events, shell, "status", "waiting"), std::string::npos);
  EXPECT_EQ(status_of(t.session("list", Json::object()), shell), "ready");
  EXPECT_NE(t.session("pty_screen", Json{{"id", shell}})["text"].get<std::string>().find("2. Green"),
            std::string::npos);
  t.session("close", Json{{"id", shell}});
  t.session("close", Json{{"id", agent}});
}

}  // namespace session_test
}  // namespace
