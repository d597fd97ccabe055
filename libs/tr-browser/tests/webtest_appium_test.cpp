// Phone targets: the platform names, the capabilities of each kind of target, a session on a W3C endpoint, and the
// real Appium server's refusal when it has no driver.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "tr_browser/appium.hpp"
#include "tr_core/base/http.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_test.hpp"
#include "webtest_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ap = tr_browser::appium;
namespace wd = tr_browser::webdriver;
using tr_core::json::Value;
using webtest_fixture::LoopServer;

TEST(AppiumPlatform, NamesParseInAnyCaseAndOthersAreRefusedQuoted) {
  EXPECT_EQ(ap::Platform::from_str("Android"), ap::Platform::android);
  EXPECT_EQ(ap::Platform::from_str("ANDROID"), ap::Platform::android);
  EXPECT_EQ(ap::Platform::from_str("iOS"), ap::Platform::ios);
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"iPhone", "unknown platform \"iphone\" (use android or ios)"},
      {"ios ", "unknown platform \"ios \" (use android or ios)"},
      {"a\x1b[2Jb", "unknown platform \"a\\u{1b}[2jb\" (use android or ios)"},
  };
  for (const auto& c : cases) {
    try {
      ap::Platform::from_str(c.text);
      // Reached only when the parse did not throw; ADD_FAILURE notes it and lets the remaining
      // cases run.
      ADD_FAILURE() << c.text << " parsed";
    } catch (const tr_core::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Gives each test an empty working directory of its own, because a target's app may be a relative
// path that is looked up from the current directory. The process id in the name keeps test
// processes that run at the same time apart.
class AppiumCaps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tr-appium-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The working directory belongs to the whole process, so it is remembered here and put back in
    // TearDown.
    old = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override {
    // Leave the directory before deleting it, or the process would be left standing in a directory
    // that no longer exists.
    fs::current_path(old);
    fs::remove_all(dir);
  }
  fs::path dir;
  fs::path old;
};

TEST_F(AppiumCaps, EachKindOfTargetGetsItsCapabilities) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is on
  // disk before any capabilities are worked out.
  std::ofstream(dir / "Shop.APK") << "apk";
  // A directory named like a bundle id: what exists on disk must win over the reading as an id, so
  // this name has to come out as appium:app with its full path.
  fs::create_directories(dir / "com.example.here");
  // Takes the platform first, for readable rows, although AppiumTarget is initialised with it
  // last. The address is only a filler here, since no test in this table connects to it.
  auto target = [](ap::Platform p, std::optional<std::string> app, std::optional<std::string> device,
                   std::optional<std::string> browser) {
    return ap::AppiumTarget{"http://127.0.0.1:4723", std::move(app), std::move(device), std::move(browser), p};
  };
  const std::string here = (dir / "com.example.here").string();
  const std::string apk = (dir / "Shop.APK").string();
  // With neither app nor browser the platform's own browser is asked for. An app that exists on
  // disk becomes an absolute path; otherwise a dotted name such as com.example.shop is a package
  // or bundle id, while "Gone.apk", "shop" and "a/b.c" are passed on unchanged as appium:app.
  struct Case {
    ap::AppiumTarget t;
    Value expected;
  } cases[] = {
      {target(ap::Platform::android, std::nullopt, std::nullopt, std::nullopt),
       {{"platformName", "Android"}, {"appium:automationName", "UiAutomator2"}, {"browserName", "Chrome"}}},
      {target(ap::Platform::ios, std::nullopt, "iPhone 16", std::nullopt),
       {{"platformName", "iOS"},
        {"appium:automationName", "XCUITest"},
        {"browserName", "Safari"},
        {"appium:deviceName", "iPhone 16"}}},
      {target(ap::Platform::android, std::nullopt, std::nullopt, "Firefox"),
       {{"platformName", "Android"}, {"appium:automationName", "UiAutomator2"}, {"browserName", "Firefox"}}},
      {target(ap::Platform::android, "com.example.shop", "Pixel", std::nullopt),
       {{"platformName", "Android"},
        {"appium:automationName", "UiAutomator2"},
        {"appium:appPackage", "com.example.shop"},
        {"appium:deviceName", "Pixel"}}},
      {target(ap::Platform::ios, "com.example.shop", std::nullopt, std::nullopt),
       {{"platformName", "iOS"}, {"appium:automationName", "XCUITest"}, {"appium:bundleId", "com.example.shop"}}},
      {target(ap::Platform::ios, "com.example.here", std::nullopt, std::nullopt),
       {{"platformName", "iOS"}, {"appium:automationName", "XCUITest"}, {"appium:app", here}}},
      {target(ap::Platform::android, "Shop.APK", std::nullopt, std::nullopt),
       {{"platformName", "Android"}, {"appium:automationName", "UiAutomator2"}, {"appium:app", apk}}},
      {target(ap::Platform::android, "Gone.apk", std::nullopt, std::nullopt),
       {{"platformName", "Android"}, {"appium:automationName", "UiAutomator2"}, {"appium:app", "Gone.apk"}}},
      {target(ap::Platform::android, "shop", std::nullopt, std::nullopt),
       {{"platformName", "Android"}, {"appium:automationName", "UiAutomator2"}, {"appium:app", "shop"}}},
      {target(ap::Platform::android, "a/b.c", std::nullopt, std::nullopt),
       {{"platformName", "Android"}, {"appium:automationName", "UiAutomator2"}, {"appium:app", "a/b.c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.capabilities(std::nullopt), c.expected) << tr_core::json::write(c.expected);

  const auto web = target(ap::Platform::android, std::nullopt, std::nullopt, std::nullopt);
  // Extra capabilities are merged over the computed ones: platformName is replaced by "Other",
  // appium:udid is added, and the two that are not mentioned stay.
  EXPECT_EQ(web.capabilities(Value{{"platformName", "Other"}, {"appium:udid", "x"}}),
            (Value{{"platformName", "Other"},
                   {"appium:automationName", "UiAutomator2"},
                   {"browserName", "Chrome"},
                   {"appium:udid", "x"}}));
  // Extra capabilities that are not an object are ignored, with the same result as giving none.
  EXPECT_EQ(web.capabilities(Value("a string")), web.capabilities(std::nullopt));
  try {
    target(ap::Platform::android, "com.x.y", std::nullopt, "Chrome").capabilities(std::nullopt);
    FAIL() << "both app and browser were accepted";
  } catch (const tr_core::Error& e) {
    EXPECT_STREQ(e.what(), "give --app (a native app) or --browser (mobile web), not both");
  }
}

// A W3C endpoint that answers new sessions and counts their deletions.
struct FakeAppium {
  // Guards both lists, which the server's handlers write while the test's thread reads them.
  std::mutex mu;
  std::vector<Value> created;
  std::vector<std::string> deleted;
  // Declared last so that the lists and the mutex exist before a handler can run, and are
  // destroyed only after the server.
  LoopServer server{[this](httplib::Server& s) {
    s.Post("/wd/hub/session", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // Stored before the answer is built, so the size counts this session too: the first one is
      // named s1, the second s2.
      created.push_back(tr_core::json::parse(req.body));
      res.set_content(R"({"value":{"sessionId":"s)" + std::to_string(created.size()) +
                          R"(","capabilities":{"platformName":"android"}}})",
                      "application/json");
    });
    s.Delete(R"(/wd/hub/session/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      deleted.push_back(req.matches[1]);
      res.set_content(R"({"value":null})", "application/json");
    });
  }};
};

TEST_F(AppiumCaps, APhoneSessionSendsTheCapabilitiesAndEndsWithOneDelete) {
  FakeAppium fake;
  for (const ap::Platform p : {ap::Platform::android, ap::Platform::ios}) {
    // The address ends in a slash while the fake listens on /wd/hub/session, so the session is
    // only found if the joined path has no doubled slash.
    const ap::AppiumTarget t{fake.server.url() + "/wd/hub/", "com.example.shop", "Phone", std::nullopt, p};
    wd::Session s = ap::start(t, std::nullopt);
    // The flag follows the capabilities asked for, not the server's answer.
    EXPECT_EQ(s.ios(), p == ap::Platform::ios);
    s.quit();
    // Locked only after quit has returned: the handler for the delete needs the same mutex, so
    // holding it during quit would block both sides.
    std::lock_guard lock(fake.mu);
    EXPECT_EQ(fake.created.back(), (Value{{"capabilities", {{"alwaysMatch", t.capabilities(std::nullopt)}}}}));
    EXPECT_EQ(fake.deleted.back(), s.session_id());
  }
  // Compared after both sessions have gone out of scope, so a second delete sent by a destructor
  // after quit would show up as an extra entry.
  EXPECT_EQ(fake.deleted, (std::vector<std::string>{"s1", "s2"}));
}

TEST_F(AppiumCaps, AnUnreachableServerIsNamed) {
  // The temporary server lives until the end of this statement. What remains is the number of a
  // port that was free a moment ago and that nobody is expected to listen on.
  const std::string closed = "http://127.0.0.1:" + std::to_string(LoopServer([](httplib::Server&) {}).port());
  try {
    ap::start(ap::AppiumTarget{closed, std::nullopt, std::nullopt, std::nullopt, ap::Platform::android}, std::nullopt);
    FAIL() << "a session started on a closed port";
  } catch (const tr_core::Error& e) {
    // The outer message says what was being attempted; the reason follows as the first entry in
    // the chain of causes.
    EXPECT_EQ(e.message(), "starting an Appium session at " + closed);
    ASSERT_FALSE(e.causes().empty());
    EXPECT_EQ(e.causes().front(), "cannot reach WebDriver at " + closed);
  }
}

TEST_F(AppiumCaps, TheRealServerRefusesADeviceItHasNoDriverFor) {
  const fs::path appium_file = tr_test::source_dir() / "third_party/appium/node_modules/.bin/appium";
  const auto appium = tr_core::platform::find_program(appium_file.string(), "");
  ASSERT_TRUE(appium) << appium_file << " is missing (scripts/bootstrap --test installs it)";
  // The same trick finds a free port for the real server, which has to be told its port on the
  // command line.
  const int port = LoopServer([](httplib::Server&) {}).port();
  // argv needs pointers to writable characters, so the arguments live in local strings and arrays
  // that outlast the spawn.
  std::string program = appium->string();
  std::string address = "127.0.0.1";
  std::string port_text = std::to_string(port);
  char a0[] = "appium";
  char a1[] = "--address";
  char a3[] = "--port";
  char* argv[] = {a0, a1, address.data(), a3, port_text.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error of the child go to /dev/null, which keeps the server's log out of
  // the test's output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so 0 means the child was started; whether the
  // server works is found out by the polling below.
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  const std::string url = "http://127.0.0.1:" + port_text;
  tr_core::http::Client probe(
      tr_core::http::Timeouts{std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(0)});
  bool up = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!up && std::chrono::steady_clock::now() < deadline) {
    try {
      // While the server is still starting, a failed connection ends up in the handler, which
      // pauses 100 ms before the next try.
      up = probe.get(url + "/status").success();
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The outcome is copied out and judged later. An ASSERT that failed here would return from the
  // test and leave the child running.
  std::string message;
  std::vector<std::string> causes;
  if (up) {
    try {
      ap::start(ap::AppiumTarget{url, std::nullopt, std::nullopt, std::nullopt, ap::Platform::android}, std::nullopt);
    } catch (const tr_core::Error& e) {
      message = e.message();
      causes = e.causes();
    }
  }
  ::kill(pid, SIGTERM);
  // Waiting reaps the child, so no zombie stays behind. Its exit status is not checked, because it
  // was told to stop.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(up) << "appium did not answer within 30 s";
  EXPECT_EQ(message, "starting an Appium session at " + url);
  ASSERT_EQ(causes.size(), 1u);
  // Only the start of the server's message is compared. It shows that the capabilities arrived,
  // since the automation name in it is the one computed for Android.
  EXPECT_TRUE(causes[0].starts_with("unknown error: Could not find a driver for automationName 'UiAutomator2'"))
      << causes[0];
}

}  // namespace
