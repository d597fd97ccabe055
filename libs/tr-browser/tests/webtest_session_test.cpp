// The session record: reading WebDriver answers, the new-session request, the error display and the retry test,
// and an external session's end.
#include <gtest/gtest.h>

#include <mutex>

#include "tr_browser/cdp.hpp"
#include "tr_browser/webdriver.hpp"
#include "webtest_fixture.hpp"

namespace {

namespace wd = tr_browser::webdriver;
namespace cdp = tr_browser::cdp;
using tr_core::json::Value;
using webtest_fixture::LoopServer;

// A WebDriver server that answers every command with a fixed status and body.
struct Canned {
  // Guards the three fields below: the handlers run on the server's threads while the test changes
  // the answer or reads the paths.
  std::mutex mu;
  int status = 200;
  std::string body;
  // Each request as method and path, such as "POST /session", in order of arrival.
  std::vector<std::string> paths;
  // Declared last, so the fields its handlers use exist before it starts and outlive it on
  // destruction.
  LoopServer server{[this](httplib::Server& s) {
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      paths.push_back(req.method + " " + req.path);
      res.status = status;
      res.set_content(body, "application/json");
    };
    s.Get(".*", answer);
    s.Post(".*", answer);
    s.Delete(".*", answer);
  }};
  // Status and body change under one lock, so no answer mixes an old status with a new body.
  void set(int st, std::string b) {
    std::lock_guard lock(mu);
    status = st;
    body = std::move(b);
  }
};

// Turns the outcome of a call into one string, so a table can compare the error code, full detail,
// short message and transience at once. The `WdError` handler stands first because the general one
// would otherwise take it. A call that does not throw gives "ok".
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const wd::WdError& e) {
    return "wd[" + e.error() + "|" + e.detail() + "] " + e.what() + (wd::is_transient(e) ? " transient" : "");
  } catch (const std::exception& e) {
    return std::string(e.what()) + (wd::is_transient(e) ? " transient" : "");
  }
  return "ok";
}

TEST(SessionAnswers, EachKindOfAnswerIsReadAsWebDriverMeansIt) {
  Canned c;
  // The extra slashes must be dropped: the last check of this test wants each path to begin with
  // `/session/abc/`.
  const wd::Session s = wd::Session::attach(c.server.url() + "///", "abc");
  // An error object counts even under HTTP 200. If its code is not a string, or the body is not
  // JSON, the message falls back to the HTTP status.
  struct Case {
    int status;
    const char* body;
    // The detail keeps the server's text whole, while the short message takes its first line and
    // drops control characters. A code the text already starts with is not repeated: "invalid
    // argument: File not found" stays as it is, but "invalid arguments: a, b" gets the prefix,
    // since the "s" breaks the match.
    const char* outcome;
  } cases[] = {
      {404, R"({"value":{"error":"no such element","message":"line one\r\nline two\nline three"}})",
       "wd[no such element|line one\r\nline two\nline three] no such element: line one transient"},
      {200, R"({"value":{"error":"invalid argument","message":"x"}})", "wd[invalid argument|x] invalid argument: x"},
      {400, R"({"value":{"error":"invalid argument","message":"invalid argument: File not found : /x\n  (Session"}})",
       "wd[invalid argument|invalid argument: File not found : /x\n  (Session] invalid argument: File not found : /x"},
      {400, R"({"value":{"error":"invalid argument","message":"invalid arguments: a, b"}})",
       "wd[invalid argument|invalid arguments: a, b] invalid argument: invalid arguments: a, b"},
      {404, R"({"value":{"error":"no such element","message":"no such element: Unable to locate element"}})",
       "wd[no such element|no such element: Unable to locate element] no such element: Unable to locate element "
       "transient"},
      {500, R"({"value":{"error":"no such element","message":7}})", "wd[no such element|] no such element:  transient"},
      {500, R"({"value":{"error":5,"message":"m"}})", "WebDriver returned HTTP 500 Internal Server Error"},
      {502, "<html><body>Bad gateway</body></html>", "WebDriver returned HTTP 502 Bad Gateway"},
      {200, R"({"value":{"error":"unknown error","message":"a\u001b[31mred\u0007"}})",
       "wd[unknown error|a\u001b[31mred\u0007] unknown error: a[31mred"},
  };
  for (const auto& k : cases) {
    c.set(k.status, k.body);
    EXPECT_EQ(failure([&] { s.request(wd::Method::get, "/url"); }), k.outcome) << k.body;
  }
  // An empty body with a success status reads as a null value, not as an error.
  c.set(200, "");
  EXPECT_EQ(s.request(wd::Method::get, "/url"), Value());
  c.set(200, R"({"value":"http://x/"})");
  EXPECT_EQ(s.current_url(), "http://x/");
  // The same wrongly typed value is treated in two ways: the URL becomes an empty string, the
  // screenshot throws.
  c.set(200, R"({"value":3})");
  EXPECT_EQ(s.current_url(), "");
  EXPECT_EQ(failure([&] { s.screenshot(); }), "screenshot was not a string");
  // Null means "nothing there" for a list of elements and for an attribute, so neither call
  // throws.
  c.set(200, R"({"value":null})");
  EXPECT_TRUE(s.find_all("css selector", "a").empty());
  EXPECT_EQ(s.attribute("e", "x"), std::nullopt);
  // Only the standard element key is accepted; the older `ELEMENT` key does not count as an
  // element.
  c.set(200, R"({"value":{"ELEMENT":"old"}})");
  EXPECT_EQ(failure([&] { s.find("css selector", "a"); }), "WebDriver returned no element");
  // One unusable entry fails the whole list; the good first element is not returned alone.
  c.set(200, R"({"value":[{"element-6066-11e4-a52e-4f735466cecf":"a"},{"ELEMENT":"b"}]})");
  EXPECT_EQ(failure([&] { s.find_all("css selector", "a"); }), "WebDriver returned no element");
  c.set(200, R"({"value":"not base64!"})");
  EXPECT_EQ(failure([&] { s.screenshot(); }), "decoding screenshot");
  std::lock_guard lock(c.mu);
  // The leading space ties the match to the start of the path, right after the method.
  for (const auto& p : c.paths) EXPECT_TRUE(p.find(" /session/abc/") != std::string::npos) << p;
}

TEST(SessionCreate, TheNewSessionRequestAndItsFailures) {
  Canned c;
  c.set(200, R"({"value":{"sessionId":"s1","capabilities":{"platformName":"mac"}}})");
  // The request asks for "IOS" while the server answers "mac". The session still counts as iOS, so
  // the flag follows the requested capabilities, whatever their case.
  const wd::Session s = wd::Session::create(c.server.url() + "///", Value{{"platformName", "IOS"}});
  EXPECT_EQ(s.session_url(), c.server.url() + "/session/s1");
  EXPECT_EQ(s.base_url(), c.server.url());
  EXPECT_TRUE(s.ios());
  {
    std::lock_guard lock(c.mu);
    // Creating a session costs exactly one request, and the trailing slashes of the base do not
    // reach its path.
    EXPECT_EQ(c.paths, (std::vector<std::string>{"POST /session"}));
  }
  // The platform name must match as a whole apart from case: a trailing blank, a longer word, a
  // number or a vendor-prefixed key does not count.
  struct Ios {
    Value caps;
    bool ios;
  } flags[] = {{Value{{"platformName", "iOS"}}, true},
               {Value{{"platformName", "ios "}}, false},
               {Value{{"platformName", "iosx"}}, false},
               {Value{{"platformName", 1}}, false},
               {Value{{"appium:platformName", "ios"}}, false}};
  for (const auto& f : flags) EXPECT_EQ(wd::names_ios(f.caps), f.ios) << tr_core::json::write(f.caps);

  // Success without a session id is a failure too, since no later command could be addressed.
  c.set(200, R"({"value":{"capabilities":{}}})");
  EXPECT_EQ(failure([&] { wd::Session::create(c.server.url(), Value::object()); }), "WebDriver returned no sessionId");
  c.set(500, R"({"value":{"error":"session not created","message":"Chrome instance exited\nmore"}})");
  EXPECT_EQ(failure([&] { wd::Session::create(c.server.url(), Value::object()); }),
            "wd[session not created|Chrome instance exited\nmore] session not created: Chrome instance exited");
  // The temporary server is destroyed at the end of this statement, so its port is known but
  // nothing listens there any longer.
  const std::string closed = "http://127.0.0.1:" + std::to_string(LoopServer([](httplib::Server&) {}).port());
  try {
    wd::Session::create(closed + "/", Value::object());
    FAIL() << "created a session on a closed port";
  } catch (const tr_core::Error& e) {
    // The address is shown without the trailing slash that was passed in; the underlying reason
    // goes into the causes.
    EXPECT_EQ(e.message(), "cannot reach WebDriver at " + closed);
    EXPECT_FALSE(e.causes().empty());
  }
  // Attaching sends nothing, so a dead address is noticed only at the first command.
  const wd::Session gone = wd::Session::attach(closed, "x");
  EXPECT_EQ(std::string(failure([&] { gone.title(); })), "WebDriver request failed");
}

TEST(SessionTransient, ContextAroundAWdErrorKeepsItTransient) {
  const wd::WdError stale("stale element reference", "gone");
  EXPECT_TRUE(wd::is_transient(stale));
  // Added context must keep the error's type, or a retry would stop working once a caller
  // describes the step.
  EXPECT_TRUE(wd::is_transient(stale.context("clicking").context("step 3")));
  EXPECT_FALSE(wd::is_transient(wd::WdError("invalid selector", "bad")));
  // The type and its code decide, not the wording: the same words in a plain error, among its
  // causes or in a standard exception are not transient.
  EXPECT_FALSE(wd::is_transient(tr_core::Error("no such element")));
  EXPECT_FALSE(wd::is_transient(tr_core::Error("x", {"no such element"})));
  EXPECT_FALSE(wd::is_transient(std::runtime_error("element not interactable: x")));
  for (const char* code :
       {"no such element", "stale element reference", "element not interactable", "element click intercepted"}) {
    EXPECT_TRUE(wd::is_transient(wd::WdError(code, "")));
  }
  // An empty message still leaves the colon and the blank after the code.
  EXPECT_EQ(std::string(wd::WdError("javascript error", "").what()), "javascript error: ");
}

TEST(SessionActions, ADragIsEightStepsThatAddUpExactly) {
  struct Case {
    std::int64_t d;
    // Each step is the difference between running totals d * i / 8 cut towards zero. For 100 the
    // totals are 12, 25, 37, 50 and so on, giving 12, 13, 12, 13. Rounding each step by itself
    // would lose the remainder: eight times 12 is only 96.
    std::vector<std::int64_t> steps;
  } cases[] = {
      {100, {12, 13, 12, 13, 12, 13, 12, 13}},
      {-50, {-6, -6, -6, -7, -6, -6, -6, -7}},
      {5, {0, 1, 0, 1, 1, 0, 1, 1}},
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The vertical distance is the negated one. Cutting towards zero is symmetric, so its steps
    // are the same numbers with the opposite sign.
    const Value body = wd::drag_actions(Value("viewport"), 3, 4, c.d, -c.d);
    const Value& source = body["actions"][0];
    EXPECT_EQ(source["id"], "finger");
    EXPECT_EQ(source["parameters"], (Value{{"pointerType", "touch"}}));
    const Value& a = source["actions"];
    // One move to the start, one press, eight moves and one release.
    ASSERT_EQ(a.size(), 11u);
    EXPECT_EQ(a[0], (Value{{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", 3}, {"y", 4}}));
    EXPECT_EQ(a[1], (Value{{"type", "pointerDown"}, {"button", 0}}));
    EXPECT_EQ(a[10], (Value{{"type", "pointerUp"}, {"button", 0}}));
    // The moves are relative to the pointer's last position, so they have to add up to exactly
    // `d`; an offset of 2 skips the start move and the press.
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(
          a[i + 2],
          (Value{
              {"type", "pointerMove"}, {"duration", 30}, {"origin", "pointer"}, {"x", c.steps[i]}, {"y", -c.steps[i]}}))
          << c.d << " step " << i;
    }
  }
}

TEST(SessionExternal, ProgressQuitAndEndGoToTheLink) {
  Canned c;
  // The link is built on a session of the canned server, so a request that got through would show
  // up in `c.paths`.
  auto link = std::make_shared<webtest_fixture::StandInLink>(wd::Session::attach(c.server.url(), "chrome"));
  const wd::Session s = wd::Session::external(link);
  EXPECT_EQ(s.base_url(), "chrome-extension");
  EXPECT_EQ(s.session_id(), "external");
  EXPECT_EQ(s.session_url(), "");
  // Only the three run events are passed on. "log", the capitalised "Step" and the event without a
  // type are dropped silently.
  for (const char* type : {"step", "run_start", "run_end", "log", "Step"}) s.progress(Value{{"type", type}, {"n", 1}});
  s.progress(Value{{"n", 1}});
  EXPECT_EQ(link->events(),
            (std::vector<Value>{
                {{"type", "step"}, {"n", 1}}, {{"type", "run_start"}, {"n", 1}}, {{"type", "run_end"}, {"n", 1}}}));
  // On an attached session progress goes nowhere; the empty path list at the end shows that it
  // sends no request.
  wd::Session::attach(c.server.url(), "x").progress(Value{{"type", "step"}});
  // An external session has no WebDriver address, so a raw request fails with the general message.
  EXPECT_EQ(failure([&] { s.request(wd::Method::get, "/url"); }), "WebDriver request failed");
  EXPECT_EQ(s.ended(), std::nullopt);
  link->end("tab closed (the test tab was closed)");
  EXPECT_EQ(s.ended(), "tab closed (the test tab was closed)");
  // Quitting after the link has ended must not throw, so clean-up code can call it either way.
  EXPECT_NO_THROW(s.quit());
  try {
    // With the link already ended, the wait throws `Detached` with the reason given to `end()`.
    cdp::wait_for_load(*link, std::chrono::seconds(60));
    FAIL() << "waited on an ended link";
  } catch (const tr_browser::tab_link::Detached& e) {
    EXPECT_EQ(e.reason(), "tab closed (the test tab was closed)");
  }
  std::lock_guard lock(c.mu);
  EXPECT_TRUE(c.paths.empty());
}

TEST(CdpText, KeyRunsContextsAndNames) {
  using Runs = std::vector<cdp::KeyRun>;
  // The literals are split after the escape because "c" and "d" are hex digits and would be read
  // as part of it. The bytes ee 80 87 are U+E007 in UTF-8.
  struct Case {
    const char* text;
    Runs runs;
  } cases[] = {
      {"", {}},
      {"ab\xee\x80\x87"
       "cd",
       {{false, "ab", 0}, {true, "", 0xE007}, {false, "cd", 0}}},
      {"ab\xee\x80\x88"
       "cd",
       {{true, "", 0xE008}, {false, "abcd", 0}}},
      {"\xee\x80\x83\xee\x80\x97", {{true, "", 0xE003}, {true, "", 0xE017}}},
      {"h\xc3\xa9\xe2\x82\xac", {{false, "h\xc3\xa9\xe2\x82\xac", 0}}},
  };
  // U+E007 splits the text around it, but U+E008 is put out at once while the text goes on
  // collecting, so "ab" and "cd" come after it as one run. Ordinary characters beyond ASCII stay
  // inside the text.
  for (const auto& c : cases) EXPECT_EQ(cdp::key_runs(c.text), c.runs) << c.text;
  // The phrase may stand anywhere in the message, but its case has to match.
  EXPECT_TRUE(cdp::context_gone("x: Execution context was destroyed."));
  EXPECT_TRUE(cdp::context_gone("Cannot find default execution context"));
  EXPECT_FALSE(cdp::context_gone("execution context was destroyed"));
  EXPECT_EQ(cdp::arrow_key_code("ArrowLeft"), 37);
  EXPECT_EQ(cdp::arrow_key_code("ArrowUp"), 38);
  EXPECT_EQ(cdp::arrow_key_code("ArrowRight"), 39);
  // A name that is none of the three arrows above gets 40, the code of the down arrow, so callers
  // have to pass arrow names only.
  EXPECT_EQ(cdp::arrow_key_code("Home"), 40);
}

}  // namespace
