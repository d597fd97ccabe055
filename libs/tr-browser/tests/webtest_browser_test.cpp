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

#include "tr_browser/browser.hpp"
#include "tr_browser/captures.hpp"
#include "tr_browser/driver.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/config.hpp"
#include "tr_test.hpp"
#include "webtest_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace browse = tr_browser::browse;
namespace drv = tr_browser::driver;
namespace wd = tr_browser::webdriver;
using tr_core::json::Value;
using webtest_fixture::LoopServer;

// The home is a temporary directory in these tests, while the driver is resolved with the real
// process environment. The third member stays at its default.
browse::Place place_in(const fs::path& home) {
  return {home, drv::Place::resolve(home, tr_core::Environment::from_process()), {}};
}

TEST(BrowserAddress, OnlyWebPagesMayBeOpened) {
  // The accepted forms include a bare host, blanks around the address, a scheme in capitals and
  // "localhost:3000", whose part before the colon must not be taken for a scheme. about:blank is
  // let through although about:settings below is refused.
  for (const char* ok : {"https://shop.example/login", "http://127.0.0.1:8080/x", "shop.example", " localhost:3000 ",
                         "HTTPS://Shop.Example", "about:blank"}) {
    EXPECT_NO_THROW(browse::check_address(ok)) << ok;
  }
  for (const char* refused :
       {"file:///etc/passwd", "FILE:///etc/passwd", "javascript:alert(1)", " JavaScript:alert(1)",
        "data:text/html,<script>alert(1)</script>", "chrome://settings", "chrome-extension://abc/page.html",
        "about:settings", "view-source:https://shop.example", "blob:https://shop.example/1", "ftp://files.example/a",
        "devtools://devtools/bundled/inspector.html"}) {
    // The message quotes the address trimmed but with its case kept: " JavaScript:alert(1)" is
    // reported as "JavaScript:alert(1)". The capitals and the leading blank also show that neither
    // gets a refused scheme past the check.
    EXPECT_EQ(
        tr_test::message_of([&] { browse::check_address(refused); }),
        "the browser opens only http and https addresses, not " + std::string(tr_core::text::trim_unicode(refused)))
        << refused;
  }
}

// Each launch has one thing wrong: the first an unmanaged browser with a good address, the second
// a good configuration with a file address. Both must throw before the home is touched or a
// process starts, so the empty directory proves the order of the checks as well as the refusal.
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

// Four rows of 20vh without margins put the centres of the link, button, name and city at 0.1,
// 0.3, 0.5 and 0.7 of the height, and leave bare body from 0.8 down. The press tests aim by these
// fractions, so a changed row order or height moves their targets.
constexpr const char* kStartPage = R"HTML(<!doctype html>
<html><head><title>Start</title>
<style>body { margin: 0 } .row { display: block; box-sizing: border-box; width: 100%; height: 20vh; margin: 0 }</style>
</head><body>
<a id="next" class="row" href="/next">Next page</a>
<button id="buy" class="row">Buy</button>
<input id="name" class="row" name="name">
<input id="city" class="row" name="city">
</body></html>)HTML";

// The middle four inputs are secret for different reasons: the password type, or one of three
// autocomplete values, one of them behind a "billing" prefix. The first input and the textarea are
// plain, as a contrast.
constexpr const char* kLoginPage = R"HTML(<!doctype html>
<html><head><title>Login</title></head><body>
<input id="user" name="user">
<input id="pw" type="password">
<input id="otp" autocomplete="one-time-code">
<input id="card" autocomplete="billing cc-number">
<input id="newpw" autocomplete="new-password">
<textarea id="note"></textarea>
</body></html>)HTML";

// Each element lacks what a better locator would need: an id used twice, a link text used twice, a
// text with an apostrophe. The line break inside "Help me" shows that white space is folded before
// the text is used.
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

// The command lines of the running processes that hold the text; Chrome rewrites
// its environment with its process title, so its own profile argument names it.
std::vector<std::string> command_lines_with(const std::string& text) {
  std::vector<std::string> out;
  // With the error code a /proc that cannot be opened gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    // Process directories have purely numeric names; everything else in /proc is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line;
    std::string stat;
    try {
      line = tr_test::read_file(d.path() / "cmdline");
      stat = tr_test::read_file(d.path() / "stat");
    } catch (const std::exception&) {
      continue;  // gone meanwhile
    }
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // parentheses or blanks, so the last ')' is the one to count from. In "42 (a) b) Z 1" it is
    // the one after "b", and two characters on stands Z. Such a process has ended and waits to be
    // reaped, so it does not count as running.
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    // The arguments are separated by NUL bytes. As blanks they let a search text span two
    // arguments, and a caller can match the program path followed by a blank.
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// Waits up to ten seconds for no process to hold the text; the ones still there.
std::vector<std::string> still_running_with(const std::string& text) {
  // The list is read once before the loop, so when nothing is left the call returns without
  // sleeping. On a timeout the remaining command lines are returned, which puts them into the
  // failure message of the caller's IsEmpty check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> left = command_lines_with(text);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = command_lines_with(text);
  }
  return left;
}

// Gives each test its own home, site and at most one browser. The home and the site are declared
// before the browser and therefore outlive it. The destructor doubles as a check that no test
// leaves a process behind.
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
    // Runs after a failed assertion too, so a test that returned early still has its browser
    // ended. close() empties browser_, which keeps a browser that a test closed itself from being
    // closed twice.
    if (browser_) browse::Browser::close(std::move(*browser_));
    // Two searches are needed: the driver's marker finds the processes that still carry it, and
    // the profile argument finds the Chrome processes that have lost it.
    EXPECT_THAT(webtest_fixture::gone_within(drv::marker(home_.path()), std::chrono::seconds(10)), testing::IsEmpty());
    EXPECT_THAT(still_running_with(profile_arg()), testing::IsEmpty());
  }
  MicroBrowser(const MicroBrowser&) = delete;
  MicroBrowser& operator=(const MicroBrowser&) = delete;

  browse::Browser& launch(const std::string& path = "/") {
    // The returned reference points into browser_, so it must not be used after close() or another
    // launch().
    browser_.emplace(
        browse::Browser::launch(place_in(home_.path()), tr_core::config::TestConfig{}, site_.url() + path));
    return *browser_;
  }
  void close() {
    browse::Browser::close(std::move(*browser_));
    browser_.reset();
  }
  // Needs a launched browser: browser_ is dereferenced without a check.
  const wd::Session& session() const { return *browser_->session; }
  std::string profile_arg() const { return "--user-data-dir=" + (home_ / "browser-profile").string(); }

  tr_test::TempDir home_;
  LoopServer site_;
  std::optional<browse::Browser> browser_;
};

TEST_F(MicroBrowser, ALaunchPublishesItsSessionOnItsOwnProfileAndOpensThePage) {
  const fs::path profile = home_ / "browser-profile";
  fs::create_directories(profile);
  // The profile exists beforehand and is open to everybody, so the later check for owner-only
  // rights shows that a launch tightens an existing directory and does not merely create new ones
  // well.
  fs::permissions(profile, fs::perms::all);
  browse::Browser& b = launch();

  const fs::path published = home_ / "browser.json";
  // The whole text is compared, including the two-blank indentation and the missing newline at the
  // end, so a change of the JSON layout fails here as well.
  EXPECT_EQ(tr_test::read_file(published), "{\n  \"webdriver\": \"" + b.session->base_url() + "\",\n  \"session\": \"" +
                                               b.session->session_id() + "\"\n}");
  EXPECT_THAT(b.session->base_url(), testing::StartsWith("http://127.0.0.1:"));
  // The address and the session id are all a WebDriver client needs to drive this browser, hence
  // read and write for the owner alone.
  EXPECT_EQ(fs::status(published).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(b.steps, (std::vector<browse::Step>{{"open", site_.url() + "/", ""}}));
  // This is the size of the page, not of the window around it.
  EXPECT_EQ(b.viewport(), (std::pair{1280.0, 800.0}));
  EXPECT_EQ(session().title(), "Start");
  EXPECT_THAT(b.tabs, testing::SizeIs(1));
  EXPECT_EQ(fs::status(profile).permissions(), fs::perms::owner_all);
  EXPECT_THAT(command_lines_with(profile_arg()), testing::Contains(testing::StartsWith("/usr/lib/chromium/chromium ")));
  // "HeadlessChrome/" contains "Chrome/" too, so this check alone would pass with the headless
  // name still in place; the next one rules that out.
  EXPECT_NE(session().execute("return navigator.userAgent;", {}).get<std::string>().find("Chrome/"), std::string::npos);
  EXPECT_EQ(session().execute("return navigator.userAgent;", {}).get<std::string>().find("HeadlessChrome"),
            std::string::npos);

  const fs::path hand = browse::recording_path(home_.path());
  EXPECT_EQ(fs::status(hand).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto project = tr_browser::side::SideProject::load(hand);
  EXPECT_EQ(project.name, "recorded by hand");
  EXPECT_EQ(project.url, site_.url());
  ASSERT_THAT(project.tests, testing::SizeIs(1));
  ASSERT_THAT(project.tests[0].commands, testing::SizeIs(1));
  EXPECT_EQ(project.tests[0].commands[0].target, "/");

  close();
  EXPECT_FALSE(fs::exists(published));
  EXPECT_THAT(webtest_fixture::gone_within(drv::marker(home_.path()), std::chrono::seconds(10)), testing::IsEmpty());
  EXPECT_THAT(still_running_with(profile_arg()), testing::IsEmpty());
  // Closing removes the published session but keeps the profile directory for a later launch.
  EXPECT_TRUE(fs::exists(profile));
}

TEST_F(MicroBrowser, ClosingAfterTheSessionWasDeletedStillEndsEveryProcess) {
  browse::Browser& b = launch();
  // Takes away what close() would normally clean up, first the session and then the published
  // file. Closing must cope with both being gone and still end the driver and Chrome.
  b.session->quit();
  fs::remove(home_ / "browser.json");
  close();
  EXPECT_THAT(webtest_fixture::gone_within(drv::marker(home_.path()), std::chrono::seconds(10)), testing::IsEmpty());
  EXPECT_THAT(still_running_with(profile_arg()), testing::IsEmpty());
}

TEST_F(MicroBrowser, LocatorsFollowTheirOrderOfPreference) {
  browse::Browser& b = launch("/locate");
  b.install_locator();
  b.install_locator();  // a second install keeps the first
  // The order can be read off the cases. A unique id comes first; a test id wins over the text
  // "Card"; a unique link text wins over the XPath by text that the doubled id falls back to. A
  // CSS path is the last resort and starts at an ancestor with an id if there is one: the second
  // "More" becomes "#box > a:nth-of-type(2)", while the em, whose text holds an apostrophe, is
  // reached from body.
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
  // The press was on the button row and this release is on the name row, so it is a drag and
  // leaves no step.
  b.release(0.5, 0.5);
  // The rows end at 0.8 of the height, so this press and release hit the bare page. Although both
  // are on the same spot, no click is recorded.
  b.press(0.5, 0.9);
  b.release(0.5, 0.9);
  EXPECT_THAT(b.steps, testing::SizeIs(1));
  EXPECT_FALSE(b.pressed);

  b.press(0.5, 0.5);
  EXPECT_TRUE(b.editable);
  // The press already stores the locator of the element under the pointer, and the release
  // compares with it. That is why pressed is empty again after each release above.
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
  // The click starts the navigation, but the release does not promise that the new page is there.
  // The loop gives it up to 50 times 20 ms, about a second.
  for (int i = 0; i < 50 && session().title() != "Next"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(session().title(), "Next");

  // Out of the page: the pointer goes to the edge, the probe finds nothing there.
  b.press(-0.5, 2.0);
  EXPECT_FALSE(b.pressed);
  b.release(-0.5, 2.0);
  EXPECT_THAT(b.steps, testing::SizeIs(3));
  // Fractions are cut to 0 to 1 and then scaled by the viewport of 1280 by 800: -0.5 becomes 0 and
  // 2.0 becomes 1, giving 800. Pixel rows run from 0 to 799, so y = 800 lies just outside the page
  // and no element is found. The next line is the plain case, 0.25 * 1280 = 320 and 0.5 * 800 =
  // 400.
  EXPECT_EQ(b.point(-0.5, 2.0), (std::pair{0.0, 800.0}));
  EXPECT_EQ(b.point(0.25, 0.5), (std::pair{320.0, 400.0}));
}

TEST_F(MicroBrowser, ARunOfTypingIntoOneFieldLeavesOneStepWithTheWholeValue) {
  browse::Browser& b = launch();
  // Input.insertText goes to whatever has the focus, so the focus must be set first.
  // record_typing() is then called without an argument and has to find the field and its value in
  // the page itself.
  const auto type_into = [&](const std::string& id, const std::string& text) {
    session().execute("document.getElementById(arguments[0]).focus();", {id});
    session().cdp("Input.insertText", {{"text", text}});
    b.record_typing();
  };
  type_into("name", "a");
  type_into("name", "b");
  type_into("city", "x");
  type_into("name", "c");
  // "a" and "b" went into the same field in a row, so the second recording replaced the first with
  // the whole value "ab". The city step ends that run; returning to the name field adds a new
  // step, again with the whole value "abc" and not just the new "c".
  EXPECT_EQ(b.steps, (std::vector<browse::Step>{{"open", site_.url() + "/", ""},
                                                {"type", "id=name", "ab"},
                                                {"type", "id=city", "x"},
                                                {"type", "id=name", "abc"}}));
  const auto saved = tr_browser::side::SideProject::load(browse::recording_path(home_.path()));
  ASSERT_THAT(saved.tests[0].commands, testing::SizeIs(4));
  EXPECT_EQ(saved.tests[0].commands[3].value, "abc");

  // Without a focused field there is nothing to attribute typing to, and the step count must stay
  // at four.
  session().execute("document.activeElement.blur();", {});
  b.record_typing();
  EXPECT_THAT(b.steps, testing::SizeIs(4));
}

TEST_F(MicroBrowser, TypingIntoASecretFieldRecordsOnlyAPlaceholder) {
  browse::Browser& b = launch("/login");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"user", "anna"},        {"pw", "${PASSWORD}"},    {"otp", "${PASSWORD}"},
      {"card", "${PASSWORD}"}, {"newpw", "${PASSWORD}"}, {"note", "anna"},
  };
  for (const auto& [id, recorded] : fields) {
    session().execute("document.getElementById(arguments[0]).focus();", {id});
    // Text is inserted and recorded twice per field, so the second recording has to update an
    // existing step. For a secret field that update must write the placeholder again and not the
    // value.
    session().cdp("Input.insertText", {{"text", "anna"}});
    b.record_typing();
    session().cdp("Input.insertText", {{"text", "hunter2"}});
    b.record_typing();
    const std::string value = recorded == "anna" ? "annahunter2" : recorded;
    EXPECT_EQ(b.steps.back(), (browse::Step{"type", "id=" + id, value})) << id;
    // The page itself receives the real text in all six fields; the placeholder exists in the
    // recording alone.
    EXPECT_EQ(session().execute("return document.getElementById(arguments[0]).value;", {id}), "annahunter2");
  }
  EXPECT_THAT(b.steps, testing::SizeIs(7));
  const Value state = b.state();
  // Index 0 is the opening and 1 the user field, so 2 is the password field. The state must hide
  // the value just as the file does.
  EXPECT_EQ(state["steps"][2], (Value{{"command", "type"}, {"target", "id=pw"}, {"value", "${PASSWORD}"}}));
  const std::string file = tr_test::read_file(browse::recording_path(home_.path()));
  EXPECT_THAT(file, testing::HasSubstr("${PASSWORD}"));
  // Only the two plain fields hold the text.
  std::size_t seen = 0;
  // The user and note fields each left one merged step "annahunter2", hence two hits. A third
  // would mean that a secret, or an unmerged intermediate step, had reached the file.
  for (std::size_t at = file.find("hunter2"); at != std::string::npos; at = file.find("hunter2", at + 1)) ++seen;
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(fs::status(browse::recording_path(home_.path())).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(MicroBrowser, ANarrowViewportIsEmulatedInAWindowOf500AndClearedAgain) {
  browse::Browser& b = launch();
  ASSERT_TRUE(b.chrome);
  // Chrome does not make its window narrower than 500, so a width of 390 is reached by emulating
  // the page size inside a wider window. The height of 844 needs no such help.
  b.resize(390, 844);
  EXPECT_EQ(b.emulated, (std::pair<std::uint32_t, std::uint32_t>{390, 844}));
  EXPECT_EQ(b.viewport(), (std::pair{390.0, 844.0}));
  // Chrome answers the clear before the page has taken its next size, so the window underneath shows in a moment.
  session().cdp("Emulation.clearDeviceMetricsOverride", Value::object());
  std::pair<double, double> underneath = b.viewport();
  // Polls until the page reports something other than the emulated size. After ten seconds it
  // gives up, and the comparison below then fails with the size last seen.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       underneath == std::pair{390.0, 844.0} && std::chrono::steady_clock::now() < until; underneath = b.viewport()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(underneath, (std::pair{500.0, 844.0}));
  // The clear above went straight to Chrome, so the browser object still remembers 390 by 844 and
  // can apply it again.
  b.emulate();
  EXPECT_EQ(b.viewport(), (std::pair{390.0, 844.0}));

  b.resize(1280, 800);
  // A size the window can take itself must drop the emulation; otherwise the page would stay at
  // 390 by 844 whatever the window does.
  EXPECT_FALSE(b.emulated);
  EXPECT_EQ(b.viewport(), (std::pair{1280.0, 800.0}));
  b.resize(1024, 700);
  EXPECT_EQ(b.viewport(), (std::pair{1024.0, 700.0}));
}

TEST_F(MicroBrowser, TheStateShowsTheFrameThePageAndItsTabs) {
  browse::Browser& b = launch();
  Value state = b.state();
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
  // The prefix "data:image/jpeg;base64," is 23 characters long; what follows is the picture. Its
  // size in the next check equals the viewport, so a frame pixel is a page pixel and a tap
  // position can be taken as a fraction of the frame.
  const std::string jpeg = tr_test::base64_decode(frame.substr(23));
  EXPECT_EQ(browse::jpeg_size(jpeg), (std::pair<std::uint16_t, std::uint16_t>{1280, 800}));
  const std::string first = session().current_window();
  EXPECT_EQ(state["tabs"],
            Value::array({Value{{"active", true}, {"id", first}, {"title", "Start"}, {"url", site_.url() + "/"}}}));

  // The tab is made and selected through the session, behind the browser object's back. open()
  // must act on the newly selected window, and state() must read the tab list afresh and mark as
  // active the window the session is on.
  const std::string second = session().new_tab();
  session().switch_window(second);
  b.open(site_.url() + "/next");
  state = b.state();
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
  // Still the launch's own step. A refusal must come before both the navigation and the recording,
  // so the page and the step list are as they were.
  EXPECT_THAT(b.steps, testing::SizeIs(1));
  EXPECT_EQ(session().current_url(), site_.url() + "/");
  EXPECT_EQ(session().title(), "Start");
  b.open(site_.url() + "/next");
  b.open("about:blank");
  EXPECT_EQ(b.steps.back(), (browse::Step{"open", "about:blank", ""}));
  EXPECT_THAT(b.steps, testing::SizeIs(3));
}

// A WebDriver server of one session ("s1") with one window, for the answers
// Chromium never gives: a failing window listing or target list, a viewport
// that is not a list, a first page that fails, and screenshots on cue.
class FakeDriver {
 public:
  // All requests of the three methods end in answer(), whatever their path, so unexpected ones are
  // logged and answered with an error as well.
  FakeDriver()
      : server_([this](httplib::Server& s) {
          s.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
          s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
          s.Delete(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        }) {}
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;
  // A screenshot request may still be waiting at the gate. This body runs before the members are
  // destroyed, so the handler is released before the server has to stop.
  ~FakeDriver() { open_gate(); }

  std::string url() const { return server_.url(); }

  // The switches are plain members that a test writes without the mutex, so set them while no
  // request is under way.
  bool handles_fail = false;
  bool targets_fail = false;
  bool viewport_list = true;
  bool url_fails = false;
  std::string agent = "Mozilla/5.0 HeadlessChrome/130.0 Safari HeadlessChrome";
  // Screenshot answers in turn: base64 data, or nothing for a failure; failures after the last.
  std::vector<std::optional<Value>> shots;
  bool hold_first_shot = false;

  std::vector<webtest_fixture::Seen> seen() {
    // Returns a copy made under the lock, so the caller can walk through it while the server goes
    // on logging.
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Value> cdp(const std::string& method) {
    std::vector<Value> out;
    for (const auto& s : seen()) {
      // Collects the parameters of each DevTools command of this name in the order of arrival.
      if (s.path == "/session/s1/goog/cdp/execute") {
        const Value body = tr_core::json::parse(s.body);
        if (body["cmd"] == method) out.push_back(body["params"]);
      }
    }
    return out;
  }
  std::size_t count(const std::string& path) {
    std::size_t n = 0;
    for (const auto& s : seen()) n += s.path == path ? 1 : 0;
    return n;
  }
  // Waits until that many screenshots were asked for.
  void wait_for_shots(std::size_t n) {
    std::unique_lock lock(mu_);
    // There is no time limit: the call blocks until the count is reached. A request counts when it
    // arrives, not when it is answered.
    cv_.wait(lock, [&] { return served_ >= n; });
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    gate_open_ = true;
    cv_.notify_all();
  }

 private:
  static void error(httplib::Response& res, const std::string& message) {
    res.status = 500;
    // The two parts come back joined in the client's exception, as in "unknown error: cannot take
    // a screenshot".
    res.set_content(tr_core::json::write(Value{{"value", {{"error", "unknown error"}, {"message", message}}}}),
                    "application/json");
  }
  static void ok(httplib::Response& res, const Value& value) {
    res.set_content(tr_core::json::write(Value{{"value", value}}), "application/json");
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    // Held for the whole answer, so requests are handled one at a time, except that a screenshot
    // waiting at the gate gives the mutex up and lets others through.
    std::unique_lock lock(mu_);
    seen_.push_back({req.method, req.path, req.body});
    const std::string& p = req.path;
    const Value body = req.body.empty() ? Value() : tr_core::json::parse(req.body);
    if (p == "/session") return ok(res, {{"sessionId", "s1"}, {"capabilities", Value::object()}});
    if (p == "/session/s1/execute/sync") {
      // Scripts are told apart by a piece of their text. If the browser words its user agent or
      // viewport script differently, it falls through to the null answer below.
      const std::string script = body["script"];
      if (script.find("navigator.userAgent") != std::string::npos) return ok(res, agent);
      if (script.find("innerWidth, innerHeight") != std::string::npos) {
        return ok(res, viewport_list ? Value::array({window_.first, window_.second}) : Value{{"w", 3}});
      }
      return ok(res, nullptr);
    }
    if (p == "/session/s1/goog/cdp/execute") {
      const std::string cmd = body["cmd"];
      if (cmd == "Page.captureScreenshot") {
        const std::size_t turn = served_++;
        // The waiting test is woken before the gate is checked, so wait_for_shots(1) returns while
        // the first screenshot is still held back. That is what lets a test act in the middle of a
        // request.
        cv_.notify_all();
        if (turn == 0 && hold_first_shot) cv_.wait(lock, [&] { return gate_open_; });
        // An empty entry and a turn past the end of the list both become an error. With two
        // entries, turns 0 and 1 can succeed and turn 2 fails.
        if (turn < shots.size() && shots[turn]) return ok(res, *shots[turn]);
        return error(res, "cannot take a screenshot");
      }
      if (cmd == "Target.getTargets") {
        if (targets_fail) return error(res, "no targets");
        // The target "T1" belongs to the window "CDwindow-T1": the handle is the target id behind
        // a prefix, and titles are matched to tabs that way.
        return ok(res, {{"targetInfos", Value::array({Value{{"targetId", "T1"}, {"title", "Fake"}, {"url", "u"}}})}});
      }
      return ok(res, Value::object());
    }
    if (p == "/session/s1/window/handles") {
      if (handles_fail) return error(res, "no windows");
      // The 7 is no valid handle and has to be skipped; the tab list is expected to hold just the
      // string.
      return ok(res, Value::array({"CDwindow-T1", 7}));
    }
    if (p == "/session/s1/window") return ok(res, "CDwindow-T1");
    if (p == "/session/s1/window/rect") {
      // The requested window size is later given out as the viewport, as if the window had no
      // frame around the page.
      window_ = {body["width"].get<double>(), body["height"].get<double>()};
      return ok(res, Value::object());
    }
    if (p == "/session/s1/url") {
      if (req.method == "GET") return ok(res, "https://fake.example/");
      if (url_fails) return error(res, "net::ERR_NAME_NOT_RESOLVED");
      return ok(res, nullptr);
    }
    if (p == "/session/s1/title") return ok(res, "Fake");
    if (p == "/session/s1") return ok(res, nullptr);
    error(res, "unknown command " + p);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<webtest_fixture::Seen> seen_;
  std::pair<double, double> window_{1280, 900};
  std::size_t served_ = 0;
  bool gate_open_ = false;
  // Declared last, so it starts after the mutex and the other state its handlers use, and is
  // destroyed before them.
  LoopServer server_;
};

tr_core::config::TestConfig configured(const FakeDriver& fake, std::optional<std::string> capabilities = {}) {
  tr_core::config::TestConfig test;
  // Two slashes are added so that the published address shows whether they are removed.
  test.webdriver_url = fake.url() + "//";
  test.capabilities = std::move(capabilities);
  return test;
}

TEST(BrowserOnAConfiguredDriver, ALaunchPublishesTheAddressWithoutSlashesAndSurvivesAFailingTabList) {
  struct Case {
    std::optional<std::string> capabilities;
    std::string agent;
    std::vector<Value> overrides;
    bool profile;
  };
  // Without configured capabilities the browser supplies its own, with a profile directory, and
  // both occurrences of "HeadlessChrome" in the agent are replaced. Given capabilities must be
  // sent unchanged, without a profile, and an agent without the headless name needs no override.
  const std::vector<Case> cases = {
      {std::nullopt,
       "Mozilla/5.0 HeadlessChrome/130.0 Safari HeadlessChrome",
       {Value{{"userAgent", "Mozilla/5.0 Chrome/130.0 Safari Chrome"}}},
       true},
      {R"({"browserName":"chrome","goog:chromeOptions":{"args":["--headless=new"]}})",
       "Mozilla/5.0 Chrome/130.0",
       {},
       false},
  };
  for (const Case& c : cases) {
    tr_test::TempDir home;
    FakeDriver fake;
    // The failing window list must not fail the launch; it merely leaves the tabs empty.
    fake.handles_fail = true;
    fake.agent = c.agent;
    auto b = browse::Browser::launch(place_in(home.path()), configured(fake, c.capabilities), "fake.example");
    EXPECT_EQ(tr_core::json::read_text<browse::Shared>(tr_test::read_file(home / "browser.json")),
              (browse::Shared{fake.url(), "s1"}));
    EXPECT_THAT(b.tabs, testing::IsEmpty());
    EXPECT_EQ(b.steps, (std::vector<browse::Step>{{"open", "https://fake.example", ""}}));
    EXPECT_EQ(fake.cdp("Emulation.setUserAgentOverride"), c.overrides);
    // Creating the session is the first request the driver sees, so its body holds the
    // capabilities.
    const Value create = tr_core::json::parse(fake.seen().front().body);
    const Value& args = create["capabilities"]["alwaysMatch"]["goog:chromeOptions"]["args"];
    const std::string profile_arg = "--user-data-dir=" + (home / "browser-profile").string();
    EXPECT_EQ(std::find(args.begin(), args.end(), profile_arg) != args.end(), c.profile);
    EXPECT_EQ(fs::exists(home / "browser-profile"), c.profile);
    if (c.capabilities) {
      EXPECT_EQ(create["capabilities"]["alwaysMatch"], tr_core::json::parse(*c.capabilities));
    }

    // The viewport was the window's at once: one window-size request, and none for a size it has.
    EXPECT_EQ(fake.count("/session/s1/window/rect"), 1u);
    // The fake's viewport equals its window, so the measured difference between them is zero.
    EXPECT_EQ(b.chrome, (std::pair{0.0, 0.0}));
    b.fit_window(1280, 800);
    EXPECT_EQ(fake.count("/session/s1/window/rect"), 1u);
    b.fit_window(1024, 700);
    EXPECT_EQ(fake.count("/session/s1/window/rect"), 2u);
    EXPECT_EQ(b.viewport(), (std::pair{1024.0, 700.0}));

    const std::size_t before = fake.seen().size();
    // With no recording running this returns nothing and sends nothing to the driver.
    EXPECT_EQ(b.stop_recording(), std::nullopt);
    EXPECT_EQ(fake.seen().size(), before);
    browse::Browser::close(std::move(b));
    EXPECT_EQ(fake.seen().back().method, "DELETE");
    EXPECT_EQ(fake.seen().back().path, "/session/s1");
    EXPECT_FALSE(fs::exists(home / "browser.json"));
  }
}

TEST(BrowserOnAConfiguredDriver, AViewportThatIsNotAListMeasuresOneByOne) {
  tr_test::TempDir home;
  FakeDriver fake;
  fake.viewport_list = false;
  auto b = browse::Browser::launch(place_in(home.path()), configured(fake), "https://fake.example/");
  // An unusable answer counts as a page of one by one, which keeps the later arithmetic defined:
  // 0.7 stays 0.7, and 3.0 is cut to 1.
  EXPECT_EQ(b.viewport(), (std::pair{1.0, 1.0}));
  EXPECT_EQ(b.point(0.7, 3.0), (std::pair{0.7, 1.0}));
  browse::Browser::close(std::move(b));
}

TEST(BrowserOnAConfiguredDriver, TheStateListsTabsWithoutTitlesOrNoTabsWhenTheirListingsFail) {
  tr_test::TempDir home;
  FakeDriver fake;
  // One answer for each of the next three states: two good ones, then data that is not text and
  // yields an empty picture. The fourth state finds the list used up and gets an error. The launch
  // takes no screenshot, or the turns would shift.
  fake.shots = {Value{{"data", "AAAA"}}, Value{{"data", "AAAA"}}, Value{{"data", 5}}};
  auto b = browse::Browser::launch(place_in(home.path()), configured(fake), "https://fake.example/");
  EXPECT_EQ(b.tabs, (std::vector<std::string>{"CDwindow-T1"}));
  Value state = b.state();
  EXPECT_EQ(state["tabs"],
            Value::array({Value{{"active", true}, {"id", "CDwindow-T1"}, {"title", "Fake"}, {"url", "u"}}}));
  EXPECT_EQ(state["frame"], "data:image/jpeg;base64,AAAA");
  fake.targets_fail = true;
  state = b.state();
  // Handles and titles come from separate requests. If only the titles fail, the tab stays with
  // empty texts; if the handles fail, the list is empty, and the state still succeeds in both
  // cases.
  EXPECT_EQ(state["tabs"], Value::array({Value{{"active", true}, {"id", "CDwindow-T1"}, {"title", ""}, {"url", ""}}}));
  fake.handles_fail = true;
  state = b.state();
  EXPECT_EQ(state["tabs"], Value::array());
  EXPECT_EQ(state["frame"], "data:image/jpeg;base64,");
  // A failing screenshot fails the state.
  EXPECT_EQ(tr_test::message_of([&] { b.state(); }), "unknown error: cannot take a screenshot");
  browse::Browser::close(std::move(b));
}

TEST(BrowserOnAConfiguredDriver, AFirstPageThatFailsLeavesNothingPublished) {
  tr_test::TempDir home;
  FakeDriver fake;
  fake.url_fails = true;
  EXPECT_THAT(tr_test::error_of(
                  [&] { browse::Browser::launch(place_in(home.path()), configured(fake), "https://fake.example/"); }),
              testing::HasSubstr("net::ERR_NAME_NOT_RESOLVED"));
  EXPECT_FALSE(fs::exists(home / "browser.json"));
  EXPECT_FALSE(fs::exists(browse::recording_path(home.path())));
  // The window had already been sized, so the failure came after the session was set up. Both
  // files must therefore be written after the first page has opened.
  EXPECT_EQ(fake.count("/session/s1/window/rect"), 1u);
}

TEST(BrowserOnAConfiguredDriver, TheHandRecordingBecomesAOneTestProjectOnTheFirstOpenedOrigin) {
  tr_test::TempDir home;
  FakeDriver fake;
  auto b = browse::Browser::launch(place_in(home.path()), configured(fake), "https://shop.example/login");
  struct Case {
    std::vector<browse::Step> steps;
    std::string url;
    std::vector<std::string> targets;
  };
  // The first open step decides the url. Addresses on that origin are shortened, keeping query and
  // fragment, and a bare origin becomes "/"; another origin stays whole. Without an open step, or
  // with about:blank as the first, the url is empty and later addresses stay whole, even though a
  // web page follows.
  const std::vector<Case> cases = {
      {{{"open", "https://shop.example/login", ""},
        {"click", "id=buy", ""},
        {"open", "https://shop.example/cart?x=1#top", ""},
        {"open", "https://shop.example", ""},
        {"open", "https://other.example/a", ""}},
       "https://shop.example",
       {"/login", "id=buy", "/cart?x=1#top", "/", "https://other.example/a"}},
      {{{"click", "id=buy", ""}, {"type", "id=name", "anna"}}, "", {"id=buy", "id=name"}},
      {{{"open", "about:blank", ""}, {"open", "https://shop.example/login", ""}},
       "",
       {"about:blank", "https://shop.example/login"}},
  };
  for (const Case& c : cases) {
    b.steps = c.steps;
    const auto project = b.to_side("Checkout");
    EXPECT_EQ(project.name, "Checkout");
    EXPECT_EQ(project.version, "2.0");
    EXPECT_EQ(project.url, c.url);
    EXPECT_THAT(project.suites, testing::IsEmpty());
    EXPECT_THAT(project.urls, testing::IsEmpty());
    ASSERT_THAT(project.tests, testing::SizeIs(1));
    EXPECT_EQ(project.tests[0].name, "Checkout");
    // 36 characters is the length of a UUID in its usual text form. The project and its test need
    // different ones.
    EXPECT_THAT(project.tests[0].id, testing::SizeIs(36));
    EXPECT_THAT(project.id, testing::SizeIs(36));
    EXPECT_NE(project.id, project.tests[0].id);
    std::vector<std::string> targets;
    for (const auto& command : project.tests[0].commands) {
      EXPECT_EQ(command.id, "");
      targets.push_back(command.target);
    }
    EXPECT_EQ(targets, c.targets);
    EXPECT_EQ(project.tests[0].commands[1].value, c.steps[1].value);
  }
  // Each change rewrites the file; a cleared recording leaves a test without commands.
  b.steps.clear();
  // Changing the steps directly does not touch the file, so it is saved by hand here; record()
  // below saves by itself.
  b.save_recording();
  const auto saved = tr_browser::side::SideProject::load(browse::recording_path(home.path()));
  EXPECT_EQ(saved.name, "recorded by hand");
  ASSERT_THAT(saved.tests, testing::SizeIs(1));
  EXPECT_THAT(saved.tests[0].commands, testing::IsEmpty());
  b.record("open", "https://shop.example/x", "");
  EXPECT_THAT(tr_browser::side::SideProject::load(browse::recording_path(home.path())).tests[0].commands,
              testing::SizeIs(1));
  browse::Browser::close(std::move(b));
}

// A JPEG of the size, made by ffmpeg.
std::string jpeg_of(const fs::path& dir, int width, int height) {
  // The name depends on the size alone, so a second call for the same size overwrites the file,
  // which the -y argument allows.
  const fs::path file = dir / ("frame-" + std::to_string(width) + "x" + std::to_string(height) + ".jpg");
  const auto r = tr_test::run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "color=c=red:s=" + std::to_string(width) + "x" + std::to_string(height), "-frames:v",
                               "1", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return tr_test::read_file(file);
}

// The same shape as a reply to Page.captureScreenshot: base64 text under "data".
Value shot_of(const std::string& bytes) { return Value{{"data", tr_core::base64::encode(bytes)}}; }

// The movie's frame size and count as its header says, without decoding.
struct MovieFacts {
  int width = 0;
  int height = 0;
  int frames = 0;
  bool operator==(const MovieFacts&) const = default;
};
MovieFacts facts_of(const fs::path& movie) {
  const auto r = tr_test::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=width,height,nb_frames", "-of", "json", movie.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const Value v = tr_core::json::parse(r.out)["streams"][0];
  // ffprobe gives the frame count as a string but the width and height as numbers, hence the extra
  // conversion.
  return {v["width"].get<int>(), v["height"].get<int>(), std::stoi(v["nb_frames"].get<std::string>())};
}

// /bin/false always fails, so the conversion does too, and record_frames then keeps the .mov and
// returns its path. The tests below can thus examine the raw movie.
const browse::Converter kKeepMovie{"/bin/false", std::chrono::seconds(5)};

class Frames : public testing::Test {
 protected:
  std::future<fs::path> start() {
    started_ = std::chrono::steady_clock::now();
    // Runs the recorder on a thread of its own, attached to "s1" without creating a session. A
    // future from std::async waits for its thread when it is destroyed, so the recording has to
    // end before the test can leave.
    return std::async(std::launch::async, browse::record_frames, mov_, started_,
                      std::make_shared<const wd::Session>(wd::Session::attach(fake_.url(), "s1")), stop_.get_future(),
                      kKeepMovie);
  }
  tr_test::TempDir dir_;
  fs::path mov_ = dir_ / "Recording.mov";
  FakeDriver fake_;
  std::promise<void> stop_;
  std::chrono::steady_clock::time_point started_;
};

TEST_F(Frames, AStopDuringTheFirstScreenshotStillKeepsThatFrame) {
  fake_.hold_first_shot = true;
  fake_.shots = {shot_of(jpeg_of(dir_.path(), 16, 8)), shot_of(jpeg_of(dir_.path(), 16, 8))};
  auto task = start();
  fake_.wait_for_shots(1);
  // The order matters: the first request is known to be waiting, the stop is set, and only then is
  // the answer let through. The recorder thus finds the stop in place when its first frame
  // arrives, and must keep that frame but ask for no second one.
  stop_.set_value();
  fake_.open_gate();
  EXPECT_EQ(task.get(), mov_);
  EXPECT_EQ(facts_of(mov_), (MovieFacts{16, 8, 1}));
  EXPECT_EQ(fake_.cdp("Page.captureScreenshot"), (std::vector<Value>{Value{{"format", "jpeg"}, {"quality", 80}}}));
}

TEST_F(Frames, WithoutAFrameNothingIsRecordedAndNoFileIsLeft) {
  auto task = start();
  // The list of shots is empty, so each request fails. Reaching the third shows that a failed
  // screenshot does not end the recording.
  fake_.wait_for_shots(3);
  // Replacing the promise destroys the old one unfulfilled, which makes its future ready with an
  // error.
  stop_ = std::promise<void>();  // a dropped stop signal stops as well
  EXPECT_EQ(tr_test::message_of([&] { task.get(); }), "nothing was recorded");
  EXPECT_FALSE(fs::exists(mov_));
}

TEST_F(Frames, FramesOfAnotherSizeAreDroppedAndAnUnreadableFirstOneMeans1280By800) {
  const std::string small = jpeg_of(dir_.path(), 16, 8);
  const std::string large = jpeg_of(dir_.path(), 32, 16);
  const Value unreadable = shot_of("not a picture at all");
  struct Case {
    std::vector<std::optional<Value>> shots;
    MovieFacts facts;
  };
  // The first frame fixes the size. In the first case 16 by 8 is kept three times, while the two
  // large ones and the failure are dropped. In the second the size cannot be read and becomes 1280
  // by 800; the small frame does not fit, two entries hold no valid base64, and the last
  // unreadable one counts like the first, which makes two.
  const std::vector<Case> cases = {
      {{shot_of(small), shot_of(small), shot_of(large), std::nullopt, shot_of(small), shot_of(large)}, {16, 8, 3}},
      {{unreadable, shot_of(small), Value{{"data", "not base64!"}}, Value{{"data", 3}}, unreadable}, {1280, 800, 2}},
  };
  for (const Case& c : cases) {
    // A new fake for each case, because the turn counter does not go back to zero.
    FakeDriver fake;
    fake.shots = c.shots;
    std::promise<void> stop;
    auto task = std::async(std::launch::async, browse::record_frames, mov_, std::chrono::steady_clock::now(),
                           std::make_shared<const wd::Session>(wd::Session::attach(fake.url(), "s1")),
                           stop.get_future(), kKeepMovie);
    // Requests are counted on arrival, so one more than the list is awaited: the recorder asks
    // again after it has dealt with the last listed answer. Stopping at the exact count could cut
    // that one off.
    fake.wait_for_shots(c.shots.size() + 1);
    stop.set_value();
    EXPECT_EQ(task.get(), mov_);
    EXPECT_EQ(facts_of(mov_), c.facts);
  }
}

TEST_F(Frames, ARecordingStopsByItselfAfterHalfAnHour) {
  const Value frame = shot_of(jpeg_of(dir_.path(), 16, 8));
  fake_.shots.assign(100, frame);
  // The start is set back so that 300 ms of the half hour remain, and the stop signal is not
  // given. With 100 pictures at hand, one to four frames show that time ended the recording and
  // not a lack of pictures.
  auto task = std::async(std::launch::async, browse::record_frames, mov_,
                         std::chrono::steady_clock::now() - std::chrono::minutes(30) + std::chrono::milliseconds(300),
                         std::make_shared<const wd::Session>(wd::Session::attach(fake_.url(), "s1")),
                         stop_.get_future(), kKeepMovie);
  ASSERT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(task.get(), mov_);
  const MovieFacts facts = facts_of(mov_);
  EXPECT_GE(facts.frames, 1);
  EXPECT_LE(facts.frames, 4);
}

TEST_F(MicroBrowser, ARecordingBecomesAnH264MovieOfItsLengthInTheCaptures) {
  browse::Browser& b = launch();
  const auto t0 = std::chrono::steady_clock::now();
  b.start_recording();
  const auto* first = &*b.recording;
  b.start_recording();
  EXPECT_EQ(&*b.recording, first);
  // Long enough for ten frames on a loaded machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // The state gives a number while a recording runs, and null when there is none.
  EXPECT_TRUE(b.state()["recording"].is_number_float());
  b.open(site_.url() + "/next");
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // The two times bracket the stop. The movie must last at least until the stop was asked for,
  // less 0.2 s, and no longer than until the call returned. The sleeps alone make 1.2 + 1.3 = 2.5
  // s, so the lower bound is at least 2.3 s.
  const auto asked = std::chrono::steady_clock::now();
  const auto movie = b.stop_recording();
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.recording);
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->parent_path(), home_ / "captures");
  EXPECT_EQ(fs::status(home_ / "captures").permissions(), fs::perms::owner_all);
  EXPECT_THAT(movie->filename().string(), testing::MatchesRegex("Recording [0-9]{4}-[0-9]{2}-[0-9]{2} at "
                                                                "[0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.mp4"));
  EXPECT_THAT(tr_test::read_file(*movie).size(), testing::Gt(0u));
  // Here the frames are really decoded and counted, so a movie with a good header and broken
  // contents would fail.
  const auto r =
      tr_test::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                    "stream=codec_name,width,height,nb_read_frames:format=duration", "-of", "json", movie->string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const Value probe = tr_core::json::parse(r.out);
  const Value& stream = probe["streams"][0];
  EXPECT_EQ(stream["codec_name"], "h264");
  // H.264 with the usual halved colour resolution needs even sides, so an odd page size has to be
  // adjusted.
  EXPECT_EQ(stream["width"].get<int>() % 2, 0);
  EXPECT_EQ(stream["height"].get<int>() % 2, 0);
  EXPECT_GE(std::stoi(stream["nb_read_frames"].get<std::string>()), 10);
  const double seconds = std::stod(probe["format"]["duration"].get<std::string>());
  EXPECT_GE(seconds, std::chrono::duration<double>(asked - t0).count() - 0.2);
  EXPECT_LE(seconds, std::chrono::duration<double>(t1 - t0).count());
  EXPECT_EQ(b.stop_recording(), std::nullopt);
}

TEST_F(MicroBrowser, ClosingWhileRecordingStillLeavesAConvertedMovie) {
  browse::Browser& b = launch();
  b.start_recording();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  close();
  std::vector<fs::path> movies;
  // The directory is read right after close(), so the conversion must have finished by then. A
  // single file with the .mp4 ending also means that no raw .mov is left beside it.
  for (const auto& entry : fs::directory_iterator(home_ / "captures")) movies.push_back(entry.path());
  ASSERT_THAT(movies, testing::SizeIs(1));
  EXPECT_EQ(movies[0].extension(), ".mp4");
}

}  // namespace
