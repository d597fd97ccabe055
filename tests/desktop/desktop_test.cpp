// The desktop application end to end: the real executable on a virtual X
// display, driven through the live socket and its home folder.
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop_process.hpp"
#include "serving.hpp"
#include "tr_core/bundled_skills.hpp"
#include "tr_test.hpp"

namespace {
namespace desktop_test {

using tr_desktop_test::Desktop;
using tr_desktop_test::eventually;
namespace fs = std::filesystem;

// A desktop that has finished its start-up: its window exists and its live
// socket answers.
struct Running {
  Running(const fs::path& home, tr_desktop_test::Display& x, const std::vector<std::string>& args = {},
          const std::map<std::string, std::string>& env = {})
      : app(home, args, env) {
    bool ready = eventually([&] {
      window = x.find_window(app.pid(), "Tallowreach");
      return window != 0 && tr_desktop_test::socket_answers(home / "live.sock");
    });
    EXPECT_TRUE(ready) << app.err();
  }
  Desktop app;
  unsigned long window = 0;
};

TEST(DesktopTest, SecondStartBringsTheFirstForwardAndExitsZero) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  Running first(home, x, {"--background"});
  ASSERT_NE(first.window, 0u);
  EXPECT_FALSE(x.viewable(first.window));  // "--background": no window comes forward
  EXPECT_TRUE(fs::exists(home / "app.lock"));

  Desktop quiet(home, {"--background"});
  EXPECT_EQ(quiet.wait(), 0) << quiet.err();
  Desktop second(home);
  EXPECT_EQ(second.wait(), 0) << second.err();
  EXPECT_TRUE(eventually([&] { return x.viewable(first.window); }));
  // The second starts left the running instance's socket in place.
  EXPECT_TRUE(tr_desktop_test::socket_answers(home / "live.sock"));
  EXPECT_TRUE(first.app.running());
}

TEST(DesktopTest, ClosingHidesTheWindowAndShowBringsItBack) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  Running app(home, x);
  ASSERT_NE(app.window, 0u);
  ASSERT_TRUE(eventually([&] { return x.viewable(app.window); }));
  for (int round = 0; round < 2; ++round) {
    x.request_close(app.window);
    EXPECT_TRUE(eventually([&] { return !x.viewable(app.window); }));
    EXPECT_TRUE(app.app.running());
    ASSERT_TRUE(tr_desktop_test::socket_send(home / "live.sock", "not json\n{\"type\":\"show\"}\n"));
    EXPECT_TRUE(eventually([&] { return x.viewable(app.window); }));
  }
}

TEST(DesktopTest, KilledInstanceBlocksNoLaterStart) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  {
    Running first(home, x);
    first.app.kill(SIGKILL);
    ASSERT_TRUE(first.app.wait().has_value());
  }
  ASSERT_TRUE(fs::exists(home / "live.sock"));  // left behind, as is app.lock
  Running next(home, x);
  ASSERT_NE(next.window, 0u);
  EXPECT_TRUE(eventually([&] { return x.viewable(next.window); }));
  EXPECT_TRUE(next.app.running());
}

TEST(DesktopTest, StartWithoutTheLockLeavesTheRunningSocketAlone) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  Running first(home, x, {"--background"});
  // The running instance keeps its lock on the moved file; the next start
  // finds a folder where app.lock was and cannot take any lock.
  fs::rename(home / "app.lock", home / "app.lock.held");
  fs::create_directory(home / "app.lock");

  Running second(home, x, {"--background"});
  EXPECT_TRUE(eventually([&] { return second.app.err().find("microbrowser is off: ") != std::string::npos; }))
      << second.app.err();
  EXPECT_NE(second.app.err().find("couldn't take the app lock: "), std::string::npos);
  EXPECT_TRUE(second.app.running());

  // The first instance still answers on live.sock: a show reaches it.
  ASSERT_TRUE(tr_desktop_test::socket_send(home / "live.sock", "{\"type\":\"show\"}\n"));
  EXPECT_TRUE(eventually([&] { return x.viewable(first.window); }));
  EXPECT_FALSE(x.viewable(second.window));
}

// A page on loopback for the shared browser to open.
struct Site {
  Site() {
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Page</title><p>page</p>", "text/html");
    });
    port = server.bind_to_any_port("127.0.0.1");
    serving.emplace(server);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  httplib::Server server;
  int port = 0;
  std::optional<tr_test::Serving> serving;
};

// The shared browser open on a loopback page: its chromedriver and Chrome, once browser.json names them.
std::vector<tr_test::Process> open_shared_browser(const fs::path& home, const Desktop& app, const std::string& url) {
  EXPECT_TRUE(
      tr_desktop_test::socket_send(home / "live.sock", "{\"type\":\"open_browser\",\"url\":\"" + url + "\"}\n"));
  EXPECT_TRUE(eventually([&] { return fs::exists(home / "browser.json"); }, std::chrono::seconds(60))) << app.err();
  return tr_test::browsers_under(app.pid());
}

std::string names_of(const std::vector<tr_test::Process>& processes) {
  std::string out;
  for (const auto& [pid, name] : processes) out += " " + name + " " + std::to_string(pid);
  return out;
}

// The next start on the home ends the browser a killed desktop left, and removes the driver's temporary folder.
void expect_the_next_start_ends(const fs::path& home, tr_desktop_test::Display& x,
                                const std::vector<tr_test::Process>& browsers) {
  std::vector<fs::path> folders;
  for (const auto& [pid, name] : tr_test::still_running(browsers))
    if (auto tmp = tr_test::environment_of(pid, "TMPDIR"); tmp && name == "chromedriver") folders.emplace_back(*tmp);
  EXPECT_FALSE(folders.empty()) << "no temporary folder of the killed desktop's driver";
  const auto folders_left = [&] {
    std::string out;
    for (const fs::path& folder : folders)
      if (fs::exists(folder)) out += " " + folder.string();
    return out;
  };
  {
    Running next(home, x, {"--background"});
    EXPECT_TRUE(eventually([&] { return tr_test::still_running(browsers).empty() && folders_left().empty(); },
                           std::chrono::seconds(30)))
        << "left after the next start:" << names_of(tr_test::still_running(browsers)) << folders_left() << "\n"
        << next.app.err();
  }
  for (const auto& [pid, name] : tr_test::still_running(browsers)) ::kill(pid, SIGKILL);
}

// A logout's SIGTERM runs the exit step, which closes the shared browser; after a SIGKILL the next start ends what
// the killed one left.
TEST(DesktopTest, EveryEndOfTheDesktopLeavesNoBrowserOfItsHome) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  const Site site;
  const std::string url = site.url();

  std::vector<tr_test::Process> browsers;
  {
    Running app(home, x, {"--background"});
    browsers = open_shared_browser(home, app.app, url);
    EXPECT_GE(browsers.size(), 2u) << app.app.err();
    app.app.kill(SIGTERM);
    EXPECT_EQ(app.app.wait(std::chrono::seconds(30)), 0) << app.app.err();
    EXPECT_EQ(names_of(tr_test::still_running(browsers)), "") << "left by the SIGTERM";
    EXPECT_FALSE(fs::exists(home / "browser.json"));
  }
  for (const auto& [pid, name] : tr_test::still_running(browsers)) ::kill(pid, SIGKILL);

  // As in a desktop session, where the user's service manager takes over what a killed program leaves.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  {
    Running killed(home, x, {"--background"});
    browsers = open_shared_browser(home, killed.app, url);
    EXPECT_GE(browsers.size(), 2u) << killed.app.err();
    killed.app.kill(SIGKILL);
    ASSERT_TRUE(killed.app.wait().has_value());
  }
  EXPECT_NE(names_of(tr_test::still_running(browsers)), "") << "the killed desktop took its browser along";
  expect_the_next_start_ends(home, x, browsers);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The running processes of the program at `path`, each with its parent.
std::vector<std::pair<int, int>> running_program(const fs::path& path) {
  std::vector<std::pair<int, int>> out;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = tr_test::proc_file(d.path() / "cmdline");
    if (cmdline.substr(0, cmdline.find('\0')) != path.string()) continue;
    const std::string stat = tr_test::proc_file(d.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat.size() || stat[paren + 2] == 'Z') continue;
    out.emplace_back(std::stoi(name), std::stoi(stat.substr(paren + 4)));
  }
  return out;
}

// Debian's chromedriver copied into a home's drivers folder, as a fetched driver is kept there, and started
// without the marks of the drivers the desktop starts, left to process 1 by a shell that exits at once.
fs::path orphaned_driver(const fs::path& home) {
  const fs::path program = home / "drivers" / "chromedriver-1.0.0.0" / "chromedriver-linux64" / "chromedriver";
  fs::create_directories(program.parent_path());
  fs::copy_file("/usr/lib/chromium/chromedriver", program);
  EXPECT_EQ(tr_test::run({"/bin/sh", "-c", "\"$0\" --port=0 >/dev/null 2>&1 &", program.string()}).status, 0);
  EXPECT_TRUE(eventually([&] {
    const auto found = running_program(program);
    return found.size() == 1 && found[0].second == 1;
  })) << program;
  return program;
}

// An orphaned chromedriver of the home's drivers folder is ended by the next start; another home's is not.
TEST(DesktopTest, TheStartEndsAnOrphanedChromedriverOfTheHomesDriversFolderOnly) {
  tr_test::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path mine = orphaned_driver(home);
  const fs::path other = orphaned_driver(dir / "other");
  tr_desktop_test::Display x;
  Running app(home, x, {"--background"});
  EXPECT_TRUE(eventually([&] { return running_program(mine).empty(); }, std::chrono::seconds(30))) << app.app.err();
  EXPECT_EQ(running_program(other).size(), 1U);
  for (const auto& [pid, parent] : running_program(other)) ::kill(pid, SIGKILL);
  for (const auto& [pid, parent] : running_program(mine)) ::kill(pid, SIGKILL);
}

// The home is one folder however its name is spelled: the browser of a desktop killed on "home/" is ended by the
// next start on "home".
TEST(DesktopTest, AKilledDesktopsBrowserIsEndedByTheNextStartOnTheHomeSpelledAnotherWay) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  const Site site;
  const std::string url = site.url();

  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::vector<tr_test::Process> browsers;
  {
    Running killed(home, x, {"--background"}, {{"TALLOWREACH_HOME", home.string() + "/"}});
    browsers = open_shared_browser(home, killed.app, url);
    EXPECT_GE(browsers.size(), 2u) << killed.app.err();
    killed.app.kill(SIGKILL);
    ASSERT_TRUE(killed.app.wait().has_value());
  }
  expect_the_next_start_ends(home, x, browsers);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(DesktopTest, UnusableHomeEndsTheStartWith101) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "file", "x");
  Desktop app(dir / "file" / "home");
  EXPECT_EQ(app.wait(), 101);
  EXPECT_NE(app.err().find("Tallowreach failed to start: "), std::string::npos) << app.err();
}

TEST(DesktopTest, TheNetworkServicesStartBesideTheWindow) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  Running app(home, x, {"--background"});
  // The sync node starts, and with it the port file; Web Push has its key and agent tasks their folder.
  // The port file comes with the endpoint, the agents' folder with the servers made before the node serves.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(home / "sync" / "port") && fs::is_directory(home / "agents" / "work");
  })) << app.app.err();
  EXPECT_EQ(fs::file_size(home / "push" / "vapid.key"), 32U);
  EXPECT_EQ(fs::status(home / "push" / "vapid.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string err = app.app.err();
  for (const char* off : {"teams are off", "web push is off", "agent tasks are off", "sync is off"})
    EXPECT_EQ(err.find(off), std::string::npos) << off << "\n" << err;
}

TEST(DesktopTest, AWebPushKeyThatDoesNotReadLeavesTheRestRunning) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_test::write_file(home / "push" / "vapid.key", "short");
  tr_desktop_test::Display x;
  Running app(home, x, {"--background"});
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "sync" / "port"); })) << app.app.err();
  const std::string err = app.app.err();
  const std::string line = "web push is off: vapid.key is not a P-256 private key: it holds 5 bytes, not 32\n";
  const auto at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
  EXPECT_EQ(tr_test::read_file(home / "push" / "vapid.key"), "short");
  EXPECT_EQ(err.find("sync is off"), std::string::npos) << err;
}

TEST(DesktopTest, SyncSettingsThatDoNotReadLeaveTheDesktopRunningWithoutSync) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_test::write_file(
      home / "config.toml",
      "[telemetry]\nendpoint = \"http://127.0.0.1:9\"\n[sync]\nrelay_urls = [\"http://relay.example\"]\n");
  tr_desktop_test::Display x;
  Running app(home, x, {"--background"});
  const std::string line =
      "sync is off: sync.relay_urls: http://relay.example must use https:// (plain http only for a relay on this "
      "computer)\n";
  ASSERT_TRUE(eventually([&] { return app.app.err().find(line) != std::string::npos; })) << app.app.err();
  EXPECT_FALSE(fs::exists(home / "sync" / "port"));
}

// Each start writes the built-in testing skills into the agents' skills folders of the user's home, beside the
// window, unless the memory settings turn the web tests off; a folder that cannot take them is said on standard
// error and the others still get them.
TEST(DesktopTest, TheStartInstallsTheTestingSkillsUnlessTheWebTestsAreOff) {
  namespace bundled = tr_core::bundled_skills;
  const struct {
    const char* what;
    const char* settings;  // the memory settings file
    bool blocked_kiro;     // ".kiro/skills" is a file
    bool installed;
  } cases[] = {
      {"by default, with one folder that cannot take them", nullptr, true, true},
      {"web tests off", "TR_AGENT_WEB_TESTS=off\n", false, false},
  };
  tr_desktop_test::Display x;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tr_test::TempDir dir;
    const fs::path home = dir / "home";
    if (c.settings) tr_test::write_file(home / "memory" / ".env", c.settings);
    if (c.blocked_kiro) tr_test::write_file(home / ".kiro" / "skills", "not a folder");
    const std::vector<fs::path> folders = bundled::agent_dirs(home);
    const auto all_there = [&] {
      for (const auto& folder : folders) {
        if (c.blocked_kiro && folder == home / ".kiro" / "skills") continue;
        for (const auto& skill : bundled::skills())
          if (bundled::state(folder, skill) != bundled::SkillState::up_to_date) return false;
      }
      return true;
    };
    Running app(home, x, {"--background"});
    if (c.installed) {
      EXPECT_TRUE(eventually(all_there)) << app.app.err();
    } else {
      // Well after the start, when the installer would long have written them.
      ASSERT_TRUE(eventually([&] { return fs::exists(home / "sync" / "port"); })) << app.app.err();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (const auto& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder;
    }
    const std::string err = app.app.err();
    const std::string line =
        "couldn't install the testing skills: installing skills in " + (home / ".kiro" / "skills").string() + ": ";
    if (c.blocked_kiro) {
      EXPECT_TRUE(eventually([&] { return app.app.err().find(line) != std::string::npos; })) << app.app.err();
    } else {
      EXPECT_EQ(err.find("couldn't install the testing skills"), std::string::npos) << err;
    }
  }
}

}  // namespace desktop_test
}  // namespace
