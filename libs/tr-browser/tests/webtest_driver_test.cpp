// Chromedriver management: the configured server, finding and fetching chromedriver from a version index on
// loopback, starting it and leaving nothing behind, and the default capabilities.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "tr_browser/driver.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_core/base/http.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_test.hpp"
#include "webtest_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace drv = tr_browser::driver;
namespace wd = tr_browser::webdriver;
using tr_core::json::Value;
using webtest_fixture::gone_within;
using webtest_fixture::LoopServer;
using webtest_fixture::processes_with;

// The version of the installed browser. The fake index has to publish exactly this one for a start
// to find a match.
std::string chromium_version() { return drv::chrome_version(std::string("/usr/bin")); }

// Runs a shell command line and gives its exit status.
int run_shell(const std::string& command) {
  // The argument array needs writable characters, so each word gets a string of its own.
  std::string sh = "/bin/sh";
  std::string flag = "-c";
  std::string line = command;
  char* argv[] = {sh.data(), flag.data(), line.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, sh.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A status of -1 stands for a shell that could not be spawned or that a signal ended, so it
  // can't be mistaken for an exit status of 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test a folder of its own and a Place inside it. The search path set here finds the
// browser but no chromedriver, which forces a download; tests that want the installed driver set
// the search path to /usr/bin, and one puts a script into the bin folder.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side apart. What an earlier run with
    // the same id left is removed first.
    dir = fs::temp_directory_path() / ("tr-driver-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    // A search path with Chromium and without chromedriver.
    fs::create_symlink("/usr/bin/chromium", dir / "bin" / "chromium");
    // Neither the home nor the drivers folder is created here, so a test can tell from their
    // existence whether a start made them.
    place.home = dir / "home";
    place.drivers = dir / "home" / "drivers";
    place.search_path = (dir / "bin").string();
  }
  void TearDown() override {
    // A failed assertion can leave a driver running, so processes of this home are dealt with
    // before their files are removed.
    drv::kill_orphans(place.home);
    fs::remove_all(dir);
  }

  // A zip holding chromedriver-linux64/chromedriver, made from Debian's chromedriver.
  std::string archive() {
    const fs::path src = dir / "zip" / "chromedriver-linux64";
    fs::create_directories(src);
    fs::copy_file("/usr/lib/chromium/chromedriver", src / "chromedriver");
    // The extra folder and the LICENSE file next to the driver's folder make the archive hold more
    // than the one program, so that unpacking meets directories and files at more than one level.
    fs::create_directories(src / "extra");
    std::ofstream(src.parent_path() / "LICENSE") << "license";
    EXPECT_EQ(run_shell("cd '" + (dir / "zip").string() + "' && zip -q -r archive.zip chromedriver-linux64 LICENSE"),
              0);
    return tr_core::platform::read_whole(dir / "zip" / "archive.zip", tr_core::platform::FinalLink::follow);
  }

  fs::path dir;
  drv::Place place;
};

// A Chrome-for-Testing index on loopback that counts what was asked of it.
struct FakeIndex {
  Value known_good;
  Value per_build;
  std::string zip;
  std::atomic<int> requests{0};
  // Declared last so that it is destroyed first, before the documents and the archive that its
  // handlers read.
  std::unique_ptr<LoopServer> server;

  void serve() {
    server = std::make_unique<LoopServer>([this](httplib::Server& s) {
      s.Get("/cft/known-good-versions-with-downloads.json", [this](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(tr_core::json::write(known_good), "application/json");
      });
      s.Get("/cft/latest-patch-versions-per-build-with-downloads.json",
            [this](const httplib::Request&, httplib::Response& res) {
              ++requests;
              res.set_content(tr_core::json::write(per_build), "application/json");
            });
      s.Get("/dl/chromedriver.zip", [this](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(zip, "application/zip");
      });
    });
  }
  // Valid only after serve(), since the address comes from the running server; the same holds for
  // zip_url().
  std::string index() const { return server->url() + "/cft/"; }
  std::string zip_url() const { return server->url() + "/dl/chromedriver.zip"; }
};

// One version with its chromedriver downloads. The list of known versions and the document per
// build both hold entries of this shape.
Value entry(const std::string& version, const Value& downloads) {
  return Value{{"version", version}, {"downloads", {{"chromedriver", downloads}}}};
}

// Port 1 and the folders that don't exist would make any attempt to connect, search or download
// fail. The trailing slashes must survive, a browser other than chrome is accepted here, and there
// is no process id because no process belongs to this driver.
TEST(DriverConfigured, AConfiguredServerIsUsedUnchangedAndNothingStarts) {
  tr_core::config::TestConfig test;
  test.webdriver_url = "http://127.0.0.1:1///";
  test.browser = "firefox";
  drv::Driver d = drv::Driver::start(test, drv::Place{"/nonexistent", "/nonexistent", std::nullopt});
  EXPECT_EQ(d.url(), "http://127.0.0.1:1///");
  EXPECT_EQ(d.browser(), "firefox");
  EXPECT_FALSE(d.pid());
}

// The browser's name is compared with its case, so "Chrome" is refused. The message is about the
// browser and not about the missing folders, so this check comes before the search for a program.
TEST(DriverConfigured, OnlyChromeIsManaged) {
  tr_core::config::TestConfig test;
  test.browser = "Chrome";
  try {
    drv::Driver::start(test, drv::Place{"/nonexistent", "/nonexistent", std::nullopt});
    FAIL() << "started a driver for Chrome";
  } catch (const tr_core::Error& e) {
    EXPECT_STREQ(e.what(),
                 "only chrome is managed automatically; for Chrome set test.webdriver_url to a running driver");
  }
}

// The first start asks for two things, the list of known versions and the archive, so the counter
// stands at 2. The second start must leave it there, which shows that the unpacked program is
// found again.
TEST_F(DriverTest, ChromedriverIsFetchedFromTheKnownGoodListOnceAndThenCached) {
  const std::string version = chromium_version();
  FakeIndex index;
  index.zip = archive();
  index.serve();
  index.known_good = {
      {"versions",
       Value::array({entry(version, Value::array({{{"platform", "mac-x64"}, {"url", "x"}},
                                                  {{"platform", "linux64"}, {"url", index.zip_url()}}}))})}};
  tr_core::config::TestConfig test;
  test.driver_index_url = index.index();
  {
    drv::Driver d = drv::Driver::start(test, place);
    ASSERT_TRUE(d.pid());
    EXPECT_EQ(index.requests.load(), 2);
  }
  const fs::path version_dir = place.drivers / ("chromedriver-" + version);
  const fs::path exe = version_dir / "chromedriver-linux64" / "chromedriver";
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly 0755 and not
  // merely executable.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::vector<std::string> left;
  // Neither the downloaded archive nor a partly written file may stay behind after a successful
  // start.
  for (const auto& e : fs::recursive_directory_iterator(place.drivers)) {
    if (e.path().filename() == "chromedriver.zip" || e.path().filename().string().find(".part-") != std::string::npos) {
      left.push_back(e.path().string());
    }
  }
  // The message after << is built only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(left.empty()) << left.front();

  drv::Driver again = drv::Driver::start(test, place);
  EXPECT_EQ(index.requests.load(), 2) << "the cached chromedriver was fetched again";
  // A process id alone would not show that the cached program works, so the driver is asked over
  // HTTP whether it is ready.
  const Value status =
      tr_core::json::parse(tr_core::http::Client(tr_core::http::Timeouts{}).get(again.url() + "/status").body);
  EXPECT_EQ(status["value"]["ready"], Value(true));
}

// When the version is listed but its first linux64 item has no url, the document per build is
// asked next. Three requests are expected: the known versions, the builds and the archive.
TEST_F(DriverTest, TheBuildDocumentIsAskedWhenTheKnownGoodEntryHasNoAddress) {
  const std::string version = chromium_version();
  const std::string build = version.substr(0, version.rfind('.'));
  FakeIndex index;
  index.zip = archive();
  index.serve();
  // The first linux64 item has no url, so the second one is never looked at.
  index.known_good = {
      {"versions",
       Value::array({entry(
           version, Value::array({{{"platform", "linux64"}}, {{"platform", "linux64"}, {"url", index.zip_url()}}}))})}};
  index.per_build = {
      {"builds", {{build, entry(version, Value::array({{{"platform", "linux64"}, {"url", index.zip_url()}}}))}}}};
  tr_core::config::TestConfig test;
  test.driver_index_url = index.index();
  drv::Driver d = drv::Driver::start(test, place);
  EXPECT_TRUE(d.pid());
  EXPECT_EQ(index.requests.load(), 3);
}

// Two failures that must read differently: an index that answers but lacks the version, and an
// index that can't be reached. The second one also carries advice on what to install or set.
TEST_F(DriverTest, AnUnpublishedVersionAndAnOfflineIndexSayWhatToDo) {
  const std::string version = chromium_version();
  FakeIndex index;
  index.serve();
  index.known_good = {{"versions", Value::array({entry("1.2.3.4", Value::array())})}};
  // A "builds" value of the wrong type counts as having no entry. The error is the plain "not
  // published" one, with no parse error in its chain.
  index.per_build = {{"builds", "not an object"}};
  tr_core::config::TestConfig test;
  test.driver_index_url = index.index();
  try {
    drv::Driver::start(test, place);
    FAIL() << "started without a published driver";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.chain(), "no chromedriver published for Chrome " + version);
  }

  // The server is a temporary that is gone at the end of this statement, so its port was just free
  // and a connection to it should be refused at once.
  const std::string closed = "http://127.0.0.1:" + std::to_string(LoopServer([](httplib::Server&) {}).port());
  test.driver_index_url = closed;
  try {
    drv::Driver::start(test, place);
    FAIL() << "started offline";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.message(), "cannot download chromedriver " + version + " for linux64 from " + closed);
    ASSERT_FALSE(e.causes().empty());
    // The advice is the last cause, after the technical ones, so it ends the printed chain.
    EXPECT_EQ(e.causes().back(),
              "install one (Debian: apt-get install chromium-driver) or set test.webdriver_url to a running WebDriver "
              "server");
  }
  // Neither failure may leave a version folder, which a later start could take for a cached
  // driver.
  EXPECT_FALSE(fs::exists(place.drivers / ("chromedriver-" + version)));
}

// Covers three states of the setting: a path is used as it is, an empty text means the current
// folder and not the default, and only an unset value gives the drivers folder under the home. A
// real download then shows that the chosen folder is the one written to.
TEST_F(DriverTest, TheDriversFolderComesFromTallowreachDrivers) {
  tr_core::Environment env;
  env.drivers = (dir / "elsewhere").string();
  const drv::Place set = drv::Place::resolve(place.home, env);
  env.drivers = "";
  const drv::Place empty = drv::Place::resolve(place.home, env);
  env.drivers.reset();
  const drv::Place unset = drv::Place::resolve(place.home, env);
  EXPECT_EQ(set.drivers, dir / "elsewhere");
  EXPECT_EQ(empty.drivers, fs::path("."));
  EXPECT_EQ(unset.drivers, place.home / "drivers");

  const std::string version = chromium_version();
  FakeIndex index;
  index.zip = archive();
  index.serve();
  index.known_good = {
      {"versions",
       Value::array({entry(version, Value::array({{{"platform", "linux64"}, {"url", index.zip_url()}}}))})}};
  tr_core::config::TestConfig test;
  test.driver_index_url = index.index();
  drv::Place there = place;
  there.drivers = set.drivers;
  drv::Driver d = drv::Driver::start(test, there);
  EXPECT_TRUE(
      fs::is_regular_file(dir / "elsewhere" / ("chromedriver-" + version) / "chromedriver-linux64" / "chromedriver"));
  // The default folder must not even be created when another one is set.
  EXPECT_FALSE(fs::exists(place.drivers));
}

// The script takes the place of an installed chromedriver, as the search path holds its folder, so
// nothing is downloaded. It exits with 3 before it answers, and the start must notice the exit and
// report that status.
TEST_F(DriverTest, ADriverThatExitsAtOnceFailsWithItsStatusWithoutWaiting) {
  const fs::path fake = dir / "bin" / "chromedriver";
  std::ofstream(fake) << "#!/bin/sh\nexit 3\n";
  fs::permissions(fake, fs::perms(0755));
  const auto started = std::chrono::steady_clock::now();
  try {
    drv::Driver::start(tr_core::config::TestConfig{}, place);
    FAIL() << "a dead driver was accepted";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.chain(), fake.string() + " ended before it answered (exit status 3)");
  }
  // Five seconds is far more than the script needs. A start that kept polling a dead process until
  // a long timeout would go past it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// After release() returns, no process with this home's marker and no file in the temporary folder
// may be left, whether or not the session was quit first.
TEST_F(DriverTest, AReleasedDriverLeavesNoBrowserAfterAPassAndAfterAFailure) {
  place.search_path = "/usr/bin";
  const std::string mark = drv::marker(place.home);
  // Chromedriver's profile and Chrome's own folders are made under the temporary folder. Chrome's socket path must
  // stay short, so the folder is not under `dir`.
  std::string made = (fs::temp_directory_path() / "trd.XXXXXX").string();
  // mkdtemp replaces the X characters in the string itself, so the path is taken from it only
  // after this call.
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path tmp = made;
  // Removes the folder on each way out of the test, including a failed ASSERT, which returns
  // early. It is declared before the TMPDIR guard, so the guard puts the variable back first.
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove_all(path); }
  } remove_tmp{tmp};
  // The driver and the browser inherit the environment, so whatever they put under the temporary
  // folder lands in this empty one and can be listed.
  const tr_test::EnvGuard tmpdir("TMPDIR", tmp.string());
  for (const bool quit_first : {true, false}) {
    drv::Driver d = drv::Driver::start(tr_core::config::TestConfig{}, place);
    wd::Session s =
        wd::Session::create(d.url(), drv::capabilities(tr_core::config::TestConfig{}, "chrome", false, false));
    // The driver and at least two browser processes must be seen. Without this check, a marker
    // that matched nothing would make the later "none left" check pass for no reason.
    EXPECT_GE(processes_with(mark).size(), 3u);
    // A failed run leaves its session open.
    if (quit_first) s.quit();
    d.release();
    // The wait is zero, so release() itself has to have waited for the processes to end.
    EXPECT_EQ(gone_within(mark, std::chrono::milliseconds(0)), std::vector<int>{}) << "after quit " << quit_first;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "after quit " << quit_first;
  }
}

// Three orphans are set up: a chromedriver with this home's marker, a sleep with another home's
// marker, and a sleep that merely calls itself chromedriver and has no marker. The next start must
// end the first and spare the other two, so neither being an orphan nor having the name is reason
// enough.
TEST_F(DriverTest, AnOrphanedDriverOfThisHomeIsEndedAtTheNextStartAndAnotherProgramsIsNot) {
  place.search_path = "/usr/bin";
  const std::string mark = drv::marker(place.home);
  const std::string other_mark = drv::marker(dir / "other-home");
  // Orphans: the shell exits at once and leaves its background child to process 1.
  ASSERT_EQ(run_shell("env '" + mark + "' sh -c 'chromedriver --port=0 >/dev/null 2>&1 &'"), 0);
  ASSERT_EQ(run_shell("env '" + other_mark + "' sh -c 'sleep 60 >/dev/null 2>&1 &'"), 0);
  // In bash, exec -a sets the name a program sees as its own, so this sleep is listed with the
  // command "chromedriver 61".
  ASSERT_EQ(run_shell("bash -c '(exec -a chromedriver sleep 61) >/dev/null 2>&1 &'"), 0);
  std::vector<drv::Orphan> before;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The shells return before their background children have settled under their new parent and run
  // their final program, so the list is polled for up to five seconds until all three look as
  // expected.
  while (std::chrono::steady_clock::now() < deadline) {
    before = drv::orphans();
    bool mine = false;
    bool unmarked = false;
    for (const auto& o : before) {
      mine = mine || o.command.starts_with("chromedriver --port=0");
      unmarked = unmarked || o.command == "chromedriver 61";
    }
    if (mine && unmarked && processes_with(other_mark).size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(processes_with(mark).size(), 1u);
  const std::vector<int> others = processes_with(other_mark);
  ASSERT_EQ(others.size(), 1u);
  bool listed = false;
  // The spared process has to appear in the list of orphans. If it didn't, its survival would show
  // only that it had been overlooked.
  for (const auto& o : before) listed = listed || (static_cast<int>(o.pid) == others[0] && o.command == "sleep 60");
  EXPECT_TRUE(listed) << "the other program's orphan is not listed";

  drv::Driver d = drv::Driver::start(tr_core::config::TestConfig{}, place);
  const std::vector<int> now = processes_with(mark);
  ASSERT_TRUE(d.pid());
  // The one process left with the marker is the new driver, so the old one is gone by the time
  // start() returns.
  EXPECT_EQ(now, std::vector<int>{*d.pid()}) << "the orphaned driver is still running";
  EXPECT_EQ(processes_with(other_mark), others);
  bool unmarked = false;
  for (const auto& o : drv::orphans()) unmarked = unmarked || o.command == "chromedriver 61";
  EXPECT_TRUE(unmarked) << "an unmarked orphan named chromedriver was ended";
  // The start has just been shown to spare these two, so the test ends them itself and does not
  // leave them sleeping for a minute.
  for (int pid : others) ::kill(pid, SIGKILL);
  for (const auto& o : drv::orphans()) {
    if (o.command == "chromedriver 61") ::kill(static_cast<pid_t>(o.pid), SIGKILL);
  }
}

// A start ends orphans of its home, and a running browser has helper processes that look just like
// that. This test starts a second driver beside a live one and checks that nothing belonging to
// the first is lost.
TEST_F(DriverTest, AStartLeavesTheBrowserOfARunningDriverOfTheSameHomeAlone) {
  place.search_path = "/usr/bin";
  const std::string mark = drv::marker(place.home);
  drv::Driver first = drv::Driver::start(tr_core::config::TestConfig{}, place);
  wd::Session s =
      wd::Session::create(first.url(), drv::capabilities(tr_core::config::TestConfig{}, "chrome", false, false));
  const std::vector<int> before = processes_with(mark);
  // What a start could end: the driver and the browser's crash handlers, which are orphans of this home from the
  // start; the browser itself answers below. Its other children come and go as the browser likes.
  std::map<int, std::string> kept;
  // Keeps the processes that are both orphans and marked with this home, each under its process id
  // with its command for the failure message.
  for (const auto& o : drv::orphans()) {
    if (std::find(before.begin(), before.end(), static_cast<int>(o.pid)) != before.end())
      kept[static_cast<int>(o.pid)] = o.command;
  }
  // With no such orphan the comparison below would cover the driver alone and miss the case this
  // test is for.
  EXPECT_GE(kept.size(), 1u);
  // The driver is a child of this test and not an orphan, so it is added by hand.
  kept[*first.pid()] = "the driver";
  drv::Driver second = drv::Driver::start(tr_core::config::TestConfig{}, place);
  std::vector<int> after = processes_with(mark);
  for (const auto& [pid, what] : kept)
    EXPECT_NE(std::find(after.begin(), after.end(), pid), after.end()) << pid << " (" << what << ") was ended";
  // Running a script goes through the first driver to the page, so the answer 2 shows that the
  // whole chain still works.
  EXPECT_EQ(s.execute("return 1 + 1;", {}), Value(2));
  s.quit();
  first.release();
  second.release();
  EXPECT_EQ(gone_within(mark, std::chrono::milliseconds(0)), std::vector<int>{});
}

// Compares the whole default value for each mix of headed and mobile. Arrays are equal only in the
// same order, so moving a switch breaks this test as well as adding or dropping one.
TEST(DriverCapabilities, TheDefaultsFollowTheSwitchesAndASettingReplacesThem) {
  const bool root = ::geteuid() == 0;
  // The size, the choice screen skipped, the browser's own network use off, then headless or not.
  auto args = [&](std::vector<std::string> a) {
    const std::string features =
        "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,OptimizationHintsFetching,"
        "OptimizationGuideModelDownloading,MediaRouter,Translate,AutofillServerCommunication";
    const std::vector<std::string> quiet = {"--no-first-run",
                                            "--no-default-browser-check",
                                            "--disable-default-apps",
                                            "--disable-sync",
                                            "--disable-background-networking",
                                            "--disable-component-update",
                                            "--disable-domain-reliability",
                                            "--disable-client-side-phishing-detection",
                                            "--metrics-recording-only",
                                            "--no-pings",
                                            "--component-updater=url-source=http://127.0.0.1:9/",
                                            features};
    // The 12 fixed switches go after the first two, the window size and the choice screen. With
    // three given, --headless=new moves from index 2 to index 14.
    a.insert(a.begin() + 2, quiet.begin(), quiet.end());
    // Running as root adds one more switch at the very end, so the expected list depends on who
    // runs the test.
    if (root) a.emplace_back("--no-sandbox");
    return Value(a);
  };
  const Value pixel = {
      {"deviceMetrics", {{"width", 390}, {"height", 844}, {"pixelRatio", 2.0}, {"touch", true}, {"mobile", true}}},
      {"userAgent",
       "Mozilla/5.0 (Linux; Android 15; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/132.0.0.0 Mobile "
       "Safari/537.36"}};
  auto caps = [](Value chrome) {
    return Value{{"browserName", "chrome"},
                 {"goog:chromeOptions", std::move(chrome)},
                 {"goog:loggingPrefs", {{"browser", "ALL"}}},
                 {"unhandledPromptBehavior", "dismiss and notify"}};
  };
  struct Case {
    bool headed;
    bool mobile;
    Value expected;
  } cases[] = {
      {false, false,
       caps({{"args", args({"--window-size=1280,900", "--disable-search-engine-choice-screen", "--headless=new"})}})},
      {true, false, caps({{"args", args({"--window-size=1280,900", "--disable-search-engine-choice-screen"})}})},
      {false, true,
       caps({{"args", args({"--window-size=390,844", "--disable-search-engine-choice-screen", "--headless=new"})},
             {"mobileEmulation", pixel}})},
      {true, true,
       caps({{"args", args({"--window-size=390,844", "--disable-search-engine-choice-screen"})},
             {"mobileEmulation", pixel}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drv::capabilities(tr_core::config::TestConfig{}, "chrome", c.headed, c.mobile), c.expected)
        << c.headed << c.mobile;
  }
  tr_core::config::TestConfig set;
  set.capabilities = R"({"browserName":"chrome","x":[1]})";
  // A setting replaces the defaults entirely. The mobile argument is true here, yet no emulation
  // is merged into the result.
  EXPECT_EQ(drv::capabilities(set, "chrome", false, true), tr_core::json::parse(*set.capabilities));
}

// The first item of the platform decides alone. If its url is missing or isn't a text, the result
// is empty even when a later item has one. Wrong shapes, such as an object in place of the list or
// an array at the top, also give an empty result and no error.
TEST(DriverIndex, TheDownloadAddressIsTheFirstItemOfThePlatform) {
  struct Case {
    const char* entry;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"downloads":{"chromedriver":[{"platform":"linux64","url":"u1"},{"platform":"linux64","url":"u2"}]}})", "u1"},
      {R"({"downloads":{"chromedriver":[{"platform":"linux64"},{"platform":"linux64","url":"u2"}]}})", std::nullopt},
      {R"({"downloads":{"chromedriver":[{"platform":"linux64","url":3}]}})", std::nullopt},
      {R"({"downloads":{"chromedriver":[{"platform":"mac-x64","url":"m"}]}})", std::nullopt},
      {R"({"downloads":{"chromedriver":{"platform":"linux64","url":"u"}}})", std::nullopt},
      {R"({"downloads":{}})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drv::download_url(tr_core::json::parse(c.entry), "linux64"), c.expected) << c.entry;
  // The indexes in the tests above list their usable downloads under this name, so on a platform
  // with another name they would not match.
  EXPECT_EQ(drv::platform(), "linux64");
}

// The result must be bare, with only digits and dots and none of the words printed around it,
// because it is compared with index entries and put into folder names. A path without a browser
// and no search path at all both throw.
TEST(DriverVersion, ChromesVersionIsTheFirstNumberItPrints) {
  EXPECT_EQ(drv::chrome_version(std::string("/usr/bin")).find_first_not_of("0123456789."), std::string::npos);
  EXPECT_THROW(drv::chrome_version(std::string("/nonexistent")), tr_core::Error);
  EXPECT_THROW(drv::chrome_version(std::nullopt), tr_core::Error);
}

}  // namespace
