// Both routes of the browser session on a real headless Chromium through chromedriver: the WebDriver route behind
// a recording proxy, the link route over the stand-in link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "tr_browser/cdp.hpp"
#include "tr_browser/driver.hpp"
#include "tr_browser/webdriver.hpp"
#include "webtest_fixture.hpp"

namespace {

namespace wd = tr_browser::webdriver;
namespace drv = tr_browser::driver;
namespace cdp = tr_browser::cdp;
using tr_core::json::Value;
using webtest_fixture::LoopServer;
using webtest_fixture::RecordingProxy;
using webtest_fixture::StandInLink;

// The handlers append to #log with a semicolon after each event, so one read of that element gives
// the events in order: a pointer move followed by a press and release leaves "over;click;". The
// extra blanks in the heading and the link text are deliberate, as the cases expect them
// collapsed, and the form's handler returns false so that a submit logs without leaving the page.
constexpr const char* kFixturePage = R"HTML(<!doctype html>
<html><head><title>Fixture</title></head><body style="margin:0">
<h1 id="head">Hello   <span>world</span></h1>
<p id="hidden" style="display:none">secret</p>
<a id="link" href="#next">Next    page</a>
<input id="name" type="text">
<input id="off" type="text" disabled>
<input id="box" type="checkbox" checked>
<select id="sel"><option value="a">A</option><option id="optb" value="b">B</option></select>
<button id="btn" style="width:200px;height:60px"
  onclick="log('click')" ondblclick="log('dbl')" onmouseover="log('over')">Go</button>
<div id="log"></div>
<ul id="list"><li class="i">one</li><li class="i">two</li></ul>
<form id="form" onsubmit="log('submit:' + document.getElementById('field').value); return false;">
<input id="field"></form>
<input id="upload" type="file" multiple>
<script>function log(s) { document.getElementById('log').textContent += s + ';'; }</script>
</body></html>)HTML";

// Here #cover comes after #under at the same corner, so it paints on top, and its 200x60 box hides
// the whole 100x50 button, centre included. The disabled state of #dopt comes from its select, not
// from the option itself. The line break inside the link text is there for the locator checks.
constexpr const char* kCasesPage = R"HTML(<!doctype html>
<html><head><title>Cases</title></head><body style="margin:0">
<a id="spaced" href="#">Two
   words  here</a>
<select id="dsel" disabled><option id="dopt">A</option></select>
<select id="sel"><option>A</option><option id="opt">B</option></select>
<div style="position:relative;height:80px">
<button id="under" style="position:absolute;top:0;left:0;width:100px;height:50px">under</button>
<div id="cover" class="veil thick" style="position:absolute;top:0;left:0;width:200px;height:60px;background:#ccc"></div>
</div>
</body></html>)HTML";

// A link whose every DevTools command fails as a page in the middle of a navigation does.
class NavigatingLink : public tr_browser::tab_link::ExtLink {
 public:
  Value call(std::string_view, const Value&, std::optional<std::chrono::milliseconds>) override {
    // Counted before the throw, so failed attempts show up in the total that the load test
    // compares.
    ++calls;
    throw tr_core::Error("Cannot find context with specified id");
  }
  // The link never reports an end, so the only trouble a caller sees is the error thrown by
  // call().
  std::optional<std::string> ended() const override { return std::nullopt; }
  void detach() override {}
  void progress(const Value&) override {}
  int calls = 0;
};

tr_core::config::TestConfig chrome_test() { return tr_core::config::TestConfig{}; }

// One chromedriver with two Chromes: one driven over WebDriver through the proxy, one over the stand-in link.
struct Rig {
  // Members are built in declaration order, and the later ones lean on the earlier: driver
  // resolves its place from home, proxy needs the driver's port, web needs the proxy's url, link
  // opens its own session straight at the driver, and ext wraps link. Reordering the declarations
  // would read a member before it is built.
  std::filesystem::path home;
  LoopServer pages;
  drv::Driver driver;
  RecordingProxy proxy;
  wd::Session web;
  std::shared_ptr<StandInLink> link;
  wd::Session ext;

  static int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

  explicit Rig(std::filesystem::path dir)
      : home(std::move(dir)),
        pages([](httplib::Server& s) {
          s.Get("/page",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(kFixturePage, "text/html"); });
          s.Get("/cases",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(kCasesPage, "text/html"); });
          s.Get("/other", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<title>Other</title><p id=p>other</p>", "text/html");
          });
        }),
        driver(drv::Driver::start(chrome_test(), drv::Place::resolve(home, tr_core::Environment::from_process()))),
        proxy("127.0.0.1", port_of(driver.url())),
        web(wd::Session::create(proxy.url() + "///", drv::capabilities(chrome_test(), driver.browser(), false, false))),
        link(std::make_shared<StandInLink>(
            wd::Session::create(driver.url(), drv::capabilities(chrome_test(), driver.browser(), false, false)))),
        ext(wd::Session::external(link)) {}

  // The sessions are quit while the driver that serves them still runs, then the driver is
  // released, and the directory it was given goes last. Each quit has its own try block, so a
  // failure of the first neither skips the second nor escapes the destructor.
  ~Rig() {
    try {
      web.quit();
    } catch (const std::exception&) {
    }
    try {
      link->chrome().quit();
    } catch (const std::exception&) {
    }
    driver.release();
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // inside a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

class BothRoutes : public ::testing::Test {
 protected:
  // The tests of this suite share one Rig, so window sizes, open pages and recorded traffic carry
  // over between them. A test must therefore open its page, clear the proxy or the link before it
  // counts anything, and put back the window state it changes.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    auto dir = std::filesystem::temp_directory_path() / ("tr-routes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    rig_ = std::make_unique<Rig>(dir);
  }
  // Resetting here runs the Rig destructor while the suite is being torn down, rather than during
  // static destruction at exit.
  static void TearDownTestSuite() { rig_.reset(); }
  // A fatal failure in SetUp keeps the test body from running, so a null rig_ is reported here and
  // not dereferenced there.
  void SetUp() override { ASSERT_TRUE(rig_); }
  static std::string page() { return rig_->pages.url() + "/page"; }
  static inline std::unique_ptr<Rig> rig_;
};

// What an operation gave: its value as text, or the W3C code of its failure.
using Op = std::function<std::string(const wd::Session&)>;

// Turns success and failure into one comparable string: a title comes back as "Fixture", a missing
// element as "error no such element". The handlers are tried in order, so the WdError one stands
// before the general one.
std::string outcome(const Op& op, const wd::Session& s) {
  try {
    return op(s);
  } catch (const wd::WdError& e) {
    return "error " + e.error();
  } catch (const std::exception& e) {
    // The different prefix keeps an ordinary exception from matching a row that expects a W3C
    // code.
    return std::string("failure ") + e.what();
  }
}

std::string log_of(const wd::Session& s) { return s.text(s.find("css selector", "#log")); }

// A PNG starts with an 8-byte signature, then the header chunk's 4-byte length and 4-byte type, so
// the width sits in bytes 16 to 19, high byte first. Bytes 00 00 05 00 give 5 << 8 = 1280.
// Anything shorter than 24 bytes or with another signature yields text that can't equal a number.
std::string png_width(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return "not a PNG";
  // Read as unsigned, because a plain char of 0x80 or more may be negative and would spoil the
  // shifted sum.
  const auto* b = reinterpret_cast<const unsigned char*>(png.data());
  return std::to_string((b[16] << 24) | (b[17] << 16) | (b[18] << 8) | b[19]);
}

TEST_F(BothRoutes, EveryOperationGivesTheSameResultsAndFailuresOnBothRoutes) {
  struct Case {
    const char* name;
    Op op;
    const char* expected;
  };
  // In each row, expected holds either the operation's value as text or "error " plus the W3C
  // code, exactly as outcome() builds them. A row has a single expectation for both routes, so a
  // difference between the routes fails at least one of them.
  const Case cases[] = {
      {"title", [](const wd::Session& s) { return s.title(); }, "Fixture"},
      {"current url", [](const wd::Session& s) { return s.current_url().substr(s.current_url().rfind('/')); }, "/page"},
      {"text normalised", [](const wd::Session& s) { return s.text(s.find("css selector", "#head")); }, "Hello world"},
      {"text hidden", [](const wd::Session& s) { return s.text(s.find("css selector", "#hidden")); }, ""},
      {"attribute", [](const wd::Session& s) { return *s.attribute(s.find("css selector", "#link"), "href"); },
       "#next"},
      {"attribute missing",
       [](const wd::Session& s) { return s.attribute(s.find("css selector", "#link"), "data-no") ? "some" : "none"; },
       "none"},
      {"selected checkbox",
       [](const wd::Session& s) { return s.is_selected(s.find("css selector", "#box")) ? "yes" : "no"; }, "yes"},
      {"selected text input",
       [](const wd::Session& s) { return s.is_selected(s.find("css selector", "#name")) ? "yes" : "no"; }, "no"},
      {"displayed", [](const wd::Session& s) { return s.is_displayed(s.find("css selector", "#head")) ? "yes" : "no"; },
       "yes"},
      {"not displayed",
       [](const wd::Session& s) { return s.is_displayed(s.find("css selector", "#hidden")) ? "yes" : "no"; }, "no"},
      {"find all", [](const wd::Session& s) { return std::to_string(s.find_all("css selector", "li.i").size()); }, "2"},
      {"find all none", [](const wd::Session& s) { return std::to_string(s.find_all("css selector", ".none").size()); },
       "0"},
      {"find in",
       [](const wd::Session& s) { return s.text(s.find_in(s.find("css selector", "#list"), "css selector", "li")); },
       "one"},
      {"xpath", [](const wd::Session& s) { return s.text(s.find("xpath", "//li[2]")); }, "two"},
      {"link text",
       [](const wd::Session& s) { return s.attribute(s.find("link text", "Next page"), "id").value_or("?"); }, "link"},
      {"partial link text",
       [](const wd::Session& s) { return s.attribute(s.find("partial link text", "t pa"), "id").value_or("?"); },
       "link"},
      {"no such element", [](const wd::Session& s) { return s.find("css selector", "#missing"); },
       "error no such element"},
      {"invalid css", [](const wd::Session& s) { return s.find("css selector", "[["); }, "error invalid selector"},
      {"invalid xpath", [](const wd::Session& s) { return s.find("xpath", "//["); }, "error invalid selector"},
      {"stale element",
       [](const wd::Session& s) {
         // The id is taken before the script removes the button, so the click uses a reference to
         // a node that is no longer in the document.
         const std::string id = s.find("css selector", "#btn");
         s.execute("arguments[0].remove();", {wd::Session::element_arg(id)});
         s.click(id);
         return std::string("clicked");
       },
       "error stale element reference"},
      {"click",
       [](const wd::Session& s) {
         // The click has to move the pointer onto the button first, which is why "over;" precedes
         // "click;" in the expected log.
         s.click(s.find("css selector", "#btn"));
         return log_of(s);
       },
       "over;click;"},
      {"hover",
       [](const wd::Session& s) {
         // With false, click_at only moves the pointer, so no click is logged.
         s.click_at(s.find("css selector", "#btn"), false);
         return log_of(s);
       },
       "over;"},
      {"double click",
       [](const wd::Session& s) {
         // Two full presses count as two clicks, and the browser adds the dblclick event after the
         // second, hence "click;click;dbl;".
         s.click_at(s.find("css selector", "#btn"), true);
         return log_of(s);
       },
       "over;click;click;dbl;"},
      {"click option",
       [](const wd::Session& s) {
         // The select starts on its first option, A, so "b" can only come from the click on the
         // option.
         s.click(s.find("css selector", "#optb"));
         return s.is_selected(s.find("css selector", "#optb")) ? "b" : "a";
       },
       "b"},
      {"type and enter",
       [](const wd::Session& s) {
         // The bytes EE 80 87 are the UTF-8 form of U+E007, the WebDriver code for Enter. It
         // submits the form, whose handler logs the value typed before it.
         s.type_text(s.find("css selector", "#field"), "ab\xee\x80\x87");
         return log_of(s);
       },
       "submit:ab;"},
      {"type appends",
       [](const wd::Session& s) {
         // The second call must add at the end of what the first one typed; replacing the value
         // would give "c".
         const std::string id = s.find("css selector", "#name");
         s.type_text(id, "ab");
         s.type_text(id, "c");
         return s.execute("return arguments[0].value;", {wd::Session::element_arg(id)}).get<std::string>();
       },
       "abc"},
      {"type into disabled",
       [](const wd::Session& s) {
         s.type_text(s.find("css selector", "#off"), "x");
         return std::string("typed");
       },
       "error element not interactable"},
      {"execute values",
       [](const wd::Session& s) {
         return tr_core::json::write(s.execute("return [1, 'a', null, arguments[0]];", {2}));
       },
       "[1,\"a\",null,2]"},
      {"execute element",
       [](const wd::Session& s) {
         // A script hands an element back as a reference object, and element_id takes from it the
         // id that the other calls accept.
         return s.text(wd::element_id(s.execute("return document.querySelector('li.i');", {})));
       },
       "one"},
      {"script error",
       [](const wd::Session& s) { return tr_core::json::write(s.execute("throw new Error('bad');", {})); },
       "error javascript error"},
      {"screenshot", [](const wd::Session& s) { return png_width(s.screenshot()); }, "1280"},
      {"cdp",
       [](const wd::Session& s) {
         // returnByValue makes DevTools put the plain value into its reply, at result.value,
         // instead of a handle to a remote object.
         return tr_core::json::write(
             s.cdp("Runtime.evaluate", {{"expression", "6*7"}, {"returnByValue", true}})["result"]["value"]);
       },
       "42"},
      {"open another page",
       [](const wd::Session& s) {
         s.open(rig_->pages.url() + "/other");
         return s.title();
       },
       "Other"},
  };
  for (const Case& c : cases) {
    for (const wd::Session* s : {&rig_->web, &rig_->ext}) {
      // Only the session made by external() carries a link, so this tells the two routes apart for
      // the message.
      const char* route = s->link() ? "link" : "webdriver";
      // Loading the page anew before each run undoes what the previous operation removed, typed,
      // logged or navigated to, so the rows don't depend on their order.
      s->open(page());
      EXPECT_EQ(outcome(c.op, *s), c.expected) << c.name << " over the " << route << " route";
    }
  }
}

TEST_F(BothRoutes, TheWebDriverRequestsAreTheW3cCommands) {
  rig_->web.open(page());
  // Drops the requests made by open(), so that the recording holds just the commands issued below.
  rig_->proxy.clear();
  const std::string btn = rig_->web.find("css selector", "#btn");
  rig_->web.click_at(btn, false);
  rig_->web.click_at(btn, true);
  const std::string field = rig_->web.find("css selector", "#field");
  rig_->web.request(wd::Method::post, "/element/" + field + "/clear", Value::object());
  rig_->web.type_text(field, "x\xee\x80\x87");
  const auto seen = rig_->proxy.seen();
  std::vector<std::string> actions;
  std::vector<std::string> values;
  for (const auto& r : seen) {
    // The session was created with three slashes after the proxy's url; none of them may survive
    // as a double slash in a request path.
    EXPECT_EQ(r.path.find("//"), std::string::npos) << r.path;
    if (r.path.ends_with("/actions")) actions.push_back(r.body);
    if (r.path.ends_with("/value")) values.push_back(r.body);
  }
  const Value ref = wd::Session::element_arg(btn);
  // With an element as origin, the offsets count from its centre, so 0, 0 aims at the middle of
  // the button.
  const Value move = {{"type", "pointerMove"}, {"duration", 0}, {"origin", ref}, {"x", 0}, {"y", 0}};
  const Value down = {{"type", "pointerDown"}, {"button", 0}};
  const Value up = {{"type", "pointerUp"}, {"button", 0}};
  // Wraps a list of steps into the one-pointer body that a W3C actions request carries; the two
  // expected bodies differ only in their steps.
  auto body = [](Value list) {
    return Value{{"actions", Value::array({Value{{"type", "pointer"},
                                                 {"id", "mouse"},
                                                 {"parameters", {{"pointerType", "mouse"}}},
                                                 {"actions", std::move(list)}}})}};
  };
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(tr_core::json::parse(actions[0]), body(Value::array({move})));
  // A double click is one request with both press and release pairs, not two requests, so no round
  // trip falls between the two clicks.
  EXPECT_EQ(tr_core::json::parse(actions[1]), body(Value::array({move, down, up, down, up})));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(tr_core::json::parse(values[0]), (Value{{"text", "x\xee\x80\x87"}}));
  // The clear comes right before the typing.
  std::size_t clear_at = seen.size();
  // Both positions start past the end. If neither request were found, the check below would
  // compare size + 1 with size and fail. When both are found, it also proves that type_text sends
  // nothing before its value request.
  std::size_t value_at = seen.size();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].path.ends_with("/clear")) clear_at = i;
    if (seen[i].path.ends_with("/value")) value_at = i;
  }
  EXPECT_EQ(clear_at + 1, value_at);
}

TEST_F(BothRoutes, ASwipeIsAPostAndADeleteOfActionsAndIsRefusedOverTheLink) {
  rig_->web.open(page());
  rig_->proxy.clear();
  rig_->web.swipe(Value("viewport"), 100, 100, 0, -50);
  const auto seen = rig_->proxy.seen();
  // Fatal on purpose, since the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_TRUE(seen[0].path.ends_with("/actions"));
  // The expected body comes from drag_actions itself, so this checks that swipe sends that body
  // unchanged, not what the body contains.
  EXPECT_EQ(tr_core::json::parse(seen[0].body), wd::drag_actions(Value("viewport"), 100, 100, 0, -50));
  // In WebDriver, a DELETE of the actions releases whatever pointers or keys are still held down.
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_TRUE(seen[1].path.ends_with("/actions"));

  // Emptying the record first lets the last check show that the swipe was refused before any
  // action reached the link.
  rig_->link->forget();
  try {
    rig_->ext.swipe(Value("viewport"), 1, 1, 5, 5);
    // FAIL records the failure and returns from the test without throwing, so the handler below
    // doesn't catch it.
    FAIL() << "a swipe went over the link";
  } catch (const tr_core::Error& e) {
    EXPECT_STREQ(e.what(),
                 "touch swipes and scrolls (swipe*, scroll*) isn't supported on --target remote (the extension drives "
                 "one desktop Chrome tab)");
  }
  EXPECT_TRUE(rig_->link->actions().empty());
}

TEST_F(BothRoutes, TypingOverTheLinkSendsTextRunsAndKeyEventsInOrder) {
  rig_->ext.open(page());
  const std::string field = rig_->ext.find("css selector", "#name");
  rig_->link->forget();
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, \x87 and c would be read as one escape.
  rig_->ext.type_text(field,
                      "ab\xee\x80\x87"
                      "c");
  std::vector<std::string> input;
  // Finding and focusing the field may use other DevTools methods, so only the Input ones are
  // compared. "ab" goes as one inserted text, Enter as two key events, and "c" as a second
  // insertion.
  for (const auto& m : rig_->link->methods()) {
    if (m.starts_with("Input.")) input.push_back(m);
  }
  EXPECT_EQ(input, (std::vector<std::string>{"Input.insertText", "Input.dispatchKeyEvent", "Input.dispatchKeyEvent",
                                             "Input.insertText"}));

  rig_->link->forget();
  try {
    rig_->ext.type_text(field,
                        "z\xee\x80\x88"
                        "y");
    FAIL() << "Shift was typed over the link";
  } catch (const tr_core::Error& e) {
    EXPECT_STREQ(e.what(),
                 "the WebDriver key U+E008 (modifiers and function keys) isn't supported on --target remote (the "
                 "extension drives one desktop Chrome tab)");
  }
  // The refusal must come before anything is typed: although "z" stands ahead of the unsupported
  // key, no input is sent and the field keeps "abc" from the first part.
  for (const auto& m : rig_->link->methods()) EXPECT_FALSE(m.starts_with("Input.")) << m;
  EXPECT_EQ(rig_->ext.execute("return arguments[0].value;", {wd::Session::element_arg(field)}), Value("abc"));
}

TEST_F(BothRoutes, AFileInputOverTheLinkGetsExactlyTheListedFiles) {
  const auto dir = rig_->home / "uploads";
  std::filesystem::create_directories(dir);
  const auto a = dir / "a.txt";
  const auto b = dir / "b c.txt";
  for (const auto& f : {a, b}) std::ofstream(f) << "x";
  rig_->ext.open(page());
  const std::string input = rig_->ext.find("css selector", "#upload");
  // The text lists one path per line with blank lines, a carriage return, a tab and outer spaces
  // mixed in. These must be dropped, while the space inside "b c.txt" must stay, leaving exactly
  // two files.
  rig_->ext.type_text(input, "\n  " + a.string() + "  \r\n\n\t" + b.string() + "\n  \n");
  EXPECT_EQ(
      rig_->ext.execute("return Array.from(arguments[0].files).map(f => f.name);", {wd::Session::element_arg(input)}),
      (Value{"a.txt", "b c.txt"}));
}

TEST_F(BothRoutes, AnElementOfThePreviousPageIsStaleOverTheLink) {
  rig_->ext.open(page());
  // This id belongs to a page that the next line replaces, so the click has to fail rather than
  // reach something on the new page.
  const std::string id = rig_->ext.find("css selector", "#btn");
  rig_->ext.open(rig_->pages.url() + "/other");
  try {
    rig_->ext.click(id);
    FAIL() << "clicked an element of another page";
  } catch (const wd::WdError& e) {
    EXPECT_EQ(e.error(), "stale element reference");
    EXPECT_EQ(e.detail(), "element " + id + " is not on this page any more (it navigated or re-rendered)");
    // Counting as transient is what lets callers tell this failure from a lasting one.
    EXPECT_TRUE(wd::is_transient(e));
  }
}

TEST_F(BothRoutes, WindowsAreWebDriverOnlyAndTheViewportSizeWorksOnBoth) {
  rig_->web.open(page());
  const std::string first = rig_->web.current_window();
  const std::string tab = rig_->web.new_tab();
  EXPECT_EQ(rig_->web.window_handles(), (std::vector<std::string>{first, tab}));
  rig_->web.switch_window(tab);
  EXPECT_EQ(rig_->web.current_window(), tab);
  // Closing the current window leaves the session without one to act on, so the switch back to the
  // first must follow before any further page command, including those of later tests.
  rig_->web.close_window();
  rig_->web.switch_window(first);
  EXPECT_EQ(rig_->web.window_handles(), (std::vector<std::string>{first}));

  for (const wd::Session* s : {&rig_->web, &rig_->ext}) {
    s->open(page());
    s->set_window_size(800, 600);
    const Value inner = s->execute("return innerWidth;", {});
    // Over the link the viewport itself is set, so innerWidth is exactly 800. WebDriver sizes the
    // outer window, whose frame may take some of that width, hence the range from 701 to 800.
    if (s->link()) {
      EXPECT_EQ(inner, Value(800));
      // Lifts the size override again, as the browser is shared with the other tests.
      s->cdp("Emulation.clearDeviceMetricsOverride", Value::object());
    } else {
      EXPECT_LE(inner.get<int>(), 800);
      EXPECT_GT(inner.get<int>(), 700);
      // Returns the shared window to a width of 1280, which the screenshot row expects whatever
      // order the tests run in.
      s->set_window_size(1280, 900);
    }
  }
  struct Refusal {
    std::function<void()> op;
    const char* what;
  };
  // Each entry pairs an operation with the words its error must start with; three of them share
  // "switching windows".
  const Refusal refusals[] = {
      {[] { rig_->ext.window_handles(); }, "switching windows"},
      {[] { rig_->ext.current_window(); }, "switching windows"},
      {[] { rig_->ext.switch_window("x"); }, "switching windows"},
      {[] { rig_->ext.new_tab(); }, "opening tabs"},
      {[] { rig_->ext.close_window(); }, "closing windows"},
  };
  for (const auto& r : refusals) {
    try {
      r.op();
      ADD_FAILURE() << r.what << " went over the link";
    } catch (const tr_core::Error& e) {
      EXPECT_EQ(
          std::string(e.what()),
          std::string(r.what) + " isn't supported on --target remote (the extension drives one desktop Chrome tab)");
    }
  }
}

TEST_F(BothRoutes, PageScriptsOverTheLinkConvertValuesLikeWebDriver) {
  rig_->ext.open(rig_->pages.url() + "/cases");
  // The scripts go through cdp::evaluate on the bare link, so the checks see the converted values
  // and errors without the session's methods in between.
  tr_browser::tab_link::ExtLink& link = *rig_->link;
  // The rows pin down the conversion: a missing result becomes null, an element becomes a
  // reference, and the same element twice yields the same id, x1. Numbers JSON can't hold,
  // functions and non-element nodes become null, a big integer becomes its digits as text, and a
  // promise is awaited for its value.
  struct Case {
    const char* script;
    const char* result;
  } cases[] = {
      {"return;", "null"},
      {"return document.getElementById('spaced');", R"({"element-6066-11e4-a52e-4f735466cecf":"x1"})"},
      {"return [document.getElementById('spaced'), document.querySelector('a')];",
       R"([{"element-6066-11e4-a52e-4f735466cecf":"x1"},{"element-6066-11e4-a52e-4f735466cecf":"x1"}])"},
      {"let v = 1; for (let i = 0; i < 25; i++) v = [v]; return v;", "[[[[[[[[[[[[[[[[[[[[[null]]]]]]]]]]]]]]]]]]]]]"},
      {"const o = {a: 1}; o.self = o; return o;", ""},
      {"return [NaN, Infinity, 10n ** 20n, document.body.firstChild, document, window, () => 1];",
       R"([null,null,"100000000000000000000",null,null,null,null])"},
      {"return new Promise(r => setTimeout(() => r({k: 'v'}), 10));", R"({"k":"v"})"},
  };
  for (const auto& c : cases) {
    const Value r = cdp::evaluate(link, c.script, {});
    if (std::string_view(c.result).empty()) {
      // A cycle ends at the depth limit.
      Value v = r;
      int depth = 0;
      // Each pass steps one "self" deeper. The converted value is a finite tree, so the walk ends
      // at the null put in place of the object beyond the limit, after 21 nested objects.
      while (v.is_object() && v.contains("self")) {
        v = v["self"];
        ++depth;
      }
      EXPECT_TRUE(v.is_null());
      EXPECT_EQ(depth, 21) << c.script;
    } else {
      EXPECT_EQ(tr_core::json::write(r), c.result) << c.script;
    }
  }
  // The scripts fail in different ways: by not parsing, by throwing a string or an object, through
  // the fail and find helpers available to them, and through an argument that can't be resolved. A
  // thrown value without a code of its own is reported as a javascript error.
  struct Failure {
    const char* script;
    const char* code;
    const char* message;
  } failures[] = {
      {"return (;", "javascript error", "SyntaxError: Unexpected token ';'"},
      {"throw 'plain';", "javascript error", "plain"},
      {"throw {a: 1};", "javascript error", "[object Object]"},
      {"fail('custom code', 'why');", "custom code", "why"},
      {"return find('accessibility id', 'x', null, false);", "invalid argument",
       "the accessibility id locator is for phones (Appium); on --target remote use css=, xpath=, id=, name= or "
       "linkText="},
      {"return arguments[0];", "stale element reference",
       "element x99 is not on this page any more (it navigated or re-rendered)"},
  };
  for (const auto& f : failures) {
    try {
      std::vector<Value> args;
      // Only this row passes an argument: a reference to x99, an id the page doesn't know, so
      // resolving it fails before the script can return it.
      if (std::string_view(f.code) == "stale element reference")
        args.push_back(tr_browser::tab_link::ExtLink::arg("x99"));
      cdp::evaluate(link, f.script, args);
      ADD_FAILURE() << f.script << " did not fail";
    } catch (const wd::WdError& e) {
      EXPECT_EQ(e.error(), f.code) << f.script;
      // Compared by prefix, so the detail may carry more text after the message.
      EXPECT_TRUE(e.detail().starts_with(f.message)) << f.script << ": " << e.detail();
      // Of these codes only the stale reference may count as transient; a broken script would fail
      // the same way again.
      EXPECT_EQ(wd::is_transient(e), std::string_view(f.code) == "stale element reference") << f.script;
    }
  }
  // The link's text spans two lines and the search has three blanks, so a match needs the
  // whitespace collapsed on both sides. The next search differs from the text only in the case of
  // its first letter and must find nothing.
  EXPECT_EQ(rig_->ext.find_all("partial link text", "o   words").size(), 1u);
  EXPECT_EQ(rig_->ext.find_all("partial link text", "two words").size(), 0u);
}

TEST_F(BothRoutes, TheClickPointRefusesWhatAClickCannotReach) {
  rig_->ext.open(rig_->pages.url() + "/cases");
  tr_browser::tab_link::ExtLink& link = *rig_->link;
  // Reduces a lookup to a short text: "point" when there are coordinates to click, "done" when
  // element_center leaves nothing to click, or the error's code and detail.
  auto code_of = [&](const char* css, bool check) {
    try {
      const cdp::Center c = cdp::element_center(link, rig_->ext.find("css selector", css), check);
      return std::string(std::holds_alternative<cdp::Done>(c) ? "done" : "point");
    } catch (const wd::WdError& e) {
      return e.error() + ": " + e.detail();
    }
  };
  EXPECT_EQ(code_of("#dopt", false), "element not interactable: the option is disabled");
  EXPECT_EQ(code_of("#opt", false), "done");
  EXPECT_EQ(
      code_of("#under", true),
      "element click intercepted: element button#under is covered by div#cover.veil.thick, which would get the click");
  // The same covered button gives a point once the check is off, so the covering matters only when
  // check is true.
  EXPECT_EQ(code_of("#under", false), "point");

  rig_->link->forget();
  rig_->ext.click(rig_->ext.find("css selector", "#opt"));
  // An option is chosen without the mouse, so no mouse event may appear even though click() was
  // called.
  for (const auto& m : rig_->link->methods()) EXPECT_NE(m, "Input.dispatchMouseEvent");
  EXPECT_TRUE(rig_->ext.is_selected(rig_->ext.find("css selector", "#opt")));
  rig_->link->forget();
  rig_->ext.click_at(rig_->ext.find("css selector", "#spaced"), true);
  int mouse = 0;
  for (const auto& m : rig_->link->methods()) mouse += m == "Input.dispatchMouseEvent" ? 1 : 0;
  // One move and two press and release pairs make five, the same steps as the WebDriver route's
  // double click.
  EXPECT_EQ(mouse, 5);
}

TEST(LinkLoad, AWaitThatNeverSeesTheLoadEndsAtItsLimitAfterAskingAtLeastOnce) {
  NavigatingLink link;
  const auto started = std::chrono::steady_clock::now();
  try {
    // A limit of zero still allows one question to the page, so the count below is exactly 1 and
    // not 0.
    cdp::wait_for_load(link, std::chrono::milliseconds(0));
    FAIL() << "a load was seen";
  } catch (const tr_core::Error& e) {
    EXPECT_STREQ(e.what(), "the page didn't finish loading within 0 s");
  }
  EXPECT_EQ(link.calls, 1);
  try {
    cdp::wait_for_load(link, std::chrono::milliseconds(1500));
    FAIL() << "a load was seen";
  } catch (const tr_core::Error& e) {
    // The limit is printed in whole seconds, rounded down, so 1500 ms reads as 1 s.
    EXPECT_STREQ(e.what(), "the page didn't finish loading within 1 s");
  }
  // The counter runs on from the first wait's 1, so this wait must have asked at least nine times:
  // it keeps polling through the errors instead of giving up at the first.
  EXPECT_GE(link.calls, 10);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  // A vanished context is a stale element to the callers.
  try {
    cdp::call(link, "Runtime.evaluate", Value::object());
  } catch (const wd::WdError& e) {
    EXPECT_EQ(e.error(), "stale element reference");
    EXPECT_TRUE(wd::is_transient(e));
  }
}

TEST(MobileEmulation, TheMobileCapabilitiesGiveAPixelScreen) {
  const auto dir = std::filesystem::temp_directory_path() / ("tr-mobile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  drv::Driver driver =
      drv::Driver::start(chrome_test(), drv::Place::resolve(dir, tr_core::Environment::from_process()));
  // Emulation is fixed when a session is created, so this test starts its own driver and session,
  // with the last argument switched on, instead of using the shared Rig.
  wd::Session s = wd::Session::create(driver.url(), drv::capabilities(chrome_test(), driver.browser(), false, true));
  const Value seen = s.execute(
      "return [screen.width, devicePixelRatio, navigator.maxTouchPoints > 0, navigator.userAgent.includes('Pixel 8')];",
      {});
  s.quit();
  driver.release();
  EXPECT_EQ(seen, (Value{390, 2, true, true}));
  std::filesystem::remove_all(dir);
}

TEST(SessionEnd, ExactlyOneDeleteOfTheSessionComesLast) {
  const auto dir = std::filesystem::temp_directory_path() / ("tr-end-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  drv::Driver driver =
      drv::Driver::start(chrome_test(), drv::Place::resolve(dir, tr_core::Environment::from_process()));
  RecordingProxy proxy("127.0.0.1", Rig::port_of(driver.url()));
  tr_core::config::TestConfig replaced;
  // These capabilities are given whole, as JSON text, and must reach the driver unchanged as the
  // alwaysMatch part of the first request. The window size is there to prove that Chrome received
  // them too, through the outer width of 640.
  replaced.capabilities =
      R"({"browserName":"chrome","goog:chromeOptions":{"args":["--headless=new","--no-sandbox","--window-size=640,480"]}})";
  const Value caps = drv::capabilities(replaced, driver.browser(), false, false);
  wd::Session s = wd::Session::create(proxy.url(), caps);
  const Value width = s.execute("return outerWidth;", {});
  s.quit();
  driver.release();
  const auto seen = proxy.seen();
  // Fatal on purpose: front() and back() below need at least one entry.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(tr_core::json::parse(seen.front().body),
            (Value{{"capabilities", {{"alwaysMatch", tr_core::json::parse(*replaced.capabilities)}}}}));
  EXPECT_EQ(width, Value(640));
  int deletes = 0;
  for (const auto& r : seen) {
    // The path is compared in full, so a DELETE of something below the session, such as its
    // actions or its window, doesn't count as the end of the session.
    if (r.method == "DELETE" && r.path == "/session/" + s.session_id()) ++deletes;
  }
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(seen.back().method, "DELETE");
  EXPECT_EQ(seen.back().path, "/session/" + s.session_id());
  std::filesystem::remove_all(dir);
}

}  // namespace
