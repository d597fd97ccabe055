// The shared browser driven through its action dispatcher in headless Chromium
// against a local site: every action and its answer, the slot's lock, the hand
// recording saved and run again by `tr test --side`, and the screen recording's MP4.
#include <httplib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tr_browser/browser.hpp"
#include "tr_browser/side.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"
#include "webtest_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace browse = tr_browser::browse;
namespace drv = tr_browser::driver;
using tr_core::json::Value;

// Four quarters of the viewport: a button, a text field, a link that opens a new
// tab, and a pane that notes pointer moves.
constexpr const char* kPad = R"HTML(<!doctype html><title>pad</title>
<style>body{margin:0} #btn,#field,#link,#pane{position:fixed;width:50vw;height:50vh;margin:0;border:0;padding:0}
#btn{left:0;top:0} #field{left:50vw;top:0} #link{left:0;top:50vh;display:block} #pane{left:50vw;top:50vh}</style>
<button id="btn" onclick="document.title = 'clicked ' + (++window.clicks)">Press</button>
<input id="field">
<a id="link" href="/b" target="_blank">Elsewhere</a>
<div id="pane" onmousemove="document.title = 'moved'"></div>
<script>window.clicks = 0;</script>)HTML";

// Two fields side by side; the title names the last key down and its code.
constexpr const char* kKeys = R"HTML(<!doctype html><title>keys</title>
<style>body{margin:0} input{position:fixed;top:0;width:50vw;height:50vh;margin:0;border:0;padding:0}
#name{left:0} #city{left:50vw}</style>
<input id="name"><input id="city">
<script>addEventListener('keydown', e => { document.title = e.key + ' ' + e.keyCode; });</script>)HTML";

// A page ten thousand pixels tall whose title is its scroll position.
constexpr const char* kTall = R"HTML(<!doctype html><title>0</title>
<body style="margin:0;height:10000px">
<script>addEventListener('scroll', () => { document.title = String(Math.round(scrollY)); });</script></body>)HTML";

// The sign-in flow: the button puts the cursor in the name field; Enter in a field posts the form.
constexpr const char* kLogin = R"HTML(<!doctype html><title>Login</title>
<style>body{margin:0} #start{position:fixed;left:0;top:0;width:50vw;height:50vh;margin:0}
form{position:fixed;left:50vw;top:0}</style>
<button id="start" onclick="document.getElementById('name').focus()">Sign in</button>
<form method="post" action="/welcome"><input id="name" name="name"><input id="city" name="city">
<input id="pw" name="pw" type="password"><button id="go" type="submit">Go</button></form>)HTML";

// One posted sign-in form as the server received it, so tests can compare what the page sent with
// what the recording shows.
struct Welcome {
  std::string name;
  std::string city;
  std::string pw;
};

// True when the shell finds chromedriver and at least one of the two browser names. The
// parentheses matter: without them a machine with google-chrome but no chromedriver would pass.
bool have_chromium() {
  return tr_test::run({"/bin/sh", "-c", "command -v chromedriver && (command -v chromium || command -v google-chrome)"})
             .status == 0;
}

// The permission bits including setuid, setgid and sticky. A path that cannot be read gives 0,
// which fails a comparison with 0600 or 0700 without a separate existence check.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777U;
}

// Turns rows of command, target and value into the objects the state lists under "steps". Each row
// needs three cells, as they are read by index without a check.
std::vector<Value> steps_of(std::vector<std::vector<std::string>> rows) {
  std::vector<Value> out;
  for (auto& r : rows) out.push_back(Value{{"command", r[0]}, {"target", r[1]}, {"value", r[2]}});
  return out;
}

// The members every state object has, and what they must look like.
void expect_state(const Value& s, const std::set<std::string>& extra = {}) {
  // An ASSERT that fails in this helper leaves only the helper; the calling test goes on with its
  // own checks.
  ASSERT_TRUE(s.is_object()) << s;
  std::set<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.insert(k);
  // The comparison is exact in both directions: a missing member fails, and so does an unexpected
  // one. Answers that carry more, such as "captured" or "saved", must be announced through
  // `extra`.
  std::set<std::string> want = {"open", "url", "title", "editable", "steps", "viewport", "recording", "tabs", "frame"};
  want.insert(extra.begin(), extra.end());
  EXPECT_EQ(keys, want) << s.dump();
  EXPECT_EQ(s["open"], true);
  EXPECT_TRUE(s["url"].is_string());
  EXPECT_TRUE(s["title"].is_string());
  EXPECT_TRUE(s["editable"].is_boolean());
  EXPECT_TRUE(s["steps"].is_array());
  ASSERT_TRUE(s["viewport"].is_array());
  ASSERT_EQ(s["viewport"].size(), 2U);
  // Null while no screen recording runs, otherwise the seconds it has been running.
  EXPECT_TRUE(s["recording"].is_null() || s["recording"].is_number());
  ASSERT_TRUE(s["tabs"].is_array());
  // Counted instead of searched for, so that two active tabs fail just as none does.
  int active = 0;
  for (const auto& t : s["tabs"]) {
    EXPECT_TRUE(t["id"].is_string() && t["title"].is_string() && t["url"].is_string()) << t;
    if (t["active"] == true) ++active;
  }
  EXPECT_EQ(active, 1) << s["tabs"];
  // A frame that is not text becomes an empty string, which fails the prefix check below instead
  // of throwing. On failure only 40 characters are printed, since a frame is a whole picture.
  const std::string frame = s["frame"].is_string() ? s["frame"].get<std::string>() : "";
  EXPECT_TRUE(frame.starts_with("data:image/jpeg;base64,/9j/")) << frame.substr(0, 40);
}

// The ids in the order the state lists the tabs; the tab tests rely on that order when they pick a
// tab by index.
std::vector<std::string> tab_ids(const Value& s) {
  std::vector<std::string> out;
  for (const auto& t : s["tabs"]) out.push_back(t["id"].get<std::string>());
  return out;
}

// Empty when no tab is active, which expect_state would already have reported.
std::string active_tab(const Value& s) {
  for (const auto& t : s["tabs"])
    if (t["active"] == true) return t["id"].get<std::string>();
  return "";
}

// Runs each test against its own local site, home directory and browser slot. Requests go through
// act(), and because the slot is a member, the browser opened by one call is the one the next call
// works on. Server handlers run on other threads, so what they share with the test is atomic,
// locked or a future.
class BrowserAct : public ::testing::Test {
 protected:
  BrowserAct()
      : site_([this](httplib::Server& s) {
          // Registers a fixed page. The handler keeps only the pointer, which is fine for string
          // literals and the constants above, as they live as long as the program.
          auto page = [&s](const std::string& path, const char* html) {
            s.Get(path,
                  [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); });
          };
          page("/a", "<!doctype html><title>A</title><p>first</p>");
          page("/b", "<!doctype html><title>B</title><p>second</p>");
          page("/pad", kPad);
          page("/keys", kKeys);
          page("/tall", kTall);
          page("/login", kLogin);
          // Each request gets a higher number, so the title tells a page that was fetched again
          // from one that was merely shown again.
          s.Get("/count", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>count " + std::to_string(++count_) + "</title>", "text/html");
          });
          s.Post("/welcome", [this](const httplib::Request& req, httplib::Response& res) {
            Welcome w{req.get_param_value("name"), req.get_param_value("city"), req.get_param_value("pw")};
            {
              // The lock covers only the list; the answer is built from the local copy.
              std::lock_guard lock(mu_);
              welcomes_.push_back(w);
            }
            res.set_content("<!doctype html><title>Welcome " + w.name + " from " + w.city + "</title>", "text/html");
          });
          // Reports that the request has arrived, then holds the answer back until the gate opens.
          // The limit of 30 seconds lets the handler finish even if a test ends early and does not
          // release it.
          s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            slow_reached_ = true;
            gate_.wait_for(std::chrono::seconds(30));
            res.set_content("<!doctype html><title>Slow</title>", "text/html");
          });
        }),
        place_{home_.path(), drv::Place::resolve(home_.path(), tr_core::Environment::from_process()), {}} {}

  ~BrowserAct() override {
    // The gate opens first, so that a page still waiting for /slow cannot hold up closing the
    // browser. An exception must not leave a destructor, hence the catch around the close.
    release_slow();
    try {
      act({{"action", "close"}});
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): closing never fails
    }
  }
  BrowserAct(const BrowserAct&) = delete;
  BrowserAct& operator=(const BrowserAct&) = delete;

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running. The destructor still runs, and its close
    // is answered even without a browser.
    if (!have_chromium()) GTEST_SKIP() << "no chromedriver and Chromium (scripts/bootstrap --test installs them)";
  }

  Value act(const Value& request) { return browse::Browser::act(slot_, place_, test_, request); }
  Value act(const char* action) { return act(Value{{"action", action}}); }
  // The action's error text; "(no error)" when it answered.
  std::string act_error(const Value& request) {
    // The result of the action is dropped; callers compare the returned text with the exact
    // message, so an unexpected success shows up as "(no error)".
    try {
      act(request);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }
  Value open(const std::string& path) { return act(Value{{"action", "open"}, {"url", url(path)}}); }
  std::string url(const std::string& path) const { return site_.url() + path; }

  // The state, asked again until its title is `title` (pages react to input on their own time).
  Value state_titled(const std::string& title) {
    // Gives up after 10 seconds and returns the last state without failing, so callers must still
    // check the title or whatever else they depend on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Value s = act("state");
    while (s["title"] != title && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s = act("state");
    }
    return s;
  }

  void release_slow() {
    // A promise can be fulfilled only once and a second set_value would throw, yet both the
    // slow-page test and the destructor call this.
    std::call_once(released_, [this] { release_.set_value(); });
  }

  std::vector<Welcome> welcomes() {
    // Returns a copy made under the lock, so the caller can look at it while the server goes on
    // adding entries.
    std::lock_guard lock(mu_);
    return welcomes_;
  }

  tr_test::TempDir home_;
  std::promise<void> release_;
  // Shared, so that several requests for the slow page could wait on it at once. It is initialised
  // from release_ and therefore has to be declared after it.
  std::shared_future<void> gate_ = release_.get_future().share();
  std::once_flag released_;
  std::atomic<bool> slow_reached_{false};
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::vector<Welcome> welcomes_;
  // Declared after the gate, the counters and the list, which its handlers use: they exist before
  // the first request and are destroyed after the server.
  webtest_fixture::LoopServer site_;
  browse::Place place_;
  tr_core::config::TestConfig test_;
  // The last member, so it is destroyed first, while the site and the home directory still exist.
  browse::Slot slot_;
};

TEST_F(BrowserAct, WithoutABrowserOnlyStateStatusAndCloseAnswer) {
  const std::string closed = "the browser isn't open; enter a web address";
  struct Case {
    Value request;
    Value answer;       // when it answers
    std::string error;  // when it fails
  };
  // A missing action or one that is not text counts as "state". For the other actions the check
  // for an open browser comes before the check of their arguments: "go" without an address reports
  // the closed browser, not the missing url, and an unknown action does too. "open" is the
  // exception, as it needs only an address.
  const std::vector<Case> cases = {
      {Value::object(), Value{{"open", false}}, ""},
      {Value{{"action", 7}}, Value{{"open", false}}, ""},
      {Value{{"action", "state"}}, Value{{"open", false}}, ""},
      {Value{{"action", "status"}}, Value{{"open", false}, {"busy", false}}, ""},
      {Value{{"action", "close"}}, Value{{"open", false}}, ""},
      {Value{{"action", "open"}}, nullptr, "enter a web address"},
      {Value{{"action", "open"}, {"url", " \t "}}, nullptr, "enter a web address"},
      {Value{{"action", "open"}, {"url", 3}}, nullptr, "enter a web address"},
      {Value{{"action", "go"}}, nullptr, closed},
      {Value{{"action", "go"}, {"url", url("/a")}}, nullptr, closed},
      {Value{{"action", "tap"}}, nullptr, closed},
      {Value{{"action", "screenshot"}}, nullptr, closed},
      {Value{{"action", "frobnicate"}}, nullptr, closed},
  };
  for (const auto& c : cases) {
    if (c.error.empty())
      EXPECT_EQ(act(c.request), c.answer) << c.request;
    else
      EXPECT_EQ(act_error(c.request), c.error) << c.request;
  }
  // The file stands for an open browser, so neither the refused opens nor the close may have left
  // one.
  EXPECT_FALSE(fs::exists(home_.path() / "browser.json"));
}

TEST_F(BrowserAct, OpenGoBackForwardReloadAndClose) {
  Value s = open("/a");
  expect_state(s);
  EXPECT_EQ(s["url"], url("/a"));
  EXPECT_EQ(s["title"], "A");
  EXPECT_EQ(s["viewport"], Value::array({1280, 800}));
  // The open itself is the first step of the recording, which is why later tests find the first
  // click at index 1.
  EXPECT_EQ(s["steps"], Value(steps_of({{"open", url("/a"), ""}})));
  EXPECT_EQ(s["tabs"].size(), 1U);
  EXPECT_TRUE(fs::exists(home_.path() / "browser.json"));
  EXPECT_EQ(act("status"), (Value{{"open", true}, {"busy", false}}));

  s = act(Value{{"action", "go"}, {"url", url("/count")}});
  expect_state(s);
  EXPECT_EQ(s["title"], "count 1");
  EXPECT_EQ(s["steps"], Value(steps_of({{"open", url("/a"), ""}, {"open", url("/count"), ""}})));

  s = act("back");
  expect_state(s);
  // The answer to "back" may be taken before the old page has its title again, so the state is
  // polled before the address is compared.
  s = state_titled("A");
  EXPECT_EQ(s["url"], url("/a"));
  act("forward");
  // Going forward has to show the kept page. Had it been fetched again, the server would have
  // counted on and the title would be "count 2" already.
  s = state_titled("count 1");
  EXPECT_EQ(s["url"], url("/count"));
  act("reload");
  // A reload does ask the server again, which raises the count from 1 to 2.
  s = state_titled("count 2");
  EXPECT_EQ(s["url"], url("/count"));
  // History moves are not steps of the recording.
  EXPECT_EQ(s["steps"].size(), 2U);

  // A request without a text action reads as "state", at once.
  s = act(Value{{"action", false}});
  expect_state(s);
  EXPECT_EQ(s["title"], "count 2");

  struct Case {
    Value request;
    std::string error;
  };
  // With a browser open the arguments are now looked at, so "go" reports its missing url. Quotes
  // inside an unknown action are escaped in the message, which keeps the quoted name readable as
  // one piece.
  const std::vector<Case> refused = {
      {Value{{"action", "go"}}, "missing url"},
      {Value{{"action", "go"}, {"url", 1}}, "missing url"},
      {Value{{"action", "frobnicate"}}, "unknown browser action \"frobnicate\""},
      {Value{{"action", "say \"hi\""}}, "unknown browser action \"say \\\"hi\\\"\""},
      {Value{{"action", "open"}, {"url", "   "}}, "enter a web address"},
  };
  for (const auto& c : refused) EXPECT_EQ(act_error(c.request), c.error) << c.request;
  // None of those changed the browser or kept the lock.
  EXPECT_EQ(act("status"), (Value{{"open", true}, {"busy", false}}));
  EXPECT_EQ(act("state")["url"], url("/count"));

  // Addresses other than web pages are refused, with the browser left where it was.
  for (const std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "chrome://settings", "data:text/html,x"}) {
    EXPECT_EQ(act_error(Value{{"action", "go"}, {"url", bad}}),
              "the browser opens only http and https addresses, not " + bad);
    EXPECT_EQ(act("state")["url"], url("/count")) << bad;
  }
  // Refused addresses leave no step behind either: still the open and the one "go".
  EXPECT_EQ(act("state")["steps"].size(), 2U);

  EXPECT_EQ(act("close"), (Value{{"open", false}}));
  EXPECT_FALSE(fs::exists(home_.path() / "browser.json"));
  EXPECT_EQ(act("state"), (Value{{"open", false}}));
  EXPECT_EQ(act_error(Value{{"action", "go"}, {"url", url("/a")}}), "the browser isn't open; enter a web address");
}

TEST_F(BrowserAct, OpenReplacesTheBrowserAndAFailedLaunchLeavesNone) {
  // The tab's id is kept to prove below that the second open started another browser and did not
  // just load a page in this one.
  const std::string first = open("/a")["tabs"][0]["id"].get<std::string>();
  const Value s = open("/b");
  expect_state(s);
  EXPECT_EQ(s["title"], "B");
  // A new browser: a fresh recording and one tab of its own.
  EXPECT_EQ(s["steps"], Value(steps_of({{"open", url("/b"), ""}})));
  EXPECT_NE(s["tabs"][0]["id"], first);

  // The open browser is closed first, also when the next launch fails.
  tr_core::config::TestConfig unreachable;
  // An address where no WebDriver server is expected to listen, so the launch fails after the open
  // browser has already been closed.
  unreachable.webdriver_url = "http://127.0.0.1:9";
  try {
    // Calls the dispatcher directly, because act() would pass the fixture's own configuration.
    // Slot and place stay the same, so the failure hits the browser opened above.
    browse::Browser::act(slot_, place_, unreachable, Value{{"action", "open"}, {"url", url("/a")}});
    ADD_FAILURE() << "a launch on a WebDriver server that is not there answered";
  } catch (const std::exception& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_FALSE(slot_.browser.has_value());
  EXPECT_EQ(act("status"), (Value{{"open", false}, {"busy", false}}));
  EXPECT_FALSE(fs::exists(home_.path() / "browser.json"));

  // A refused address launches nothing.
  const std::string refused = "the browser opens only http and https addresses, not file:///etc/passwd";
  // The leading blank is trimmed before the address is judged, as the message shows it without
  // one.
  EXPECT_EQ(act_error(Value{{"action", "open"}, {"url", " file:///etc/passwd"}}), refused);
  EXPECT_EQ(act("status"), (Value{{"open", false}, {"busy", false}}));
  EXPECT_FALSE(fs::exists(home_.path() / "browser.json"));

  // And the slot takes a browser again, which a refused address leaves open where it was.
  EXPECT_EQ(open("/a")["title"], "A");
  // The address is checked before the open browser is closed. In the other order a refused address
  // would cost the user the page they were on.
  EXPECT_EQ(act_error(Value{{"action", "open"}, {"url", "file:///etc/passwd"}}), refused);
  EXPECT_EQ(act("state")["url"], url("/a"));
  EXPECT_TRUE(fs::exists(home_.path() / "browser.json"));
}

TEST_F(BrowserAct, StatusAnswersBusyWhileASlowOpenHoldsTheSlot) {
  // Opened on another thread, since the call returns only after the page has loaded and the page
  // is held back until this test lets go.
  auto opening = std::async(std::launch::async, [this] { return open("/slow"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Waiting 20 ms on the future doubles as the pause between looks at the flag. It also ends the
  // loop early when the open returns, for example because the launch failed.
  while (!slow_reached_ && std::chrono::steady_clock::now() < deadline &&
         opening.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) {
  }
  ASSERT_TRUE(slow_reached_) << "the launch never asked for the page";

  // The page is held back by this test, so the open is still under way.
  EXPECT_EQ(act("status"), (Value{{"open", true}, {"busy", true}}));
  auto waiting = std::async(std::launch::async, [this] { return act("state"); });
  // A timeout is the wanted result here: 400 ms without an answer show that the second action is
  // queued behind the open.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout)
      << "a second action ran while the open held the slot";
  EXPECT_EQ(act("status"), (Value{{"open", true}, {"busy", true}}));

  // Releasing the page lets the open finish and give up the slot; only then can the waiting
  // "state" run, and it must see the slow page.
  release_slow();
  const Value opened = opening.get();
  expect_state(opened);
  EXPECT_EQ(opened["title"], "Slow");
  const Value after = waiting.get();
  expect_state(after);
  EXPECT_EQ(after["url"], url("/slow"));
  EXPECT_EQ(act("status"), (Value{{"open", true}, {"busy", false}}));
}

TEST_F(BrowserAct, TapMouseAndTabsThePageOpens) {
  open("/pad");
  // A tap on the button clicks it and records the click.
  Value s = act(Value{{"action", "tap"}, {"x", 0.25}, {"y", 0.25}});
  expect_state(s);
  EXPECT_EQ(s["title"], "clicked 1");
  EXPECT_EQ(s["editable"], false);
  EXPECT_EQ(s["steps"][1], Value({{"command", "click"}, {"target", "id=btn"}, {"value", ""}}));

  // Down and up on it are a click too; down alone is not.
  s = act(Value{{"action", "mouse"}, {"kind", "down"}, {"x", 0.25}, {"y", 0.3}});
  expect_state(s);
  EXPECT_EQ(s["steps"].size(), 2U);
  s = act(Value{{"action", "mouse"}, {"kind", "up"}, {"x", 0.3}, {"y", 0.25}});
  expect_state(s);
  EXPECT_EQ(s["title"], "clicked 2");
  EXPECT_EQ(s["steps"].size(), 3U);
  EXPECT_EQ(s["steps"][2]["target"], "id=btn");

  // A move answers at once, without a snapshot, and the page sees it.
  EXPECT_EQ(act(Value{{"action", "mouse"}, {"x", 0.75}, {"y", 0.75}}), (Value{{"open", true}}));
  EXPECT_EQ(act(Value{{"action", "mouse"}, {"kind", "hover"}, {"x", 0.8}, {"y", 0.8}}), (Value{{"open", true}}));
  EXPECT_EQ(state_titled("moved")["title"], "moved");

  // A tap in the text field offers the keyboard.
  s = act(Value{{"action", "tap"}, {"x", 0.75}, {"y", 0.25}});
  EXPECT_EQ(s["editable"], true);
  // The open, two clicks on the button and the click on the field; the moves in between have added
  // no step.
  EXPECT_EQ(s["steps"].size(), 4U);

  // A tap on a link that opens a tab leaves the browser in that tab.
  const std::string pad_tab = active_tab(s);
  s = act(Value{{"action", "tap"}, {"x", 0.25}, {"y", 0.75}});
  expect_state(s);
  ASSERT_EQ(s["tabs"].size(), 2U) << s["tabs"];
  EXPECT_NE(active_tab(s), pad_tab);
  // The new tab is listed after the one that opened it, and it is the active one, so the address
  // and further input belong to it.
  EXPECT_EQ(Value(active_tab(s)), s["tabs"][1]["id"]);
  EXPECT_EQ(s["url"], url("/b"));
  EXPECT_EQ(s["editable"], false);
  EXPECT_EQ(s["steps"][4], Value({{"command", "click"}, {"target", "id=link"}, {"value", ""}}));
}

TEST_F(BrowserAct, WheelAndScrollMoveThePage) {
  open("/tall");
  // The wheel counts in pixels: 300 down from the top gives a scroll position of 300, from which
  // the cases below go on.
  Value s = act(Value{{"action", "wheel"}, {"x", 0.5}, {"y", 0.5}, {"dx", 0}, {"dy", 300}});
  expect_state(s);
  EXPECT_EQ(state_titled("300")["title"], "300");

  struct Case {
    Value dy;
    std::string title;  // the scroll position after it
  };
  // Viewport heights of 800 pixels; more than five at once counts as five.
  const std::vector<Case> cases = {{10U, "4300"}, {-1, "3500"}, {0.5, "3900"}, {-100, "0"}};
  for (const auto& c : cases) {
    s = act(Value{{"action", "scroll"}, {"dy", c.dy}});
    expect_state(s);
    EXPECT_EQ(state_titled(c.title)["title"], c.title) << c.dy;
  }
  EXPECT_EQ(act_error(Value{{"action", "scroll"}}), "missing `dy`");
  // A number written as text is not converted; it counts as missing.
  EXPECT_EQ(act_error(Value{{"action", "scroll"}, {"dy", "3"}}), "missing `dy`");
}

TEST_F(BrowserAct, EachNamedKeyReachesThePage) {
  open("/keys");
  // The tap puts the cursor in the first field, so the keys have an element to go to. The page
  // listens on the window, so it still hears them after Tab has moved the focus on.
  act(Value{{"action", "tap"}, {"x", 0.25}, {"y", 0.25}});
  struct Case {
    std::string name;
    std::string title;  // the page's key and key code
  };
  // The code is checked beside the name, because pages may read either. SelectAll is no key of its
  // own: the page sees the letter a with code 65.
  const std::vector<Case> cases = {
      {"Tab", "Tab 9"},
      {"Enter", "Enter 13"},
      {"Backspace", "Backspace 8"},
      {"Delete", "Delete 46"},
      {"Escape", "Escape 27"},
      {"ArrowLeft", "ArrowLeft 37"},
      {"ArrowUp", "ArrowUp 38"},
      {"ArrowRight", "ArrowRight 39"},
      {"ArrowDown", "ArrowDown 40"},
      {"Home", "Home 36"},
      {"End", "End 35"},
      {"PageUp", "PageUp 33"},
      {"PageDown", "PageDown 34"},
      {"SelectAll", "a 65"},
  };
  for (const auto& c : cases) {
    const Value s = act(Value{{"action", "key"}, {"key", c.name}});
    expect_state(s);
    EXPECT_EQ(s["title"], c.title) << c.name;
  }

  struct Unknown {
    Value request;
    std::string error;
  };
  // Names must match exactly: no folding of case and no trimming, as "enter" and "Tab " show. A
  // missing key is treated like an empty one.
  const std::vector<Unknown> unknown = {
      {Value{{"action", "key"}, {"key", "F5"}}, "unknown key \"F5\""},
      {Value{{"action", "key"}, {"key", "enter"}}, "unknown key \"enter\""},
      {Value{{"action", "key"}, {"key", "Tab "}}, "unknown key \"Tab \""},
      {Value{{"action", "key"}, {"key", ""}}, "unknown key \"\""},
      {Value{{"action", "key"}}, "unknown key \"\""},
  };
  for (const auto& u : unknown) EXPECT_EQ(act_error(u.request), u.error) << u.request;
}

TEST_F(BrowserAct, TypingAndKeysRecordSteps) {
  open("/keys");
  act(Value{{"action", "tap"}, {"x", 0.25}, {"y", 0.25}});
  act(Value{{"action", "text"}, {"text", "ab"}});
  // "type" and "text" both insert at the cursor, so the field now holds "abc".
  Value s = act(Value{{"action", "type"}, {"text", "c"}});
  expect_state(s);
  EXPECT_EQ(s["editable"], true);
  // Typing into one field keeps one step with its whole value; Backspace corrects it.
  s = act(Value{{"action", "key"}, {"key", "Backspace"}});
  // The step carries the field's value after the correction, not the keys pressed: "ab", "c" and
  // Backspace leave "ab".
  EXPECT_EQ(s["steps"],
            Value(steps_of({{"open", url("/keys"), ""}, {"click", "id=name", ""}, {"type", "id=name", "ab"}})));

  // Of these three keys only Tab becomes a step, since it moves to the next field. Escape and
  // ArrowLeft are sent to the page but not recorded.
  act(Value{{"action", "key"}, {"key", "Tab"}});
  act(Value{{"action", "key"}, {"key", "Escape"}});
  act(Value{{"action", "key"}, {"key", "ArrowLeft"}});
  act(Value{{"action", "text"}, {"text", "rome"}});
  s = act(Value{{"action", "key"}, {"key", "Enter"}});
  // The text typed after Tab belongs to id=city although that field was not tapped, so the target
  // is taken from the focused element.
  EXPECT_EQ(s["steps"], Value(steps_of({{"open", url("/keys"), ""},
                                        {"click", "id=name", ""},
                                        {"type", "id=name", "ab"},
                                        {"sendKeys", "id=name", "${KEY_TAB}"},
                                        {"type", "id=city", "rome"},
                                        {"sendKeys", "id=city", "${KEY_ENTER}"}})));

  // SelectAll selects the field's text, so the next text replaces it; it records nothing itself.
  s = act(Value{{"action", "key"}, {"key", "SelectAll"}});
  EXPECT_EQ(s["steps"].size(), 6U);
  s = act(Value{{"action", "text"}, {"text", "oslo"}});
  // Enter stands between the two texts, so "oslo" becomes a seventh step and does not overwrite
  // the "rome" of the fifth.
  ASSERT_EQ(s["steps"].size(), 7U);
  EXPECT_EQ(s["steps"][6], Value({{"command", "type"}, {"target", "id=city"}, {"value", "oslo"}}));
  // The recording file follows every change.
  const auto recorded = tr_browser::side::SideProject::load(home_.path() / "browser-recording.side");
  ASSERT_EQ(recorded.tests.size(), 1U);
  ASSERT_EQ(recorded.tests[0].commands.size(), 7U);
  EXPECT_EQ(recorded.tests[0].commands[6].value, "oslo");
}

TEST_F(BrowserAct, ResizeClampsAndWaitsOutARecording) {
  open("/a");
  struct Case {
    Value width;
    Value height;
    Value viewport;
  };
  // Widths are held within 320 to 3840 and heights within 400 to 2400: 100 by 5000 becomes 320 by
  // 2400, and 8000 by 10 becomes 3840 by 400. Fractions are cut off, not rounded, so 390.9 gives
  // 390. The last case restores the size that the recording part below expects.
  const std::vector<Case> cases = {
      {1024, 700, Value::array({1024, 700})}, {100, 5000, Value::array({320, 2400})},  // narrow widths are emulated
      {390.9, 844, Value::array({390, 844})}, {8000U, 10, Value::array({3840, 400})},
      {1280, 800, Value::array({1280, 800})},
  };
  for (const auto& c : cases) {
    const Value s = act(Value{{"action", "resize"}, {"width", c.width}, {"height", c.height}});
    expect_state(s);
    EXPECT_EQ(s["viewport"], c.viewport) << c.width << " x " << c.height;
  }
  struct Missing {
    Value request;
    std::string error;
  };
  // The width is checked first, so it is the one reported when both are absent. Text is not taken
  // for a number.
  const std::vector<Missing> missing = {
      {Value{{"action", "resize"}}, "missing `width`"},
      {Value{{"action", "resize"}, {"height", 500}}, "missing `width`"},
      {Value{{"action", "resize"}, {"width", 500}}, "missing `height`"},
      {Value{{"action", "resize"}, {"width", "500"}, {"height", 500}}, "missing `width`"},
  };
  for (const auto& m : missing) EXPECT_EQ(act_error(m.request), m.error) << m.request;

  Value s = act("record_start");
  EXPECT_TRUE(s["recording"].is_number());
  // The resize is answered with the state but not carried out: the viewport stays 1280 by 800 as
  // long as the recording runs.
  s = act(Value{{"action", "resize"}, {"width", 640}, {"height", 480}});
  expect_state(s);
  EXPECT_EQ(s["viewport"], Value::array({1280, 800}));
  // While recording even a request without sizes only answers the state.
  expect_state(act(Value{{"action", "resize"}}));
  // Ends the recording, so the destructor closes a browser that is no longer being filmed.
  act("record_stop");
}

TEST_F(BrowserAct, TabsOpenSwitchAndClose) {
  Value s = open("/a");
  const std::string a = tab_ids(s)[0];
  s = act(Value{{"action", "tab_new"}, {"url", url("/b")}});
  expect_state(s);
  ASSERT_EQ(s["tabs"].size(), 2U);
  // A new tab goes to the end of the list and becomes the active one.
  const std::string b = tab_ids(s)[1];
  EXPECT_EQ(active_tab(s), b);
  EXPECT_EQ(s["url"], url("/b"));
  EXPECT_EQ(s["tabs"][1]["url"], url("/b"));
  EXPECT_EQ(s["tabs"][0]["title"], "A");

  // A blank address is no error here, unlike with "open": it gives an empty tab.
  s = act(Value{{"action", "tab_new"}, {"url", "  "}});
  expect_state(s);
  ASSERT_EQ(s["tabs"].size(), 3U);
  const std::string c = tab_ids(s)[2];
  EXPECT_EQ(active_tab(s), c);
  EXPECT_EQ(s["url"], "about:blank");

  s = act(Value{{"action", "tab_switch"}, {"id", b}});
  expect_state(s);
  EXPECT_EQ(active_tab(s), b);
  EXPECT_EQ(s["title"], "B");

  struct Case {
    Value request;
    std::string error;
  };
  // A missing id and one that is not text are told apart from an id that belongs to no open tab.
  const std::vector<Case> refused = {
      {Value{{"action", "tab_switch"}}, "missing tab id"},
      {Value{{"action", "tab_switch"}, {"id", 4}}, "missing tab id"},
      {Value{{"action", "tab_switch"}, {"id", "nope"}}, "that tab is closed"},
      {Value{{"action", "tab_close"}}, "missing tab id"},
      {Value{{"action", "tab_close"}, {"id", "nope"}}, "that tab is closed"},
  };
  for (const auto& r : refused) EXPECT_EQ(act_error(r.request), r.error) << r.request;

  // Closing another tab keeps the current one.
  s = act(Value{{"action", "tab_close"}, {"id", a}});
  expect_state(s);
  EXPECT_EQ(tab_ids(s), (std::vector<std::string>{b, c}));
  EXPECT_EQ(active_tab(s), b);

  // Closing the current tab shows the one left of it.
  s = act(Value{{"action", "tab_new"}, {"url", url("/a")}});
  const std::string d = tab_ids(s)[2];
  act(Value{{"action", "tab_switch"}, {"id", c}});
  s = act(Value{{"action", "tab_close"}, {"id", c}});
  expect_state(s);
  EXPECT_EQ(tab_ids(s), (std::vector<std::string>{b, d}));
  EXPECT_EQ(active_tab(s), b);
  EXPECT_EQ(s["url"], url("/b"));

  // Closing the current first tab shows the new first one.
  s = act(Value{{"action", "tab_close"}, {"id", b}});
  expect_state(s);
  EXPECT_EQ(tab_ids(s), (std::vector<std::string>{d}));
  EXPECT_EQ(s["url"], url("/a"));

  // A narrow viewport holds in every tab switched to.
  act(Value{{"action", "resize"}, {"width", 390}, {"height", 844}});
  // The emulated narrow size has to reach a new tab, a tab that was open before the resize was
  // asked for, and the one left after closing another. A tab that lost it would report a different
  // viewport.
  s = act(Value{{"action", "tab_new"}, {"url", url("/b")}});
  EXPECT_EQ(s["viewport"], Value::array({390, 844}));
  s = act(Value{{"action", "tab_switch"}, {"id", d}});
  EXPECT_EQ(s["viewport"], Value::array({390, 844}));
  // Index 1 is the tab just added, not the active one; the id is read from the old state before
  // the answer replaces it.
  s = act(Value{{"action", "tab_close"}, {"id", tab_ids(s)[1]}});
  EXPECT_EQ(s["viewport"], Value::array({390, 844}));

  // The last tab takes the browser with it.
  EXPECT_EQ(act(Value{{"action", "tab_close"}, {"id", d}}), (Value{{"open", false}}));
  EXPECT_FALSE(slot_.browser.has_value());
  EXPECT_EQ(act("state"), (Value{{"open", false}}));
  EXPECT_FALSE(fs::exists(home_.path() / "browser.json"));

  // A new tab's address must be a web page too; a refused one opens no tab.
  open("/a");
  EXPECT_EQ(act_error(Value{{"action", "tab_new"}, {"url", "javascript:alert(1)"}}),
            "the browser opens only http and https addresses, not javascript:alert(1)");
  s = act("state");
  // The recording still holds only the open.
  EXPECT_EQ(s["steps"].size(), 1U);
  EXPECT_EQ(s["tabs"].size(), 1U);
}

TEST_F(BrowserAct, ScreenshotIsAPrivatePngInTheCaptures) {
  open("/a");
  const Value s = act("screenshot");
  expect_state(s, {"captured"});
  ASSERT_TRUE(s["captured"].is_object());
  EXPECT_EQ(s["captured"]["kind"], "screenshot");
  // The state names the file by its full path, so the test can check the file itself.
  const fs::path file = s["captured"]["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), home_.path() / "captures");
  EXPECT_TRUE(
      std::regex_match(file.filename().string(), std::regex(R"(Screenshot \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d\.png)")))
      << file;
  const std::string png = tr_test::read_file(file);
  // The eight bytes that begin a PNG file. Together with the size check this rules out an empty or
  // cut-off file.
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << png.substr(0, 8);
  EXPECT_GT(png.size(), 1000U);
  // Page contents can be private, so file and directory are open to their owner only.
  EXPECT_EQ(mode_of(file), 0600U);
  EXPECT_EQ(mode_of(file.parent_path()), 0700U);
}

TEST_F(BrowserAct, SaveWritesANamedCopyAndClearEmptiesTheRecording) {
  open("/a");
  act(Value{{"action", "go"}, {"url", url("/b")}});
  // The same server under the name localhost is a different origin from the one opened first, so
  // this step has to keep its full address when saved.
  act(Value{{"action", "go"}, {"url", "http://localhost:" + std::to_string(site_.port()) + "/a"}});

  struct Case {
    Value name;
    std::string prefix;  // of the file name
    std::string project;
  };
  // The file name is made from the name: letters in lower case, other runs turned into one hyphen,
  // so "Checkout: happy path" gives checkout-happy-path. The project inside keeps the name as
  // given, outer blanks included. Missing, blank and non-text names fall back to "recorded".
  const std::vector<Case> cases = {
      {"My Test!", "my-test-", "My Test!"},
      {"  Checkout: happy path ", "checkout-happy-path-", "  Checkout: happy path "},
      {nullptr, "recorded-", "recorded"},
      {"   ", "recorded-", "recorded"},
      {12, "recorded-", "recorded"},
  };
  for (const auto& c : cases) {
    Value request{{"action", "save"}};
    // The null case leaves the member out entirely, which tests a request without a name.
    if (!c.name.is_null()) request["name"] = c.name;
    const Value s = act(request);
    expect_state(s, {"saved"});
    const fs::path file = s["saved"].get<std::string>();
    EXPECT_EQ(file.parent_path(), home_.path() / "recordings");
    const std::string fname = file.filename().string();
    EXPECT_TRUE(fname.starts_with(c.prefix)) << fname;
    // What follows the prefix must be exactly a date and time. This also catches a doubled hyphen
    // where "!" or a trailing blank was replaced.
    EXPECT_TRUE(std::regex_match(fname.substr(c.prefix.size()), std::regex(R"(\d{8}-\d{6}\.side)"))) << fname;
    EXPECT_EQ(mode_of(file), 0600U);
    const auto project = tr_browser::side::SideProject::load(file);
    EXPECT_EQ(project.name, c.project);
    EXPECT_EQ(project.url, site_.url());
    ASSERT_EQ(project.tests.size(), 1U);
    EXPECT_EQ(project.tests[0].name, c.project);
    std::vector<std::string> targets;
    for (const auto& cmd : project.tests[0].commands) targets.push_back(cmd.command + " " + cmd.target);
    // Addresses on the first page's origin keep only their path.
    EXPECT_EQ(targets, (std::vector<std::string>{"open /a", "open /b",
                                                 "open http://localhost:" + std::to_string(site_.port()) + "/a"}));
    // Saving copies the recording and does not end it, so each round of the loop saves the same
    // three steps.
    EXPECT_EQ(s["steps"].size(), 3U);
  }
  EXPECT_EQ(mode_of(home_.path() / "recordings"), 0700U);

  const Value s = act("clear");
  expect_state(s);
  // Clearing empties the steps but leaves the browser on its page, and the file on disk becomes a
  // project whose one test has no commands.
  EXPECT_EQ(s["steps"], Value::array());
  const auto recorded = tr_browser::side::SideProject::load(home_.path() / "browser-recording.side");
  EXPECT_EQ(recorded.name, "recorded by hand");
  ASSERT_EQ(recorded.tests.size(), 1U);
  EXPECT_TRUE(recorded.tests[0].commands.empty());
  // Recording goes on after a clear: the next address is the first step of a new list, with no
  // open added before it.
  EXPECT_EQ(act(Value{{"action", "go"}, {"url", url("/b")}})["steps"].size(), 1U);
}

TEST_F(BrowserAct, ScreenRecordingEndsInAnH264Movie) {
  open("/count");
  // Without a recording it answers the plain state.
  expect_state(act("record_stop"));

  // Two clocks enclose the recording, as its exact start and end are not visible from here: this
  // one starts before the request, the other after its answer. The movie's length must lie between
  // the two spans, with a small margin.
  const auto began = std::chrono::steady_clock::now();
  Value s = act("record_start");
  expect_state(s);
  ASSERT_TRUE(s["recording"].is_number());
  const double at_start = s["recording"].get<double>();
  const auto started = std::chrono::steady_clock::now();
  // A second start keeps the running recording: its clock goes on past the pause.
  s = act("record_start");
  const double first = s["recording"].get<double>();
  // Had the second start begun anew, its clock would be back near the first reading instead of at
  // least a quarter of a second ahead.
  EXPECT_GE(first, at_start + 0.25);
  // Each reload changes the page, which gives the recording something to film; the pauses alone
  // make it at least 1.5 seconds long.
  for (int i = 0; i < 5; ++i) {
    act("reload");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  s = act("state");
  EXPECT_GT(s["recording"].get<double>(), first);
  // Taken before the stop is requested, so it cannot be longer than the recording; the outer span
  // below also includes the time for stopping and writing the movie.
  const double inner = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  s = act("record_stop");
  const double outer = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  expect_state(s, {"captured"});
  EXPECT_TRUE(s["recording"].is_null());
  EXPECT_EQ(s["captured"]["kind"], "video");
  const fs::path movie = s["captured"]["path"].get<std::string>();
  EXPECT_EQ(movie.parent_path(), home_.path() / "captures");
  EXPECT_TRUE(
      std::regex_match(movie.filename().string(), std::regex(R"(Recording \d{4}-\d\d-\d\d at \d\d\.\d\d\.\d\d\.mp4)")))
      << movie;
  // No .mov of the same name may remain beside the finished movie.
  EXPECT_FALSE(fs::exists(fs::path(movie).replace_extension(".mov")));

  // Counting frames makes ffprobe decode the whole stream, so a movie with a sound header but
  // broken contents is noticed too.
  const auto probe =
      tr_test::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                    "stream=codec_name,width,height,nb_read_frames:format=duration", "-of", "json", movie.string()});
  ASSERT_EQ(probe.status, 0) << probe.err;
  const Value info = tr_core::json::parse(probe.out);
  const Value& stream = info["streams"][0];
  EXPECT_EQ(stream["codec_name"], "h264");
  // H.264 with the usual halved colour planes needs even sides, whatever size the captured
  // pictures had.
  EXPECT_EQ(stream["width"].get<int>() % 2, 0);
  EXPECT_EQ(stream["height"].get<int>() % 2, 0);
  // ffprobe writes the frame count and the duration as text in its JSON, hence the conversions.
  EXPECT_GE(std::stoi(stream["nb_read_frames"].get<std::string>()), 10);
  const double duration = std::stod(info["format"]["duration"].get<std::string>());
  // As long as the recording ran.
  EXPECT_GE(duration, inner - 0.3);
  EXPECT_LE(duration, outer + 0.2);

  // The recording was collected: stopping again answers the plain state.
  expect_state(act("record_stop"));
}

TEST_F(BrowserAct, AHandRecordedSignInRunsAgainAsATest) {
  open("/login");
  // Only the button is tapped; its script moves the cursor to the name field. The steps must
  // therefore replay through that click, as no click on the field is recorded.
  act(Value{{"action", "tap"}, {"x", 0.25}, {"y", 0.25}});
  // Four separate requests, which must end up as one step with the value "anna".
  for (const char* letter : {"a", "n", "n", "a"}) act(Value{{"action", "text"}, {"text", letter}});
  act(Value{{"action", "key"}, {"key", "Tab"}});
  act(Value{{"action", "type"}, {"text", "berlin"}});
  act(Value{{"action", "key"}, {"key", "Tab"}});
  act(Value{{"action", "text"}, {"text", "hunter2"}});
  // Enter in the password field submits the form, so no click on the Go button appears in the
  // recording.
  act(Value{{"action", "key"}, {"key", "Enter"}});
  Value s;
  s = state_titled("Welcome anna from berlin");
  ASSERT_EQ(s["title"], "Welcome anna from berlin");
  ASSERT_EQ(welcomes().size(), 1U);
  // The site received the real password, so the placeholder is used only in what is recorded, not
  // in what is typed.
  EXPECT_EQ(welcomes()[0].pw, "hunter2");

  // The password field's value is replaced by ${PASSWORD} when the step is recorded, while the
  // name and city keep their text.
  const std::vector<Value> want = steps_of({{"open", url("/login"), ""},
                                            {"click", "id=start", ""},
                                            {"type", "id=name", "anna"},
                                            {"sendKeys", "id=name", "${KEY_TAB}"},
                                            {"type", "id=city", "berlin"},
                                            {"sendKeys", "id=city", "${KEY_TAB}"},
                                            {"type", "id=pw", "${PASSWORD}"},
                                            {"sendKeys", "id=pw", "${KEY_ENTER}"}});
  EXPECT_EQ(s["steps"], Value(want));
  // The password is nowhere: not in the state, the recording file or the saved test.
  EXPECT_EQ(s.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(tr_test::read_file(home_.path() / "browser-recording.side").find("hunter2"), std::string::npos);

  s = act(Value{{"action", "save"}, {"name", "Checkout: sign in"}});
  const fs::path saved = s["saved"].get<std::string>();
  EXPECT_TRUE(saved.filename().string().starts_with("checkout-sign-in-")) << saved;
  const std::string text = tr_test::read_file(saved);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // The hand-driven browser is closed before the saved test starts its own.
  EXPECT_EQ(act("close"), (Value{{"open", false}}));

  tr_test::RunOptions o;
  // The run uses the test's own home and memory directories, so it does not touch those of the
  // user.
  o.env["TALLOWREACH_HOME"] = home_.path().string();
  o.env["TR_MEMORY_HOME"] = (home_.path() / "memory").string();
  o.env["ANTHROPIC_API_KEY"] = std::nullopt;
  o.cwd = home_.path();
  o.timeout_secs = 240;
  // Runs the program itself on the saved file, so recording, saving, loading and replaying are
  // tested as one chain.
  const auto run = tr_test::run_tr({"test", "--side", saved.string(), "--no-reflect", "--no-visual"}, o);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("PASS"), std::string::npos) << run.out;
  // The run went through the whole form; the recorded placeholder stood in for the password.
  ASSERT_EQ(welcomes().size(), 2U);
  EXPECT_EQ(welcomes()[1].name, "anna");
  EXPECT_EQ(welcomes()[1].city, "berlin");
  // No value was given for the placeholder, so it was typed as it stands. This also proves that
  // the saved file does not contain the real password in some other form that the replay could
  // use.
  EXPECT_EQ(welcomes()[1].pw, "${PASSWORD}");
}

}  // namespace
