// The session commands of the running desktop, each reached through the test bridge's
// `session` host command: unknown names, every command's argument errors in the order the
// arguments are read, and the main path of each command on real tabs, files and git.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_process.hpp"
#include "session_bridge.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {
namespace session_commands_test {

using namespace tr_desktop_test;

// The failure's own message, without the causes attached after it.
std::string headline(const std::string& text) { return text.substr(0, text.find(": ")); }

// The failure text of a session command, or "<ok>" when it succeeded.
std::string failure(Tabs& t, const std::string& name, const Json& args) {
  Json reply = t.invoke("session", Json{{"name", name}, {"args", args}});
  if (reply["ok"] == true) return "<ok>";
  return reply.value("error", std::string("<no error text>"));
}

// Git for the test and for the desktop alike: an identity of the test's own and no
// system or user configuration.
struct GitSetup {
  explicit GitSetup(const fs::path& dir) : config(dir / "gitconfig") {
    tr_test::write_file(config, "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
  }
  std::map<std::string, std::string> env() const {
    return {{"GIT_CONFIG_GLOBAL", config.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  }
  std::string git(const fs::path& folder, std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/env", "git", "-C", folder.string()});
    tr_test::RunOptions opts;
    for (const auto& [k, v] : env()) opts.env[k] = v;
    const tr_test::RunResult r = tr_test::run(args, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  fs::path config;
};

std::size_t files_events(const std::vector<Json>& events, const std::string& id) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const Json& e) {
    return e.value("type", "") == "files" && e.value("id", "") == id;
  }));
}

Json entry_named(const Json& list, const std::string& key, const std::string& value) {
  for (const auto& e : list)
    if (e.value(key, "") == value) return e;
  return nullptr;
}

// The processes under `root`, with their names (/proc/<pid>/comm).
std::vector<std::pair<pid_t, std::string>> processes_under(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string text = tr_test::proc_file(e.path() / "stat");
    const auto close = text.rfind(')');
    const auto open = text.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(name);
    children[parent].push_back(pid);
    names[pid] = text.substr(open + 1, close - open - 1);
  }
  std::vector<std::pair<pid_t, std::string>> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (const pid_t c : children[p]) {
      out.emplace_back(c, names[c]);
      todo.push_back(c);
    }
  }
  return out;
}

using tr_test::environment_of;

TEST(SessionCommandsTest, UnknownNamesAndArgumentErrorsInTheCommandsOwnWords) {
  UserSetup u;
  Tabs t(u.home, u.env());

  // Names match byte for byte only.
  for (std::string name : {"List", "list ", "li", "", "files_plain", "wake"})
    EXPECT_EQ(failure(t, name, Json::object()), "unknown session command `" + name + "`");

  const std::string s = t.session("create_shell", Json{{"cwd", u.work.string()}})["session"]["id"];
  const Json none;
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  std::vector<Case> cases;
  // Without arguments, or with arguments that are no object, every command that names a
  // session fails on its "id".
  for (const char* name :
       {"send",        "close",       "write",       "files",        "ensure",       "rename",        "resize",
        "answer",      "reopen",      "forget",      "restart",      "respond",      "chat_log",      "dir_list",
        "interrupt",   "file_save",   "set_active",  "pty_screen",   "file_search",  "file_create",   "file_rename",
        "file_delete", "file_upload", "file_import", "pty_snapshot", "file_version", "create_command"}) {
    cases.push_back({name, none, "bad `id`"});
    cases.push_back({name, Json::array({s}), "bad `id`"});
  }
  const std::vector<Case> later = {
      {"revoke_trust", none, "bad `cwd`"},
      {"revoke_trust", Json{{"cwd", u.work.string()}}, "bad `signature`"},
      {"set_settings", none, "bad `settings`"},
      {"set_settings", Json{{"settings", "chat"}}, "bad `settings`"},
      {"set_settings", Json{{"settings", Json{{"mode", 5}}}}, "bad `settings`"},
      {"create_engine", none, "bad `engine`"},
      {"create_engine", Json{{"cwd", 5}, {"engine", "codex"}}, "bad `cwd`"},
      {"create_command", Json{{"cwd", u.work.string()}}, "bad `id`"},
      {"history_search", none, "bad `query`"},
      {"history_search", Json{{"query", "x"}, {"limit", -1}}, "bad `limit`"},
      {"history_search", Json{{"query", "x"}, {"limit", 2.5}}, "bad `limit`"},
      {"history_search", Json{{"query", "x"}, {"limit", 30.0}}, "bad `limit`"},
      {"history_search", Json{{"query", "x"}, {"limit", "10"}}, "bad `limit`"},
      {"permissions", Json{{"cwd", 5}}, "bad `cwd`"},
      {"create", Json{{"cwd", true}}, "bad `cwd`"},
      {"create_shell", Json{{"cwd", 1}}, "bad `cwd`"},
      {"create_agent", Json{{"agent", 5}}, "bad `agent`"},
      {"create_agent", Json{{"agent", "   "}}, "no agent named"},
      {"create_worktree", Json{{"cwd", Json::array()}}, "bad `cwd`"},
      {"send", Json{{"id", s}}, "bad `text`"},
      {"write", Json{{"id", s}, {"data", 7}}, "bad `data`"},
      {"rename", Json{{"id", s}}, "bad `title`"},
      {"resize", Json{{"id", s}, {"cols", 65536}, {"rows", 24}}, "bad `cols`"},
      {"resize", Json{{"id", s}, {"cols", -1}, {"rows", 24}}, "bad `cols`"},
      {"resize", Json{{"id", s}, {"cols", 80.5}, {"rows", 24}}, "bad `cols`"},
      {"resize", Json{{"id", s}, {"cols", "80"}, {"rows", 24}}, "bad `cols`"},
      {"resize", Json{{"id", s}, {"cols", 80}}, "bad `rows`"},
      {"answer", Json{{"id", s}}, "bad `key`"},
      {"respond", Json{{"id", s}}, "bad `request_id`"},
      {"respond", Json{{"id", s}, {"request_id", "r"}, {"decision", "maybe"}}, "bad `decision`"},
      {"respond", Json{{"id", s}, {"request_id", "r"}, {"decision", "Allow"}}, "bad `decision`"},
      {"dir_list", Json{{"id", s}, {"path", 5}}, "bad `path`"},
      // file_view reads its path before it asks for the session.
      {"file_view", Json{{"id", "nope"}}, "bad `path`"},
      {"file_view", Json{{"path", "a.txt"}}, "bad `id`"},
      {"file_save", Json{{"id", s}, {"path", "a.txt"}}, "bad `text`"},
      {"file_save", Json{{"id", s}, {"path", "a.txt"}, {"text", "x"}, {"base", 1}}, "bad `base`"},
      {"file_save", Json{{"id", s}, {"path", "a.txt"}, {"text", "x"}, {"force", "yes"}}, "bad `force`"},
      {"file_search", Json{{"id", s}}, "bad `query`"},
      {"file_search", Json{{"id", s}, {"query", "a"}, {"contents", "yes"}}, "bad `contents`"},
      {"file_search", Json{{"id", s}, {"query", "a"}, {"case", 1}}, "bad `case`"},
      {"file_search", Json{{"id", s}, {"query", "a"}, {"regex", "no"}}, "bad `regex`"},
      {"file_create", Json{{"id", s}}, "bad `path`"},
      {"file_create", Json{{"id", s}, {"path", "d"}, {"dir", 1}}, "bad `dir`"},
      {"file_rename", Json{{"id", s}}, "bad `from`"},
      {"file_rename", Json{{"id", s}, {"from", "a"}}, "bad `to`"},
      {"file_delete", Json{{"id", s}}, "bad `paths`"},
      {"file_delete", Json{{"id", s}, {"paths", Json::array({"a", 1})}}, "bad `paths`"},
      {"file_delete", Json{{"id", s}, {"paths", Json::array({"a"})}, {"permanent", "no"}}, "bad `permanent`"},
      {"file_upload", Json{{"id", s}, {"path", "a"}}, "bad `data`"},
      {"file_upload", Json{{"id", s}, {"path", "a"}, {"data", ""}, {"on_conflict", 3}}, "bad `on_conflict`"},
      {"file_import", Json{{"id", s}}, "bad `sources`"},
      {"file_import", Json{{"id", s}, {"dir", 3}, {"sources", Json::array()}}, "bad `dir`"},
      {"file_version", Json{{"id", s}}, "bad `path`"},
      // The session is looked up before the rest is read.
      {"dir_list", Json{{"id", "nope"}, {"path", 5}}, "no session nope"},
      {"file_save", Json{{"id", "nope"}, {"path", 5}}, "no session nope"},
      {"file_create", Json{{"id", "nope"}}, "no session nope"},
      {"file_rename", Json{{"id", "nope"}}, "no session nope"},
      {"file_delete", Json{{"id", "nope"}}, "no session nope"},
      {"file_upload", Json{{"id", "nope"}}, "no session nope"},
      {"file_import", Json{{"id", "nope"}}, "no session nope"},
      {"file_version", Json{{"id", "nope"}}, "no session nope"},
      {"file_search", Json{{"id", "nope"}}, "no session nope"},
      {"files", Json{{"id", "nope"}}, "no session nope"},
      {"close", Json{{"id", "nope"}}, "no session nope"},
  };
  cases.insert(cases.end(), later.begin(), later.end());
  for (const auto& c : cases)
    EXPECT_EQ(headline(failure(t, c.name, c.args)), c.error) << c.name << " " << c.args.dump();

  // None of the failed commands made or changed anything.
  Json list = t.session("list", none);
  EXPECT_EQ(ids_of(list), std::vector<std::string>{s});
  EXPECT_EQ(list["sessions"][0]["title"], "work");
  EXPECT_TRUE(fs::is_empty(u.work));

  // The commands that take no arguments answer without them.
  for (const char* name : {"list", "agents", "engines", "history", "wake_info", "permissions"})
    EXPECT_EQ(failure(t, name, none), "<ok>") << name;
  EXPECT_EQ(t.session("permissions", none)["trusted"], nullptr);
  // Without a folder the manager picks one: here the home folder.
  Json shell = t.session("create_shell", Json::array())["session"];
  EXPECT_EQ(shell["cwd"], u.user.string());
  t.session("close", Json{{"id", shell["id"]}});
  t.session("close", Json{{"id", s}});
}

TEST(SessionCommandsTest, TerminalTabCommands) {
  UserSetup u;
  Tabs t(u.home, u.env());
  auto& ev = t.events();
  const std::string a = t.session("create_shell", Json{{"cwd", u.work.string()}})["session"]["id"];
  const std::string b = t.session("create", Json{{"cwd", u.work.string()}})["session"]["id"];
  ASSERT_TRUE(ev.wait([&](const auto& e) { return pty_text(e, a).find("tsh$ ") != std::string::npos; }));

  t.session("set_active", Json{{"id", a}});
  EXPECT_EQ(t.session("list", Json::object())["active"], a);
  t.session("set_active", Json{{"id", b}});
  EXPECT_EQ(t.session("list", Json::object())["active"], b);

  t.session("resize", Json{{"id", a}, {"cols", 100}, {"rows", 30}});
  t.session("write", Json{{"id", a}, {"data", "echo screen-$((40+2))\n"}});
  ASSERT_TRUE(eventually([&] {
    Json screen = t.session("pty_screen", Json{{"id", a}});
    return screen["text"].get<std::string>().find("screen-42") != std::string::npos;
  }));
  Json screen = t.session("pty_screen", Json{{"id", a}});
  EXPECT_EQ(screen["cols"], 100);
  EXPECT_EQ(screen["rows"], 30);

  // The snapshot holds the output so far, and the events carry the same bytes up to its offset. They come
  // on a channel of their own, so they may reach the offset only after the snapshot's answer.
  Json snap = t.session("pty_snapshot", Json{{"id", a}});
  const std::string data = tr_test::base64_decode(snap["data"].get<std::string>());
  EXPECT_NE(data.find("screen-42"), std::string::npos);
  EXPECT_EQ(snap["offset"].get<std::uint64_t>(), data.size());
  ASSERT_TRUE(ev.wait([&](const auto& e) { return pty_text(e, a).size() >= data.size(); }))
      << pty_text(ev.sessions(), a);
  EXPECT_EQ(data, pty_text(ev.sessions(), a).substr(0, data.size()));

  // Interrupting a shell ends its foreground program. The program says when it runs (the
  // terminal's echo of the typed line shows the sum unworked), so the interrupt reaches it
  // and not the shell that is still starting it.
  t.session("write", Json{{"id", a}, {"data", "sh -c 'echo started-$((2+3)); exec cat'\n"}});
  ASSERT_TRUE(ev.wait([&](const auto& e) { return pty_text(e, a).find("started-5") != std::string::npos; }))
      << pty_text(ev.sessions(), a);
  const std::size_t before = pty_text(ev.sessions(), a).size();
  t.session("interrupt", Json{{"id", a}});
  // A line typed while the program is still being stopped may go to it: the next one
  // waits for the shell's prompt, as a user would.
  ASSERT_TRUE(ev.wait([&](const auto& e) { return pty_text(e, a).find("tsh$ ", before) != std::string::npos; }))
      << pty_text(ev.sessions(), a);
  t.session("write", Json{{"id", a}, {"data", "echo back-$((1+1))\n"}});
  EXPECT_TRUE(ev.wait([&](const auto& e) { return pty_text(e, a).find("back-2") != std::string::npos; }))
      << pty_text(ev.sessions(), a);

  // A closed tab stays in the history until it is forgotten.
  t.session("close", Json{{"id", b}});
  EXPECT_NE(entry_named(t.session("history", Json::object())["entries"], "id", b), nullptr);
  t.session("forget", Json{{"id", b}});
  EXPECT_EQ(entry_named(t.session("history", Json::object())["entries"], "id", b), nullptr);
  EXPECT_EQ(headline(failure(t, "forget", Json{{"id", b}})), "no closed session " + b);
  t.session("close", Json{{"id", a}});
}

TEST(SessionCommandsTest, WorkspaceCommandsOnARealRepository) {
  UserSetup u;
  GitSetup g(u.dir.path());
  g.git(u.work, {"init", "-q"});
  tr_test::write_file(u.work / "tracked.txt", "one\n");
  g.git(u.work, {"add", "tracked.txt"});
  g.git(u.work, {"commit", "-q", "-m", "first"});
  Tabs t(u.home, u.env(g.env()));
  auto& ev = t.events();
  const std::string s = t.session("create_shell", Json{{"cwd", u.work.string()}})["session"]["id"];
  const std::string work = fs::canonical(u.work).string();

  // Made files: a file and a folder, then listed with their git states.
  EXPECT_EQ(t.session("file_create", Json{{"id", s}, {"path", "notes.md"}})["path"], work + "/notes.md");
  EXPECT_EQ(t.session("file_create", Json{{"id", s}, {"path", "docs"}, {"dir", true}})["path"], work + "/docs");
  ASSERT_TRUE(ev.wait([&](const auto& e) { return files_events(e, s) == 2; }));
  Json listing = t.session("dir_list", Json{{"id", s}});
  std::vector<std::string> names;
  for (const auto& e : listing["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "notes.md", "tracked.txt"}));
  EXPECT_EQ(entry_named(listing["entries"], "name", "notes.md")["git"], "??");

  // Saving checks the version the page last saw.
  const Json first = t.session("file_version", Json{{"id", s}, {"path", "notes.md"}})["version"];
  ASSERT_TRUE(first.is_string());
  Json saved = t.session("file_save", Json{{"id", s}, {"path", "notes.md"}, {"text", "# Plan\n"}, {"base", first}});
  EXPECT_EQ(saved["saved"], true);
  EXPECT_EQ(saved["version"], t.session("file_version", Json{{"id", s}, {"path", "notes.md"}})["version"]);
  Json stale = t.session("file_save", Json{{"id", s}, {"path", "notes.md"}, {"text", "lost\n"}, {"base", first}});
  EXPECT_EQ(stale["saved"], false);
  EXPECT_EQ(tr_test::read_file(u.work / "notes.md"), "# Plan\n");
  const std::size_t before_force = files_events(ev.sessions(), s);
  Json forced = t.session(
      "file_save", Json{{"id", s}, {"path", "notes.md"}, {"text", "# Plan B\n"}, {"base", first}, {"force", true}});
  EXPECT_EQ(forced["saved"], true);
  EXPECT_EQ(tr_test::read_file(u.work / "notes.md"), "# Plan B\n");
  ASSERT_TRUE(ev.wait([&](const auto& e) { return files_events(e, s) > before_force; }));

  // Uploads: a new file, then the same name again asks, or keeps both.
  Json up = t.session("file_upload", Json{{"id", s}, {"path", "docs/up.txt"}, {"data", "aGVsbG8gdXBsb2FkCg=="}});
  EXPECT_EQ(up["path"], work + "/docs/up.txt");
  EXPECT_EQ(up["conflict"], false);
  EXPECT_EQ(tr_test::read_file(u.work / "docs/up.txt"), "hello upload\n");
  Json clash = t.session("file_upload", Json{{"id", s}, {"path", "docs/up.txt"}, {"data", "c2Vjb25kCg=="}});
  EXPECT_EQ(clash["conflict"], true);
  Json both = t.session(
      "file_upload", Json{{"id", s}, {"path", "docs/up.txt"}, {"data", "c2Vjb25kCg=="}, {"on_conflict", "keep_both"}});
  EXPECT_EQ(both["path"], work + "/docs/up 2.txt");
  EXPECT_EQ(tr_test::read_file(u.work / "docs/up 2.txt"), "second\n");

  // Importing copies files from outside the folder.
  tr_test::write_file(u.dir / "outside" / "data.csv", "a,b\n");
  Json done =
      t.session("file_import",
                Json{{"id", s}, {"dir", "docs"}, {"sources", Json::array({(u.dir / "outside").string()})}})["done"];
  ASSERT_EQ(done.size(), 1u) << done.dump();
  EXPECT_EQ(done[0]["path"], work + "/docs/outside");
  EXPECT_EQ(tr_test::read_file(u.work / "docs/outside/data.csv"), "a,b\n");

  // The made files are the session's touched files: searched by name and by content, and
  // listed with git's states.
  Json found = t.session("file_search", Json{{"id", s}, {"query", "plan b"}, {"contents", true}});
  ASSERT_FALSE(found["hits"].empty()) << found.dump();
  EXPECT_EQ(found["hits"][0]["path"], work + "/notes.md");
  Json by_name = t.session("file_search", Json{{"id", s}, {"query", "data.csv"}});
  EXPECT_NE(by_name.dump().find(work + "/docs/outside/data.csv"), std::string::npos) << by_name.dump();
  Json touched = t.session("files", Json{{"id", s}})["files"];
  Json notes = entry_named(touched, "path", work + "/notes.md");
  ASSERT_TRUE(notes.is_object()) << touched.dump();
  EXPECT_EQ(notes["git"], "??");
  EXPECT_EQ(notes["written"], true);
  EXPECT_EQ(notes["display"], "notes.md");

  // The file view of a made file: markdown, editable, diffed against nothing.
  Json view = t.session("file_view", Json{{"id", s}, {"path", work + "/notes.md"}});
  EXPECT_EQ(view["content"], (Json{{"kind", "markdown"}, {"text", "# Plan B\n"}, {"truncated", false}}));
  EXPECT_EQ(view["language"], "md");
  EXPECT_EQ(view["readonly"], nullptr);
  EXPECT_EQ(view["version"], t.session("file_version", Json{{"id", s}, {"path", "notes.md"}})["version"]);
  EXPECT_EQ(view["diff"]["source"], "uncommitted");
  EXPECT_NE(view["diff"]["text"].get<std::string>().find("+# Plan B"), std::string::npos);
  // A tracked file of the folder changed in the work tree: viewable, diffed against HEAD.
  tr_test::write_file(u.work / "tracked.txt", "one\ntwo\n");
  Json tracked = t.session("file_view", Json{{"id", s}, {"path", "tracked.txt"}});
  EXPECT_EQ(tracked["path"], work + "/tracked.txt");
  EXPECT_NE(tracked["diff"]["text"].get<std::string>().find("+two"), std::string::npos) << tracked.dump();
  // Paths that leave the folder are refused, a link out of it too.
  fs::create_directory_symlink(u.dir / "outside", u.work / "out-link");
  for (const std::string& path :
       std::vector<std::string>{"../outside/data.csv", (u.dir / "outside/data.csv").string(), "out-link/data.csv"})
    EXPECT_EQ(failure(t, "file_view", Json{{"id", s}, {"path", path}}),
              path + " isn't in this session's folder or a file it touched");
  EXPECT_EQ(failure(t, "file_view", Json{{"id", s}, {"path", "gone.txt"}}), "gone.txt isn't there");
  fs::remove(u.work / "out-link");

  // Renaming a folder carries its made files along; deleting removes them from the list.
  EXPECT_EQ(t.session("file_rename", Json{{"id", s}, {"from", "docs"}, {"to", "papers"}})["path"], work + "/papers");
  touched = t.session("files", Json{{"id", s}})["files"];
  EXPECT_TRUE(entry_named(touched, "path", work + "/papers/up.txt").is_object()) << touched.dump();
  EXPECT_TRUE(entry_named(touched, "path", work + "/docs/up.txt").is_null()) << touched.dump();
  t.session("file_delete", Json{{"id", s}, {"paths", Json::array({"papers", "notes.md"})}});
  EXPECT_FALSE(fs::exists(u.work / "papers"));
  EXPECT_FALSE(fs::exists(u.work / "notes.md"));
  EXPECT_EQ(tr_test::read_file(u.home / "data/Trash/files/notes.md"), "# Plan B\n");  // the trash of XDG_DATA_HOME
  touched = t.session("files", Json{{"id", s}})["files"];
  EXPECT_TRUE(entry_named(touched, "path", work + "/notes.md").is_null()) << touched.dump();
  EXPECT_TRUE(entry_named(touched, "path", work + "/papers/up.txt").is_null()) << touched.dump();
  t.session("close", Json{{"id", s}});
}

TEST(SessionCommandsTest, AgentsEnginesSettingsHistoryAndTrust) {
  UserSetup u;
  GitSetup g(u.dir.path());
  tr_test::write_file(u.user / ".claude/agents/reviewer.md",
                      "---\nname: reviewer\ndescription: Reviews the change\n---\nYou review.\n");
  // Trust the grade store learned for a command in the project folder.
  const Json record = {{"approvals", 3}, {"denials", 0}, {"last_approved_at", nullptr}, {"always", false}};
  tr_test::write_file(u.home / "trust.json", tr_core::json::write(Json{{u.work.string(), {{"Bash:make", record}}}}));
  Tabs t(u.home, u.env(g.env()));
  auto& ev = t.events();

  Json agents = t.session("agents", Json::object())["agents"];
  EXPECT_EQ(entry_named(agents, "name", "reviewer"),
            (Json{{"name", "reviewer"}, {"description", "Reviews the change"}, {"source", "user"}}));
  Json engines = t.session("engines", Json::object())["engines"];
  ASSERT_TRUE(engines.is_array());
  for (const auto& e : engines) EXPECT_EQ(e.size(), 3u) << e.dump();

  // An agent tab for a named agent runs `claude` with it.
  const std::string agent =
      t.session("create_agent", Json{{"agent", "reviewer"}, {"cwd", u.work.string()}})["session"]["id"];
  ASSERT_TRUE(eventually([&] { return u.claude_runs().size() == 1; })) << t.app.err();
  const auto run = u.claude_runs()[0];
  EXPECT_NE(std::find(run.begin(), run.end(), "arg=reviewer"), run.end()) << ::testing::PrintToString(run);
  ASSERT_TRUE(ev.wait(
      [&](const auto& e) { return pty_text(e, agent).find("fake claude " + agent + " ready") != std::string::npos; }));
  Json log = t.session("chat_log", Json{{"id", agent}});
  EXPECT_EQ(log["truncated"], false);
  ASSERT_FALSE(log["items"].empty()) << log.dump();
  EXPECT_EQ(log["items"][0]["text"], "fix the build");
  EXPECT_EQ(t.session("chat_log", Json{{"id", agent}, {"full", true}})["items"], log["items"]);

  // Closed, their conversations are found by the history search.
  const std::string second = t.session("create_agent", Json{{"cwd", u.work.string()}})["session"]["id"];
  ASSERT_TRUE(eventually([&] { return u.claude_runs().size() == 2; })) << t.app.err();
  ASSERT_TRUE(ev.wait([&](const auto& e) {
    return pty_text(e, second).find("fake claude " + second + " ready") != std::string::npos;
  }));
  t.session("close", Json{{"id", agent}});
  t.session("close", Json{{"id", second}});
  Json results = t.session("history_search", Json{{"query", "fix the build"}});
  ASSERT_EQ(results["hits"].size(), 2u) << results.dump();
  EXPECT_NE(results.dump().find(agent), std::string::npos) << results.dump();
  EXPECT_NE(results.dump().find(second), std::string::npos) << results.dump();
  // A limit of 0 still asks for one hit.
  Json one = t.session("history_search", Json{{"query", "fix the build"}, {"limit", 0}});
  EXPECT_EQ(one["hits"].size(), 1u) << one.dump();

  // A custom command from the settings runs in a tab of its own.
  Json settings = t.session("list", Json::object())["settings"];
  settings["custom_commands"] = Json::array({Json{{"id", "greet"}, {"label", "Greet"}, {"command", "echo hi-there"}}});
  Json changed = t.session("set_settings", Json{{"settings", settings}});
  EXPECT_EQ(changed["settings"]["custom_commands"], settings["custom_commands"]);
  EXPECT_TRUE(changed["sessions"].is_array());
  const std::string command =
      t.session("create_command", Json{{"id", "greet"}, {"cwd", u.work.string()}})["session"]["id"];
  EXPECT_TRUE(ev.wait([&](const auto& e) { return pty_text(e, command).find("hi-there") != std::string::npos; }));
  t.session("close", Json{{"id", command}});

  // A worktree tab works on a branch of its own beside the repository.
  g.git(u.work, {"init", "-q"});
  tr_test::write_file(u.work / "a.txt", "a\n");
  g.git(u.work, {"add", "a.txt"});
  g.git(u.work, {"commit", "-q", "-m", "first"});
  Json tree = t.session("create_worktree", Json{{"cwd", u.work.string()}})["session"];
  EXPECT_NE(tree["cwd"], u.work.string());
  EXPECT_TRUE(fs::exists(fs::path(tree["cwd"].get<std::string>()) / "a.txt")) << tree.dump();
  EXPECT_NE(g.git(u.work, {"worktree", "list"}).find(tree["cwd"].get<std::string>()), std::string::npos);
  t.session("close", Json{{"id", tree["id"]}});

  // Wake targets and the permissions view.
  Json targets = t.session("wake_info", Json::object())["targets"];
  ASSERT_TRUE(targets.is_array());
  for (const auto& target : targets) {
    EXPECT_TRUE(target["mac"].is_string());
    EXPECT_TRUE(target["broadcast"].is_string());
  }
  Json view = t.session("permissions", Json{{"cwd", u.work.string()}});
  EXPECT_EQ(view["mode"], "shadow");
  EXPECT_EQ(view["trusted"], (Json{{"Bash:make", record}})) << view.dump();
  EXPECT_EQ(view["projects"], (Json{{u.work.string(), {{"Bash:make", record}}}})) << view.dump();
  EXPECT_TRUE(view["recent"].is_array()) << view.dump();
  EXPECT_TRUE(view["stats"].is_object()) << view.dump();
  EXPECT_EQ(failure(t, "revoke_trust", Json{{"cwd", u.work.string()}, {"signature", "Bash:rm"}}),
            "nothing learned about Bash:rm there");
  EXPECT_EQ(t.session("revoke_trust", Json{{"cwd", u.work.string()}, {"signature", "Bash:make"}}), Json::object());
  view = t.session("permissions", Json{{"cwd", u.work.string()}});
  EXPECT_EQ(view["trusted"], Json::object()) << view.dump();
  EXPECT_EQ(failure(t, "revoke_trust", Json{{"cwd", u.work.string()}, {"signature", "Bash:make"}}),
            "nothing learned about Bash:make there");
}

// The host paints without GL: it maps no GL driver, and what keeps the driver out
// reaches neither the web view's process, which paints through EGL, nor a tab's
// shell. A user's own setting of either is kept.
TEST(SessionCommandsTest, TheHostLoadsNoGlDriverAndHandsNoSettingOfItsOwnOn) {
  const std::string mesa = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
  struct Case {
    std::map<std::string, std::string> env;
    bool driver;
    std::optional<std::string> vendors;
  };
  for (const Case& c : {Case{{}, false, std::nullopt}, Case{{{"__EGL_VENDOR_LIBRARY_FILENAMES", mesa}}, true, mesa}}) {
    UserSetup u;
    Tabs t(u.home, u.env(c.env));
    t.session("create_shell", Json{{"cwd", u.work.string()}});
    pid_t web = 0, shell = 0;
    ASSERT_TRUE(eventually([&] {
      for (const auto& [pid, name] : processes_under(t.app.pid())) {
        if (name == "WebKitWebProces") web = pid;
        if (name == "sh") shell = pid;
      }
      return web != 0 && shell != 0;
    })) << t.app.err();
    const std::string maps = tr_test::read_file(fs::path("/proc") / std::to_string(t.app.pid()) / "maps");
    EXPECT_EQ(maps.find("/dri/") != std::string::npos, c.driver) << c.vendors.value_or("(unset)");
    for (const pid_t pid : {web, shell}) {
      EXPECT_EQ(environment_of(pid, "__EGL_VENDOR_LIBRARY_FILENAMES"), c.vendors) << pid;
      EXPECT_EQ(environment_of(pid, "GDK_GL"), std::nullopt) << pid;
    }
    EXPECT_TRUE(t.app.running()) << t.app.err();
  }
}

}  // namespace session_commands_test
}  // namespace
