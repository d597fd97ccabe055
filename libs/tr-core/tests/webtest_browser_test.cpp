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

// Both launch paths in the tests, the refused ones and the fixture's, build their place here, so
// the browser files and the driver's place are resolved from one temporary home. The third member
// stays empty.
browse::Place place_in(const fs::path& home) { return {home, drv::Place::resolve(home), {}}; }

TEST(BrowserAddress, OnlyWebPagesMayBeOpened) {
  // The accepted forms include a bare host, a host with a port that could be misread as a scheme
  // ("localhost:3000"), spaces at the ends and an upper-case scheme. "about:blank" is the one
  // "about:" address let through; "about:settings" is refused below.
  for (const char* ok : {"https://shop.example/login", "http://127.0.0.1:8080/x", "shop.example", " localhost:3000 ",
                         "HTTPS://Shop.Example", "about:blank"}) {
    EXPECT_NO_THROW(browse::check_address(ok)) << ok;
  }
  for (const char* refused :
       {"file:///etc/passwd", "FILE:///etc/passwd", "javascript:alert(1)", " JavaScript:alert(1)",
        "data:text/html,<script>alert(1)</script>", "chrome://settings", "chrome-extension://abc/page.html",
        "about:settings", "view-source:https://shop.example", "blob:https://shop.example/1", "ftp://files.example/a",
        "devtools://devtools/bundled/inspector.html"}) {
    // The message quotes the address trimmed but otherwise as given: " JavaScript:alert(1)" is
    // reported as "JavaScript:alert(1)", with its capitals kept.
    EXPECT_EQ(
        tr_test::message_of([&] { browse::check_address(refused); }),
        "the browser opens only http and https addresses, not " + std::string(tr_core::text::trim_unicode(refused)))
        << refused;
  }
}

// Each launch has one reason to fail: the first pairs an unmanaged browser with a good address,
// the second pairs the default settings with a bad address.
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
  // An empty home shows that both checks run before a profile folder or browser.json is made; the
  // next line does the same for processes, found by the marker of this home.
  EXPECT_TRUE(fs::is_empty(home.path()));
  EXPECT_TRUE(webtest_fixture::processes_with(drv::marker(home.path())).empty());
}

// Four rows of 20vh without margins put the link at 0 to 0.2 of the height, the button up to 0.4,
// name up to 0.6 and city up to 0.8; the last fifth is bare page. The press test aims by these
// fractions, so a changed height or a new row moves its targets.
constexpr const char* kStartPage = R"HTML(<!doctype html>
<html><head><title>Start</title>
<style>body { margin: 0 } .row { display: block; box-sizing: border-box; width: 100%; height: 20vh; margin: 0 }</style>
</head><body>
<a id="next" class="row" href="/next">Next page</a>
<button id="buy" class="row">Buy</button>
<input id="name" class="row" name="name">
<input id="city" class="row" name="city">
</body></html>)HTML";

// The fields between user and note are each marked secret in a different way: by input type, or by
// an autocomplete token, which may follow another one as in "billing cc-number". The last of them
// has no password type, so only its autocomplete value tells. user and note are the plain
// controls.
constexpr const char* kLoginPage = R"HTML(<!doctype html>
<html><head><title>Login</title></head><body>
<input id="user" name="user">
<input id="pw" type="password">
<input id="otp" autocomplete="one-time-code">
<input id="card" autocomplete="billing cc-number">
<input id="newpw" autocomplete="new-password">
<textarea id="note"></textarea>
</body></html>)HTML";

// Each element can be named by one kind of locator but not by those preferred to it: the i
// elements share an id, the two More links share their text, and the em has neither id nor name.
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
    // The kernel separates the arguments in cmdline with NUL bytes; spaces make the line readable
    // in a failure message.
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    out.push_back(line);
  }
  return out;
}

// Gives each test its own home, loopback site and at most one browser. A test calls launch()
// before it uses session() or close().
class MicroBrowser : public testing::Test {
 protected:
  MicroBrowser()
      : site_([](httplib::Server& s) {
          // The handler keeps only the pointer to the text, which is sound for string literals,
          // since they live as long as the program; a temporary string's buffer would dangle.
          const auto page = [](const char* html) {
            return [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); };
          };
          s.Get("/", page(kStartPage));
          s.Get("/login", page(kLoginPage));
          s.Get("/locate", page(kLocatePage));
          s.Get("/next", page("<!doctype html><title>Next</title><p>Here</p>"));
        }) {}
  // Runs after a failed ASSERT too, so a test that stops early still closes its browser. The body
  // comes before the members are destroyed, so the home and the site still exist while the
  // processes end.
  ~MicroBrowser() override {
    if (browser_) browse::Browser::close(std::move(*browser_));
    EXPECT_THAT(webtest_fixture::gone_within(drv::marker(home_.path()), std::chrono::seconds(10)), testing::IsEmpty());
  }
  MicroBrowser(const MicroBrowser&) = delete;
  MicroBrowser& operator=(const MicroBrowser&) = delete;

  // The reference points into browser_ and is good until close(). A second launch in one test
  // would destroy the held browser without passing it to Browser::close.
  browse::Browser& launch(const std::string& path = "/") {
    browser_.emplace(
        browse::Browser::launch(place_in(home_.path()), tr_core::config::TestConfig{}, site_.url() + path));
    return *browser_;
  }
  void close() {
    browse::Browser::close(std::move(*browser_));
    // A moved-from optional still counts as full; without the reset the destructor would close the
    // same browser again.
    browser_.reset();
  }
  // Dereferences without a check, so it is valid only between launch() and close().
  const wd::Session& session() const { return *browser_->session; }

  // Members are destroyed in reverse order: the browser object first, then the site, then the home
  // folder it was launched on.
  tr_test::TempDir home_;
  LoopServer site_;
  std::optional<browse::Browser> browser_;
};

TEST_F(MicroBrowser, ALaunchPublishesItsSessionOnItsOwnProfileAndOpensThePage) {
  const fs::path profile = home_ / "browser-profile";
  fs::create_directories(profile);
  // The profile exists beforehand and is open to everyone, so the later check for owner_all proves
  // that a launch narrows an existing folder, not just one it creates.
  fs::permissions(profile, fs::perms::all);
  browse::Browser& b = launch();

  const fs::path published = home_ / "browser.json";
  // Compares the exact text, so the indent, the key order and the missing final line break are all
  // part of what is checked.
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
  EXPECT_NE(session().execute("return navigator.userAgent;", {}).get<std::string>().find("Chrome/"), std::string::npos);
  // "HeadlessChrome/" also contains "Chrome/", so the check above would pass on an unchanged
  // headless agent string; this one rules that out.
  EXPECT_EQ(session().execute("return navigator.userAgent;", {}).get<std::string>().find("HeadlessChrome"),
            std::string::npos);

  const fs::path hand = browse::recording_path(home_.path());
  EXPECT_EQ(fs::status(hand).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto project = tr_core::webtest::side::SideProject::load(hand);
  EXPECT_EQ(project.name, "recorded by hand");
  // The opened address is split in the saved project: the site's origin becomes the project's url,
  // and the command keeps only the path "/", although the step in memory holds the full address.
  EXPECT_EQ(project.url, site_.url());
  ASSERT_THAT(project.tests, testing::SizeIs(1));
  ASSERT_THAT(project.tests[0].commands, testing::SizeIs(1));
  EXPECT_EQ(project.tests[0].commands[0].target, "/");

  // Closing takes back the published session and ends the processes, but leaves the profile folder
  // for a later launch.
  close();
  EXPECT_FALSE(fs::exists(published));
  EXPECT_THAT(webtest_fixture::gone_within(drv::marker(home_.path()), std::chrono::seconds(10)), testing::IsEmpty());
  EXPECT_TRUE(fs::exists(profile));
}

// With the session ended and browser.json gone, close() can count on neither of them and must
// still bring down the driver and Chromium.
TEST_F(MicroBrowser, ClosingAfterTheSessionWasDeletedStillEndsEveryProcess) {
  browse::Browser& b = launch();
  b.session->quit();
  fs::remove(home_ / "browser.json");
  close();
  EXPECT_THAT(webtest_fixture::gone_within(drv::marker(home_.path()), std::chrono::seconds(10)), testing::IsEmpty());
}

TEST_F(MicroBrowser, LocatorsFollowTheirOrderOfPreference) {
  browse::Browser& b = launch("/locate");
  b.install_locator();
  b.install_locator();  // a second install keeps the first
  // The first i is found by its text because its id is not unique. The Help link's line break and
  // spaces fold to one space. The second More link needs a path from the nearest id, #box, with
  // its position; the em, whose text holds an apostrophe, gets a path from body.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#uniq", "id=uniq"},
      {"#dup", "xpath=//i[normalize-space()='a']"},
      {"span", R"(css=[data-testid="card"])"},
      {"input", "name=q"},
      {"a[href='#h']", "linkText=Help me"},
      {"a[href='#2']", "css=#box > a:nth-of-type(2)"},
      {"em", "css=body > section > em"},
  };
  for (const auto& [selector, locator] : cases) {
    EXPECT_EQ(session().execute("return window.__trLocate(document.querySelector(arguments[0]));", {selector}), locator)
        << selector;
  }
}

TEST_F(MicroBrowser, APressAndReleaseOnOneElementRecordAClickAndADragRecordsNothing) {
  browse::Browser& b = launch();
  // Rows of a fifth of the page each: link, button, name, city, then the page itself.
  b.press(0.5, 0.3);
  // The press was on the button and the release is on the name field, so the pair is a drag and
  // leaves no step.
  b.release(0.5, 0.5);
  // 0.9 lies below the last row, which ends at 0.8. Press and release agree here, yet there is no
  // element worth a click, so the opening step stays the only one.
  b.press(0.5, 0.9);
  b.release(0.5, 0.9);
  EXPECT_THAT(b.steps, testing::SizeIs(1));
  EXPECT_FALSE(b.pressed);

  // 0.5 of 800 is 400, inside the name row from 320 to 480. The press only remembers the locator
  // and whether the element takes text; the step is added on release.
  b.press(0.5, 0.5);
  EXPECT_TRUE(b.editable);
  EXPECT_EQ(b.pressed, "id=name");
  b.release(0.5, 0.5);
  EXPECT_EQ(b.steps.back(), (browse::Step{"click", "id=name", ""}));
  EXPECT_TRUE(b.state()["editable"].get<bool>());

  b.press(0.5, 0.1);
  EXPECT_FALSE(b.editable);
  b.release(0.5, 0.1);
  EXPECT_EQ(b.steps.back(), (browse::Step{"click", "id=next", ""}));
  EXPECT_THAT(b.steps, testing::SizeIs(3));
  EXPECT_FALSE(b.state()["editable"].get<bool>());
  // The click starts a navigation that ends on its own time, so the title is polled for about a
  // second (50 times 20 ms) before it is checked.
  for (int i = 0; i < 50 && session().title() != "Next"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(session().title(), "Next");

  // Out of the page: the pointer goes to the edge, the probe finds nothing there.
  b.press(-0.5, 2.0);
  EXPECT_FALSE(b.pressed);
  b.release(-0.5, 2.0);
  EXPECT_THAT(b.steps, testing::SizeIs(3));
  // Fractions are clamped to the page before scaling: -0.5 becomes 0 and 2.0 becomes the full 800.
  // Inside the page they simply scale, 0.25 of 1280 being 320.
  EXPECT_EQ(b.point(-0.5, 2.0), (std::pair{0.0, 800.0}));
  EXPECT_EQ(b.point(0.25, 0.5), (std::pair{320.0, 400.0}));
}

TEST_F(MicroBrowser, ARunOfTypingIntoOneFieldLeavesOneStepWithTheWholeValue) {
  browse::Browser& b = launch();
  // The text goes in through DevTools, past the browser object, so record_typing has to read the
  // focused field's present value from the page.
  const auto type_into = [&](const std::string& id, const std::string& text) {
    session().execute("document.getElementById(arguments[0]).focus();", {id});
    session().cdp("Input.insertText", {{"text", text}});
    b.record_typing();
  };
  type_into("name", "a");
  type_into("name", "b");
  type_into("city", "x");
  type_into("name", "c");
  // "a" then "b" into name update one step to "ab". Typing into city ends that run, so the return
  // to name starts a new step, which holds the field's whole value "abc", not just the added "c".
  EXPECT_EQ(b.steps, (std::vector<browse::Step>{{"open", site_.url() + "/", ""},
                                                {"type", "id=name", "ab"},
                                                {"type", "id=city", "x"},
                                                {"type", "id=name", "abc"}}));
  const auto saved = tr_core::webtest::side::SideProject::load(browse::recording_path(home_.path()));
  ASSERT_THAT(saved.tests[0].commands, testing::SizeIs(4));
  EXPECT_EQ(saved.tests[0].commands[3].value, "abc");

  // With no field focused there is nothing to record, and the last step must stay as it was.
  session().execute("document.activeElement.blur();", {});
  b.record_typing();
  EXPECT_THAT(b.steps, testing::SizeIs(4));
}

TEST_F(MicroBrowser, TypingIntoASecretFieldRecordsOnlyAPlaceholder) {
  browse::Browser& b = launch("/login");
  // The second text is the value expected in the recording; "anna" also marks a plain field, for
  // which the loop expects the longer text.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"user", "anna"},        {"pw", "${PASSWORD}"},    {"otp", "${PASSWORD}"},
      {"card", "${PASSWORD}"}, {"newpw", "${PASSWORD}"}, {"note", "anna"},
  };
  for (const auto& [id, recorded] : fields) {
    session().execute("document.getElementById(arguments[0]).focus();", {id});
    session().cdp("Input.insertText", {{"text", "anna"}});
    b.record_typing();
    // A second round into the same field checks that updating a run keeps the placeholder too,
    // instead of replacing it with the new value.
    session().cdp("Input.insertText", {{"text", "hunter2"}});
    b.record_typing();
    const std::string value = recorded == "anna" ? "annahunter2" : recorded;
    EXPECT_EQ(b.steps.back(), (browse::Step{"type", "id=" + id, value})) << id;
    // Only the recording is masked; the page itself must hold the text as typed, or a login by
    // hand would fail.
    EXPECT_EQ(session().execute("return document.getElementById(arguments[0]).value;", {id}), "annahunter2");
  }
  // The opening step and one for each of the six fields, since both rounds share a step. In the
  // state below, index 2 is therefore pw, after the opening and user.
  EXPECT_THAT(b.steps, testing::SizeIs(7));
  const Value state = b.state();
  EXPECT_EQ(state["steps"][2], (Value{{"command", "type"}, {"target", "id=pw"}, {"value", "${PASSWORD}"}}));
  const std::string file = tr_test::read_file(browse::recording_path(home_.path()));
  EXPECT_THAT(file, testing::HasSubstr("${PASSWORD}"));
  // Only the two plain fields hold the text.
  std::size_t seen = 0;
  for (std::size_t at = file.find("hunter2"); at != std::string::npos; at = file.find("hunter2", at + 1)) ++seen;
  // One hit each for user and note. A higher count would mean that a secret field's text reached
  // the file.
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(fs::status(browse::recording_path(home_.path())).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(MicroBrowser, ANarrowViewportIsEmulatedInAWindowOf500AndClearedAgain) {
  browse::Browser& b = launch();
  ASSERT_TRUE(b.chrome);
  // 390 is narrower than the 500 the real window is given, so the page size has to be emulated and
  // is remembered in emulated.
  b.resize(390, 844);
  EXPECT_EQ(b.emulated, (std::pair<std::uint32_t, std::uint32_t>{390, 844}));
  EXPECT_EQ(b.viewport(), (std::pair{390.0, 844.0}));
  // Clearing the override directly, behind the object's back, uncovers the real window, 500 wide
  // with the requested height. emulate() then applies the remembered size again.
  session().cdp("Emulation.clearDeviceMetricsOverride", Value::object());
  EXPECT_EQ(b.viewport(), (std::pair{500.0, 844.0}));
  b.emulate();
  EXPECT_EQ(b.viewport(), (std::pair{390.0, 844.0}));

  // A size the window can take needs no emulation. The old override must go, or the page would
  // stay at 390 by 844 inside the larger window.
  b.resize(1280, 800);
  EXPECT_FALSE(b.emulated);
  EXPECT_EQ(b.viewport(), (std::pair{1280.0, 800.0}));
  b.resize(1024, 700);
  EXPECT_EQ(b.viewport(), (std::pair{1024.0, 700.0}));
}

TEST_F(MicroBrowser, TheStateShowsTheFrameThePageAndItsTabs) {
  browse::Browser& b = launch();
  Value state = b.state();
  // The full key list is compared, so a key added to or dropped from the state has to be changed
  // here as well.
  EXPECT_EQ(tr_test::keys_of(state), (std::vector<std::string>{"editable", "frame", "open", "recording", "steps",
                                                               "tabs", "title", "url", "viewport"}));
  EXPECT_EQ(state["open"], true);
  EXPECT_EQ(state["url"], site_.url() + "/");
  EXPECT_EQ(state["title"], "Start");
  EXPECT_EQ(state["viewport"], Value::array({1280.0, 800.0}));
  EXPECT_EQ(state["recording"], nullptr);
  EXPECT_EQ(state["steps"], Value::array({Value{{"command", "open"}, {"target", site_.url() + "/"}, {"value", ""}}}));
  const std::string frame = state["frame"];
  ASSERT_THAT(frame, testing::StartsWith("data:image/jpeg;base64,"));
  // 23 is the length of the prefix checked above; the ASSERT there keeps a shorter text from
  // reaching substr. The decoded picture must match the viewport, one pixel for each page unit.
  const std::string jpeg = tr_test::base64_decode(frame.substr(23));
  EXPECT_EQ(browse::jpeg_size(jpeg), (std::pair<std::uint16_t, std::uint16_t>{1280, 800}));
  const std::string first = session().current_window();
  EXPECT_EQ(state["tabs"],
            Value::array({Value{{"active", true}, {"id", first}, {"title", "Start"}, {"url", site_.url() + "/"}}}));

  const std::string second = session().new_tab();
  // Under WebDriver a new tab does not become the session's current window, so without this switch
  // the next open would load into the first tab.
  session().switch_window(second);
  b.open(site_.url() + "/next");
  state = b.state();
  // Both tabs are listed with their own title and address; only the active mark moves to the
  // second.
  EXPECT_EQ(state["tabs"],
            Value::array({Value{{"active", false}, {"id", first}, {"title", "Start"}, {"url", site_.url() + "/"}},
                          Value{{"active", true}, {"id", second}, {"title", "Next"}, {"url", site_.url() + "/next"}}}));
  EXPECT_EQ(state["title"], "Next");
}

TEST_F(MicroBrowser, OpeningAnythingButAWebPageIsRefusedAndRecordsNothing) {
  browse::Browser& b = launch();
  for (const char* refused : {"file:///etc/passwd", "javascript:document.title='x'", "data:text/html,<b>x</b>",
                              "chrome://version", "about:version"}) {
    EXPECT_THAT(tr_test::message_of([&] { b.open(refused); }),
                testing::StartsWith("the browser opens only http and https addresses, not "))
        << refused;
  }
  // Only the launch's own step is left. The unchanged title also shows that the javascript address
  // did not run, as it would have set the title to "x".
  EXPECT_THAT(b.steps, testing::SizeIs(1));
  EXPECT_EQ(session().current_url(), site_.url() + "/");
  EXPECT_EQ(session().title(), "Start");
  b.open(site_.url() + "/next");
  b.open("about:blank");
  EXPECT_EQ(b.steps.back(), (browse::Step{"open", "about:blank", ""}));
  // The launch, /next and about:blank: an accepted address is recorded even when it is the blank
  // page.
  EXPECT_THAT(b.steps, testing::SizeIs(3));
}

}  // namespace
