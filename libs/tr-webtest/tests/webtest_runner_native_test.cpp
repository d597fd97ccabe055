// The runner on a native phone app through a fake Appium server speaking the W3C endpoints: the web-only refusals,
// accessibility ids, swipes, the keyboard and switches.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runner_fixture.hpp"
#include "tr_browser/side.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"
#include "tr_webtest/runner.hpp"
#include "webtest_fixture.hpp"

namespace {

namespace wd = tr_browser::webdriver;
namespace runner = tr_webtest::runner;
namespace side = tr_browser::side;
using std::chrono::milliseconds;
using tr_core::json::Value;
using webtest_fixture::step_failure;

// One request as the server got it; body is a null Value when the request carried none.
struct PhoneRequest {
  std::string method;
  std::string path;
  Value body;
};

// An Appium server with one app screen: a "Card" element, a "Wifi" cell holding a switch, and a keyboard that only
// hides through a named key.
class PhoneAppium {
 public:
  // The handler runs on the server's side and uses mu_ and seen_, so server_ is declared after
  // them: it is built last and destroyed first.
  PhoneAppium()
      : server_([this](httplib::Server& s) {
          // One handler takes every path of the three methods, so a request to an endpoint that
          // the phone doesn't have is recorded too and can be found by a test.
          auto each = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
          s.Get(".*", each);
          s.Post(".*", each);
          s.Delete(".*", each);
        }) {}
  std::string url() const { return server_.url(); }
  // Hands out a copy made under the lock, because the server may add a request while the test is
  // still looking at the list.
  std::vector<PhoneRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // Whether the hideKeyboard call with a list of keys works. The plain call without keys is
  // refused in either case.
  bool keys_hide = true;

 private:
  static void reply(httplib::Response& res, const Value& value) {
    res.set_content(tr_core::json::write(Value{{"value", value}}), "application/json");
  }
  static void refuse(httplib::Response& res, int status, const std::string& error, const std::string& message) {
    res.status = status;
    res.set_content(tr_core::json::write(Value{{"value", {{"error", error}, {"message", message}}}}),
                    "application/json");
  }
  // Records the request first and answers it second, so refused requests show up in seen() as
  // well. The order of the tests below matters: exact paths come before the endings that would
  // also match them.
  void answer(const httplib::Request& req, httplib::Response& res) {
    Value body = req.body.empty() ? Value() : tr_core::json::parse(req.body);
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, body});
    }
    const std::string& p = req.path;
    auto element = [](const std::string& id) { return Value{{std::string(wd::kElementKey), id}}; };
    if (p == "/session") return reply(res, {{"sessionId", "s1"}, {"capabilities", {{"platformName", "iOS"}}}});
    if (p == "/session/s1/element") {
      // The lookup goes by the value alone and ignores the strategy in "using", so a test that
      // cares about the strategy has to compare the recorded body.
      const std::string value = body.value("value", "");
      if (value == "Card" || value == "main") return reply(res, element("card"));
      if (value == "Wifi") return reply(res, element("cell"));
      return refuse(res, 404, "no such element", "An element could not be located");
    }
    if (p == "/session/s1/element/cell/element") {
      if (body.value("value", "") == "**/XCUIElementTypeSwitch") return reply(res, element("switch"));
      return refuse(res, 404, "no such element", "none inside");
    }
    // Has to stand before the general "/attribute/value" line, which would answer null and hide
    // that the switch is off.
    if (p == "/session/s1/element/switch/attribute/value") return reply(res, "0");
    if (p.ends_with("/attribute/checked") || p.ends_with("/attribute/value")) return reply(res, nullptr);
    if (p.ends_with("/selected")) return reply(res, false);
    if (p.ends_with("/click") || p == "/session/s1/actions") return reply(res, nullptr);
    if (p == "/session/s1/window/rect") return reply(res, {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 800}});
    if (p == "/session/s1/execute/sync") {
      const std::string script = body.value("script", "");
      // Only a call whose first argument has "keys" can succeed; without them the next line
      // refuses it.
      if (script == "mobile: hideKeyboard" && body["args"][0].contains("keys") && keys_hide) return reply(res, nullptr);
      if (script == "mobile: hideKeyboard") return refuse(res, 500, "unknown error", "the keyboard stays");
      if (script == "mobile: scroll") return reply(res, true);
      return refuse(res, 500, "unknown error", "not a mobile command");
    }
    refuse(res, 404, "unknown command", "not here: " + p);
  }

  // Mutable because seen() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<PhoneRequest> seen_;
  webtest_fixture::LoopServer server_;
};

// Gives each request as method and path, such as "POST /session/s1/actions", in the order of
// arrival.
std::vector<std::string> native_paths(const PhoneAppium& app) {
  std::vector<std::string> out;
  for (const auto& r : app.seen()) out.push_back(r.method + " " + r.path);
  return out;
}

// The session is attached to the app's address, so app has to be declared before it. Attaching
// sends no request: the first test builds this rig and then finds the record empty without
// clearing it.
struct NativeRig {
  PhoneAppium app;
  tr_test::TempDir dir;
  std::shared_ptr<const wd::Session> session =
      std::make_shared<const wd::Session>(wd::Session::attach(app.url(), "s1"));

  // The base address is empty because a native run opens no page, and 200 ms is the time limit for
  // steps that wait.
  runner::Runner make() {
    runner::Runner r(session, "", milliseconds(200), dir / "shots");
    r.set_native(true);
    return r;
  }
};

TEST(RunnerNative, WebOnlyCommandsAreRefusedBeforeAnyRequest) {
  NativeRig rig;
  runner::Runner r = rig.make();
  for (std::string_view name : runner::kWebOnly) {
    // The target names a variable that was never stored, and the expected message is still the
    // refusal of the command.
    EXPECT_EQ(step_failure(r, std::string(name), "${x}", ""),
              std::string(name) + " needs a web page and doesn't work in a native app");
  }
  EXPECT_EQ(step_failure(r, "executeScript", " return 1", ""),
            "executeScript needs a web page; in a native app only Appium's `mobile: ...` commands run");
  // A blank open passes as a step that does nothing, so the record is still empty afterwards.
  EXPECT_EQ(step_failure(r, "open", "  ", ""), "passed");
  // The message after << is evaluated only when the check fails, that is when there is a first
  // request for front() to return.
  EXPECT_TRUE(rig.app.seen().empty()) << native_paths(rig.app).front();
  // Blanks in front are dropped, the text up to the brace is the script's name, and the JSON
  // object becomes the one entry of args. The server's answer, true, lands in the variable
  // "scrolled".
  EXPECT_EQ(step_failure(r, "executeScript", R"( mobile: scroll {"direction": "down"})", "scrolled"), "passed");
  ASSERT_EQ(rig.app.seen().size(), 1U);
  EXPECT_EQ(rig.app.seen()[0].body, (Value{{"script", "mobile: scroll"}, {"args", {{{"direction", "down"}}}}}));
  EXPECT_EQ(r.vars().at("scrolled"), true);
}

TEST(RunnerNative, BareLocatorsAreAccessibilityIds) {
  NativeRig rig;
  runner::Runner r = rig.make();
  EXPECT_EQ(step_failure(r, "tap", "Card", ""), "passed");
  EXPECT_EQ(step_failure(r, "click", "id=main", ""), "passed");
  EXPECT_EQ(step_failure(r, "click", "Missing", ""),
            "element \"Missing\" not found: no such element: An element could not be located");
  std::vector<Value> finds;
  for (const auto& q : rig.app.seen())
    if (q.path == "/session/s1/element") finds.push_back(q.body);
  // At least three and not exactly three, since a missing element may be looked up again until the
  // time limit.
  ASSERT_GE(finds.size(), 3U);
  EXPECT_EQ(finds[0], (Value{{"using", "accessibility id"}, {"value", "Card"}}));
  EXPECT_EQ(finds[1], (Value{{"using", "id"}, {"value", "main"}}));
  EXPECT_EQ(finds[2], (Value{{"using", "accessibility id"}, {"value", "Missing"}}));
  const std::vector<std::string> paths = native_paths(rig.app);
  // One click comes from tap and one from click, as both names reach the same element through the
  // same endpoint.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "POST /session/s1/element/card/click"), 2);
}

TEST(RunnerNative, SwipesDragOneFingerAcrossTheScreenOrAnElement) {
  NativeRig rig;
  runner::Runner r = rig.make();
  // The screen is 400 by 800, and a drag on it is centred: swipeUp covers 400, half the height,
  // from y 600 to 200, and scrollUp at 25% moves 200, from 300 to 500. On an element the drag
  // starts at its origin, with 150 when no distance is given. A percentage still refers to the
  // screen there: 10% of 800 is 80.
  struct Case {
    const char* command;
    const char* target;
    const char* value;
    Value actions;
  } cases[] = {
      {"swipeUp", "", "", wd::drag_actions("viewport", 200, 600, 0, -400)},
      {"scrollUp", " ", "25%", wd::drag_actions("viewport", 200, 300, 0, 200)},
      {"swipeLeft", "", "50%", wd::drag_actions("viewport", 300, 400, -200, 0)},
      {"swipeRight", "Card", "", wd::drag_actions(wd::Session::element_arg("card"), 0, 0, 150, 0)},
      {"scrollDown", "Card", "10%", wd::drag_actions(wd::Session::element_arg("card"), 0, 0, 0, -80)},
  };
  for (const auto& c : cases) {
    // The runner and the server are shared by all cases, so the record is emptied to leave just
    // this case's requests.
    rig.app.forget();
    EXPECT_EQ(step_failure(r, c.command, c.target, c.value), "passed") << c.command;
    std::vector<Value> posted;
    bool released = false;
    for (const auto& q : rig.app.seen()) {
      if (q.method == "POST" && q.path == "/session/s1/actions") posted.push_back(q.body);
      // The finger has to be let go after the drag; without the DELETE the session would keep the
      // pointer's state for the next step.
      if (q.method == "DELETE" && q.path == "/session/s1/actions") released = true;
    }
    ASSERT_EQ(posted.size(), 1U) << c.command;
    EXPECT_EQ(posted[0], c.actions) << c.command << " " << c.value;
    EXPECT_TRUE(released) << c.command;
  }
}

TEST(RunnerNative, TheKeyboardHidesThroughANamedKeyWhenThePlainCallFails) {
  NativeRig rig;
  runner::Runner r = rig.make();
  EXPECT_EQ(step_failure(r, "hideKeyboard", "", ""), "passed");
  std::vector<Value> scripts;
  for (const auto& q : rig.app.seen()) scripts.push_back(q.body);
  // Two requests in all: the plain call, which the server refuses, and then the one with named
  // keys.
  ASSERT_EQ(scripts.size(), 2U);
  EXPECT_EQ(scripts[0], (Value{{"script", "mobile: hideKeyboard"}, {"args", {Value::object()}}}));
  EXPECT_EQ(scripts[1], (Value{{"script", "mobile: hideKeyboard"},
                               {"args", {{{"keys", {"Done", "Search", "Return", "return", "Go", "Next"}}}}}}));
  rig.app.keys_hide = false;
  // With both calls refused the step fails with the server's own error code and message.
  EXPECT_EQ(step_failure(r, "hideKeyboard", "", ""), "unknown error: the keyboard stays");
}

TEST(RunnerNative, AnIosCellIsCheckedThroughTheSwitchInsideIt) {
  PhoneAppium app;
  tr_test::TempDir dir;
  // Created and not attached as in NativeRig, because the server's reply to the creation carries
  // the platform name. The search for a switch inside a cell depends on ios().
  auto session = std::make_shared<const wd::Session>(wd::Session::create(app.url(), Value{{"platformName", "iOS"}}));
  ASSERT_TRUE(session->ios());
  runner::Runner r(session, "", milliseconds(200), dir / "shots");
  r.set_native(true);
  app.forget();
  // The cell has neither a "checked" nor a "value" attribute, so the runner looks for a switch
  // inside it, reads its value "0" as off and clicks the switch. The cell must not be clicked, and
  // /selected is not asked because the value already gave the state.
  EXPECT_EQ(step_failure(r, "check", "Wifi", ""), "passed");
  const std::vector<std::string> paths = native_paths(app);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "POST /session/s1/element/switch/click"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "POST /session/s1/element/cell/click"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "GET /session/s1/element/switch/selected"), paths.end());
  // A native run reads no page address, title or browser log.
  app.forget();
  runner::RunOutcome out = std::move(r).run({"t", "native", {tr_browser::side::SideCommand::make("tap", "Card", "")}});
  EXPECT_TRUE(out.passed);
  EXPECT_TRUE(out.final_url.empty() && out.title.empty());
  for (const std::string& p : native_paths(app)) {
    EXPECT_EQ(p.find("/url"), std::string::npos) << p;
    EXPECT_EQ(p.find("/se/log"), std::string::npos) << p;
  }
}

}  // namespace
