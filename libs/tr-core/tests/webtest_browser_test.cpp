// The shared browser on a real headless Chromium against a loopback site:
// launch and close, browser.json, taps, typing and secrets, resizing, the state
// object, refused addresses and the screen recording; a small fake WebDriver for
// the answers Chromium never gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/config.hpp"
#include "tr_core/webtest/browser.hpp"
#include "tr_core/webtest/captures.hpp"
#include "tr_core/webtest/driver.hpp"
#include "tr_test.hpp"
#include "webtest_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace browse = tr_core::webtest::browse;
namespace drv = tr_core::webtest::driver;
namespace wd = tr_core::webtest::webdriver;
using tr_core::json::Value;
using webtest_fixture::LoopServer;

browse::Place place_in(const fs::path& home) { return {home, drv::Place::resolve(home), {}}; }

TEST(BrowserAddress, OnlyWebPagesMayBeOpened) {
  for (const char* ok : {"https://shop.example/login", "http://127.0.0.1:8080/x", "shop.example", " localhost:3000 ",
                         "HTTPS://Shop.Example", "about:blank"}) {
    EXPECT_NO_THROW(browse::check_address(ok)) << ok;
  }
  for (const char* refused :
       {"file:///etc/passwd", "FILE:///etc/passwd", "javascript:alert(1)", " JavaScript:alert(1)",
        "data:text/html,<script>alert(1)</script>", "chrome://settings", "chrome-extension://abc/page.html",
        "about:settings", "view-source:https://shop.example", "blob:https://shop.example/1", "ftp://files.example/a",
        "devtools://devtools/bundled/inspector.html"}) {
    EXPECT_EQ(tr_test::message_of([&] { browse::check_address(refused); }),
              "the browser opens only http and https addresses, not " +
                  std::string(tr_core::text::trim_unicode(refused)))
        << refused;
  }
}

TEST(BrowserLaunch, ARefusedLaunchStartsAndWritesNothing) {
  tr_test::TempDir home;
  tr_core::config::TestConfig firefox;
  firefox.browser = "firefox";
  EXPECT_EQ(tr_test::message_of([&] { browse::Browser::launch(place_in(home.path()), firefox, "https://a.example"); }),
            "only chrome is managed automatically; for firefox set test.webdriver_url to a running driver");
  EXPECT_EQ(tr_test::message_of([&] {
              browse::Browser::launch(place_in(home.path()), tr_core::config::TestConfig{}, "file:///etc/passwd");
            }),
            "the browser opens only http and https addresses, not file:///etc/passwd");
  EXPECT_TRUE(fs::is_empty(home.path()));
  EXPECT_TRUE(webtest_fixture::processes_with(drv::marker(home.path())).empty());
}

constexpr const char* kStartPage = R"HTML(<!doctype html>
<html><head><title>Start</title>
<style>body { margin: 0 } .row { display: block; box-sizing: border-box; width: 100%; height: 20vh; margin: 0 }</style>
</head><body>
<a id="next" class="row" href="/next">Next page</a>
<button id="buy" class="row">Buy</button>
<input id="name" class="row" name="name">
<input id="city" class="row" name="city">
</body></html>)HTML";

constexpr const char* kLoginPage = R"HTML(<!doctype html>
<html><head><title>Login</title></head><body>
<input id="user" name="user">
<input id="pw" type="password">
<input id="otp" autocomplete="one-time-code">
<input id="card" autocomplete="billing cc-number">
<input id="newpw" autocomplete="new-password">
<textarea id="note"></textarea>
</body></html>)HTML";

constexpr const char* kLocatePage = R"HTML(<!doctype html>
<html><head><title>Locate</title></head><body>
<i id="uniq">u</i>
<i id="dup">a</i><i id="dup">b</i>
<span data-testid="card">Card</span>
<input name="q">
<a href="#h">  Help
   me </a>
<div id="box"><a href="#1">More</a><a href="#2">More</a></div>
<section><em>it's</em></section>
</body></html>)HTML";

// The command lines of the processes that carry the entry.
std::vector<std::string> command_lines(const std::string& entry) {
  std::vector<std::string> out;
  for (int pid : webtest_fixture::processes_with(entry)) {
    std::string line = tr_test::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    out.push_back(line);
  }
  return out;
}

class MicroBrowser : public testing::Test {
 protected:
  MicroBrowser()
      : site_([](httplib::Server& s) {
          const auto page = [](const char* html) {
            return [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); };
          };
          s.Get("/", page(kStartPage));
          s.Get("/login", page(kLoginPage));
          s.Get("/locate", page(kLocatePage));
          s.Get("/next", page("<!doctype html><title>Next</title><p>Here</p>"));
        }) {}
  ~MicroBrowser() override {
    if (browser_) browse::Browser::close(std::move(*browser_));
    EXPECT_THAT(webtest_fixture::gone_within(drv::marker(home_.path()), std::chrono::seconds(10)), testing::IsEmpty());
  }
  MicroBrowser(const MicroBrowser&) = delete;
  MicroBrowser& operator=(const MicroBrowser&) = delete;

  browse::Browser& launch(const std::string& path = "/") {
    browser_.emplace(browse::Browser::launch(place_in(home_.path()), tr_core::config::TestConfig{}, site_.url() + path));
    return *browser_;
  }
  void close() {
    browse::Browser::close(std::move(*browser_));
    browser_.reset();
  }
  const wd::Session& session() const { return *browser_->session; }

  tr_test::TempDir home_;
  LoopServer site_;
  std::optional<browse::Browser> browser_;
};

TEST_F(MicroBrowser, ALaunchPublishesItsSessionOnItsOwnProfileAndOpensThePage) {
  const fs::path profile = home_ / "browser-profile";
  fs::create_directories(profile);
  fs::permissions(profile, fs::perms::all);
  browse::Browser& b = launch();

  const fs::path published = home_ / "browser.json";
  EXPECT_EQ(tr_test::read_file(published), "{\n  \"webdriver\": \"" + b.session->base_url() + "\",\n  \"session\": \"" +
                                               b.session->session_id() + "\"\n}");
  EXPECT_THAT(b.session->base_url(), testing::StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(fs::status(published).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(b.steps, (std::vector<browse::Step>{{"open", site_.url() + "/", ""}}));
  EXPECT_EQ(b.viewport(), (std::pair{1280.0, 800.0}));
  EXPECT_EQ(session().title(), "Start");
  EXPECT_THAT(b.tabs, testing::SizeIs(1));
  EXPECT_EQ(fs::status(profile).permissions(), fs::perms::owner_all);
  EXPECT_THAT(command_lines(drv::marker(home_.path())),
              testing::Contains(testing::HasSubstr("--user-data-dir=" + profile.string())));
  EXPECT_NE(session().execute("return navigator.userAgent;", {}).get<std::string>().find("Chrome/"),
            std::string::npos);
  EXPECT_EQ(session().execute("return navigator.userAgent;", {}).get<std::string>().find("HeadlessChrome"),
            std::string::npos);

  const fs::path hand = browse::recording_path(home_.path());
  EXPECT_EQ(fs::status(hand).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto project = tr_core::webtest::side::SideProject::load(hand);
  EXPECT_EQ(project.name, "recorded by hand");
  EXPECT_EQ(project.url, site_.url());
  ASSERT_THAT(project.tests, testing::SizeIs(1));
  ASSERT_THAT(project.tests[0].commands, testing::SizeIs(1));
  EXPECT_EQ(project.tests[0].commands[0].target, "/");

  close();
  EXPECT_FALSE(fs::exists(published));
  EXPECT_THAT(webtest_fixture::gone_within(drv::marker(home_.path()), std::chrono::seconds(10)), testing::IsEmpty());
  EXPECT_TRUE(fs::exists(profile));
}

TEST_F(MicroBrowser, ClosingAfterTheSessionWasDeletedStillEndsEveryProcess) {
  browse::Browser& b = launch();
  b.session->quit();
  fs::remove(home_ / "browser.json");
  close();
  EXPECT_THAT(webtest_fixture::gone_within(drv::marker(home_.path()), std::chrono::seconds(10)), testing::IsEmpty());
}

}  // namespace
