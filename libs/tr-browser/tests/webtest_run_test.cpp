// A whole run in headless Chromium through chromedriver, as a program of its own: what it leaves behind after a
// pass, a failure, SIGINT and SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tr_browser/driver.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_test.hpp"
#include "webtest_fixture.hpp"

// Runs a separate driver program against a page served on loopback, then checks its output, its
// exit status and which processes remain. Each test has a home folder of its own; `start()` spawns
// the program with that folder, a URL and a mode, and hands back its pid and the read end of a
// pipe. A test reads the pipe first and calls `wait()` last, since that closes it. Leftover
// processes are found through the marker derived from the home folder, so one test's browser is
// not taken for another's.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace drv = tr_browser::driver;
using webtest_fixture::gone_within;
using webtest_fixture::LoopServer;
using webtest_fixture::processes_with;

// The submit handler returns false, so the browser stays on the page and the log can still be
// read: a field holding "done" leaves "submit:done" there.
constexpr const char* kRunPage = R"HTML(<!doctype html><title>Run</title>
<button id="go" onmouseover="seen.textContent += 'over'" ondblclick="seen.textContent += ',dbl'">Go</button>
<div id="seen"></div>
<form onsubmit="document.getElementById('log').textContent = 'submit:' + document.getElementById('field').value; return false;">
<input id="field"></form><div id="log"></div>)HTML";

// A plain handle without a destructor: `wait()` reaps the process and closes the pipe, so it is
// called once, after the last read.
struct DriveRun {
  pid_t pid = -1;
  int out = -1;

  // Reads standard output up to the end or up to a line.
  std::string read_until(std::string_view line) const {
    std::string text;
    char buf[512];
    for (;;) {
      // Tested before each read, so a line that has already come in returns without blocking. With
      // an empty `line` the loop runs to the end of the stream, which comes when no process holds
      // the write end any more.
      if (!line.empty() && text.find(line) != std::string::npos) return text;
      const ssize_t n = ::read(out, buf, sizeof buf);
      // End of stream and a read error both return what was gathered, so a caller's comparison
      // shows the partial text.
      if (n <= 0) return text;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  int wait() const {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    // Follows the shell's convention: death by SIGKILL (9) gives 137. An exit with code 143 and
    // death by SIGTERM (15) give the same value, so a program may meet the signal tests either
    // way.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

class WholeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep concurrent test processes out of each other's folders.
    home = fs::temp_directory_path() / ("tr-run-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
  }
  void TearDown() override {
    // Processes go first, since a live browser could still write into the folder while it is being
    // removed. This also runs after a failed assertion.
    drv::kill_orphans(home);
    fs::remove_all(home);
  }

  // An empty `base` means the fixture's own `/run` page. The mode is handed on as the program's
  // last argument.
  DriveRun start(const std::string& mode, const std::string& base = "") const {
    // Found beside the running test binary, so the working directory does not matter.
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "tr_webtest_drive";
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error share one pipe, so `read_until` sees error messages too.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // `argv` needs writable, NUL-terminated strings, and these locals must live until
    // `posix_spawn` returns.
    std::string p = program.string();
    std::string h = home.string();
    std::string u = base.empty() ? pages.url() + "/run" : base;
    std::string m = mode;
    char* argv[] = {p.data(), h.data(), u.data(), m.data(), nullptr};
    DriveRun r;
    // `posix_spawn` returns the error number itself, hence the comparison with 0. An ASSERT cannot
    // be used in a function that returns a value.
    EXPECT_EQ(::posix_spawn(&r.pid, p.c_str(), &actions, nullptr, argv, environ), 0) << p;
    // The parent's copy of the write end has to be closed as well, or reading to the end would
    // never finish.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    r.out = fds[0];
    return r;
  }

  fs::path home;
  LoopServer pages{[](httplib::Server& s) {
    s.Get("/run", [](const httplib::Request&, httplib::Response& res) { res.set_content(kRunPage, "text/html"); });
  }};
};

TEST_F(WholeRun, APassEndsWithA1280WideScreenshotAndLeavesNoProcess) {
  const DriveRun r = start("pass");
  EXPECT_EQ(r.read_until(""), "submit:done\n");
  EXPECT_EQ(r.wait(), 0);
  const std::string png = tr_core::platform::read_whole(home / "final.png", tr_core::platform::FinalLink::follow);
  // The width sits behind the 8-byte signature, a 4-byte length and the 4-byte chunk type, at
  // bytes 16 to 19; the height ends at byte 23.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto* b = reinterpret_cast<const unsigned char*>(png.data());
  // The width is big-endian: 1280 is stored as 0, 0, 5, 0, and 5 << 8 is 1280. Unsigned bytes keep
  // values above 127 from turning negative.
  EXPECT_EQ((b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19], 1280);
  EXPECT_EQ(gone_within(drv::marker(home), std::chrono::milliseconds(0)), std::vector<int>{});
}

TEST_F(WholeRun, ASideFileRunsInHeadlessChromiumThroughChromedriverOnThePath) {
  // Here the mode is the path of a recorded file, and the base is the server's root instead of
  // `/run`.
  const DriveRun r = start((tr_test::source_dir() / "libs/tr-browser/tests/fixtures/form.side").string(), pages.url());
  EXPECT_EQ(r.read_until(""), "");
  EXPECT_EQ(r.wait(), 0);
  const std::string png = tr_core::platform::read_whole(home / "final.png", tr_core::platform::FinalLink::follow);
  ASSERT_GE(png.size(), 24u);
  const auto* b = reinterpret_cast<const unsigned char*>(png.data());
  EXPECT_EQ((b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19], 1280);
  EXPECT_EQ(gone_within(drv::marker(home), std::chrono::milliseconds(0)), std::vector<int>{});
}

TEST_F(WholeRun, AFailureLeavesNoProcess) {
  const DriveRun r = start("fail");
  EXPECT_EQ(r.read_until(""),
            "no such element: Unable to locate element: "
            "{\"method\":\"css selector\",\"selector\":\"#missing\"}\n");
  EXPECT_EQ(r.wait(), 1);
  EXPECT_EQ(gone_within(drv::marker(home), std::chrono::milliseconds(0)), std::vector<int>{});
}

using tr_test::proc_file;

// The processes that are not finished whose command starts with a program named so.
std::vector<int> running_named(std::string_view name) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string pid = d.path().filename().string();
    // Only the all-digit entries of `/proc` are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_file(d.path() / "stat");
    // The command name stands in parentheses and may contain ")" itself, so the last one counts.
    // In "12 (a) b) S 1" the state letter is two places after it.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    const std::string cmdline = proc_file(d.path() / "cmdline");
    // Arguments are separated by NUL, or by spaces where a process has rewritten its title. The
    // explicit length 2 keeps the NUL in the set of separators.
    if (fs::path(cmdline.substr(0, cmdline.find_first_of(std::string_view("\0 ", 2)))).filename() == name)
      out.push_back(std::stoi(pid));
  }
  return out;
}

// Reaps the children this process took over as a subreaper.
void reap_adopted() {
  int status = 0;
  // Stops at 0 (children still running) as well as at -1 (none left). It takes any child's status,
  // so a run must have had its own `wait()` before.
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

TEST_F(WholeRun, ARunKilledUnderASubreaperLeavesNothingAfterTheNextStart) {
  // As in a desktop session, where the user's service manager takes over what a killed program leaves.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string mark = drv::marker(home);
  const DriveRun r = start("wait");
  ASSERT_EQ(r.read_until("ready\n"), "ready\n");
  EXPECT_GE(processes_with(mark).size(), 3u);
  // The driver's private temporary folder, which holds the browser's own.
  std::set<fs::path> tmp;
  for (int pid : processes_with(mark))
    if (auto dir = tr_test::environment_of(pid, "TMPDIR")) tmp.insert(*dir);
  ASSERT_EQ(tmp.size(), 1u);
  ASSERT_TRUE(fs::is_directory(*tmp.begin()));
  ::kill(r.pid, SIGKILL);
  // SIGKILL cannot be caught, so the program had no chance to clean up.
  EXPECT_EQ(r.wait(), 128 + SIGKILL);
  EXPECT_GE(processes_with(mark).size(), 3u) << "the killed run took its driver and browser along";
  drv::kill_orphans(home);
  // The ended orphans are now this process's children and stay in `/proc` as zombies until they
  // are reaped.
  reap_adopted();
  EXPECT_EQ(gone_within(mark, std::chrono::milliseconds(0)), std::vector<int>{});
  EXPECT_FALSE(fs::exists(*tmp.begin())) << *tmp.begin();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(WholeRun, ABrowserWhoseDriverHasGoneIsEndedWhileItsRunGoesOn) {
  const std::string mark = drv::marker(home);
  const DriveRun r = start("wait");
  ASSERT_EQ(r.read_until("ready\n"), "ready\n");
  std::vector<int> drivers;
  for (int pid : processes_with(mark)) {
    const std::string cmdline = proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() == "chromedriver") drivers.push_back(pid);
  }
  ASSERT_EQ(drivers.size(), 1u);
  ::kill(drivers[0], SIGKILL);
  ASSERT_FALSE(processes_with(mark).empty()) << "nothing but the driver was running";
  drv::kill_orphans(home);
  // The run's own program is still alive here, so this also requires that it does not carry the
  // mark itself.
  EXPECT_EQ(gone_within(mark, std::chrono::milliseconds(0)), std::vector<int>{});
  ::kill(r.pid, SIGTERM);
  EXPECT_EQ(r.wait(), 128 + SIGTERM);
}

TEST_F(WholeRun, AnOrphanedChromeOfTheHomesProfileIsEndedAndAnotherHomesIsNot) {
  // Lies inside `home`, so its path starts with the same characters; matching by prefix alone
  // would end the wrong browser.
  const fs::path other = home / "other";
  // The inner shell puts the browser in the background and exits, which orphans it. Chromium
  // refuses to run as root with its sandbox on, hence the extra flag.
  const auto chromium = [](const fs::path& profile) {
    return "sh -c '/usr/bin/chromium --headless=new " + std::string(::geteuid() == 0 ? "--no-sandbox " : "") +
           "--user-data-dir=" + profile.string() + " about:blank >/dev/null 2>&1 &'";
  };
  ASSERT_EQ(tr_test::run({"/bin/sh", "-c", chromium(home / "browser-profile")}).status, 0);
  ASSERT_EQ(tr_test::run({"/bin/sh", "-c", chromium(other / "browser-profile")}).status, 0);
  const auto with_profile = [](const fs::path& profile) {
    std::vector<int> out;
    for (int pid : running_named("chromium")) {
      std::string cmdline = proc_file("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      // The spaces on both sides make the whole argument match, so a profile path that merely
      // begins the same is not taken.
      if (cmdline.find(" --user-data-dir=" + profile.string() + " ") != std::string::npos) out.push_back(pid);
    }
    return out;
  };
  std::vector<int> mine;
  std::vector<int> others;
  // Up to 500 waits of 20 ms, about 10 seconds, until both browsers show up.
  for (int i = 0; i < 500 && (mine.empty() || others.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mine = with_profile(home / "browser-profile");
    others = with_profile(other / "browser-profile");
  }
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(others.empty());
  drv::kill_orphans(home);
  for (int i = 0; i < 100 && !with_profile(home / "browser-profile").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(with_profile(home / "browser-profile"), std::vector<int>{});
  // The other home's Chrome may have started more helpers meanwhile; none of those seen before has gone.
  const std::vector<int> still = with_profile(other / "browser-profile");
  for (int pid : others) {
    EXPECT_NE(std::find(still.begin(), still.end(), pid), still.end()) << "another home's browser process " << pid;
  }
  // Ended here by hand, because the clean-up in `TearDown` spares another home's browser, as just
  // checked.
  for (int pid : still) ::kill(pid, SIGKILL);
}

TEST_F(WholeRun, SigintAndSigtermLeaveNoProcess) {
  // Both runs use the same home, so the second starts where the first was interrupted. The
  // expected statuses are 130 and 143.
  for (const int sig : {SIGINT, SIGTERM}) {
    const DriveRun r = start("wait");
    ASSERT_EQ(r.read_until("ready\n"), "ready\n");
    EXPECT_GE(processes_with(drv::marker(home)).size(), 3u);
    ::kill(r.pid, sig);
    EXPECT_EQ(r.wait(), 128 + sig);
    EXPECT_EQ(gone_within(drv::marker(home), std::chrono::milliseconds(0)), std::vector<int>{}) << "signal " << sig;
  }
}

}  // namespace
