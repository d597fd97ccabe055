// The runner on a real headless Chromium through chromedriver and a local site: the run loop, the commands and their
// messages, file inputs, and live events to a listener on a Unix socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner_fixture.hpp"
#include "tr_browser/driver.hpp"
#include "tr_browser/side.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"
#include "tr_webtest/runner.hpp"
#include "webtest_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace wd = tr_browser::webdriver;
namespace drv = tr_browser::driver;
namespace runner = tr_webtest::runner;
namespace side = tr_browser::side;
using std::chrono::milliseconds;
using tr_core::json::Value;
using webtest_fixture::step_failure;

// Each part serves some command: the heading holds a line break and spaces to be folded, #log
// collects the page's events in order, and #ro and #off are the two ways of not being editable.
// After 600 ms #late gets its text and #gone is removed, so commands on them have to wait. The
// missing script gives every load one failed request.
constexpr const char* kShopPage = R"HTML(<!doctype html>
<html><head><title>Shop</title></head><body>
<h1 id="head">Hello
   world</h1>
<p id="late"></p>
<input id="name" value="abc">
<input id="ro" readonly value="r">
<input id="off" disabled>
<input id="box" type="checkbox">
<select id="sel"><option value="a">Apple</option><option value="b">It's here</option></select>
<select id="none" multiple><option>x</option></select>
<button id="btn" onclick="log('click')" ondblclick="log('dbl')" onmouseover="log('over')">Go</button>
<div id="log"></div>
<div id="gone">bye</div>
<div id="hidden" style="display:none">h</div>
<a id="lnk" href="/other">Other page</a>
<form id="f" onsubmit="log('submit'); return false;"><input id="field"></form>
<input id="up" type="file" onchange="log('file:' + this.files[0].name + ':' + this.files[0].size)">
<script src="/missing.js"></script>
<script>function log(s) { document.getElementById('log').textContent += s + ';'; }
setTimeout(() => { document.getElementById('late').textContent = 'ready'; document.getElementById('gone').remove(); }, 600);
</script>
</body></html>)HTML";

// One chromedriver and one headless Chromium on the local site.
struct RunnerRig {
  // The order of these members is the order of construction: the driver is placed in home, and the
  // session needs the driver's address.
  tr_test::TempDir home;
  webtest_fixture::LoopServer site;
  drv::Driver driver;
  std::shared_ptr<const wd::Session> session;

  RunnerRig()
      : site([](httplib::Server& s) {
          s.Get("/shop",
                [](const httplib::Request&, httplib::Response& res) { res.set_content(kShopPage, "text/html"); });
          s.Get("/other", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<title>Other</title><p id=p>other</p>", "text/html");
          });
          s.Get("/long", [](const httplib::Request&, httplib::Response& res) {
            // 3011 characters of text, more than a failure message quotes.
            res.set_content("<title>Long</title><pre id=all>root:x:0:0:" + std::string(3000, 'k') + "</pre>",
                            "text/html");
          });
        }),
        driver(drv::Driver::start(tr_core::config::TestConfig{},
                                  drv::Place::resolve(home.path(), tr_core::Environment::from_process()))),
        session(std::make_shared<const wd::Session>(wd::Session::create(
            driver.url(), drv::capabilities(tr_core::config::TestConfig{}, driver.browser(), false, false)))) {}
  // The destructor ends the browser, so a copy would end it under the other one.
  RunnerRig(const RunnerRig&) = delete;
  RunnerRig& operator=(const RunnerRig&) = delete;
  // quit() can throw when the browser is already gone, and an exception leaving a destructor would
  // end the process. The driver is released in either case.
  ~RunnerRig() {
    try {
      session->quit();
    } catch (const std::exception&) {
    }
    driver.release();
  }

  // The extra slashes on the base address are deliberate input: the addresses checked later, such
  // as the site plus "/shop", come out right only if the runner drops them.
  runner::Runner make(milliseconds timeout, const std::string& shots = "shots") const {
    return runner::Runner(session, site.url() + "//", timeout, home / shots);
  }
};

// One browser for the whole file, ended with the process so that no chromedriver or Chrome outlives it.
RunnerRig& rig() {
  // Built at the first call and shared by the tests from then on. The page, the window size and
  // the state of the browser therefore carry over, which is why tests open the page they need at
  // their start.
  static RunnerRig r;
  return r;
}

// Each row needs command, target and value; at() throws on a shorter row, where [] would read past
// its end.
tr_browser::side::SideTest runner_test_of(const std::vector<std::vector<std::string>>& commands) {
  tr_browser::side::SideTest t;
  t.name = "shop";
  for (const auto& c : commands) t.commands.push_back(tr_browser::side::SideCommand::make(c.at(0), c.at(1), c.at(2)));
  return t;
}

TEST(RunnerChrome, CommandsActOnTheShopPage) {
  // The limit of 3 s leaves room for the page's 600 ms timer.
  runner::Runner r = rig().make(milliseconds(3000));
  // The expected #log text follows from three steps: click moves the pointer onto the button and
  // presses it (over, click), doubleClickAt adds click, click, dbl, and mouseOver adds nothing
  // because the pointer is already there. An index that is no number selects the first option, a
  // second check leaves the box ticked, and text is compared as a whole, so "Hello" does not match
  // "Hello world". An element that doesn't exist counts as not visible.
  const tr_browser::side::SideTest t = runner_test_of({
      {"open", "/shop", ""},
      {"assertTitle", "Shop", ""},
      {"type", "id=name", "xyz"},
      {"assertValue", "id=name", "xyz"},
      {"sendKeys", "name", "q"},
      {"assertValue", "#name", "xyzq"},
      {"select", "id=sel", "label=It's here"},
      {"assertSelectedValue", "id=sel", "b"},
      {"assertSelectedLabel", "id=sel", "  It's   here "},
      {"select", "id=sel", "index=0"},
      {"verifySelectedValue", "id=sel", "a"},
      {"select", "id=sel", "index=1"},
      {"assertSelectedValue", "id=sel", "b"},
      {"select", "id=sel", "index=x"},
      {"assertSelectedValue", "id=sel", "a"},
      {"select", "id=sel", "It's here"},
      {"assertNotSelectedValue", "id=sel", "a"},
      {"assertNotSelectedValue", "id=none", "x"},
      {"check", "id=box", ""},
      {"check", "id=box", ""},
      {"assertChecked", "id=box", ""},
      {"uncheck", "id=box", ""},
      {"assertNotChecked", "id=box", ""},
      {"click", "id=btn", ""},
      {"doubleClickAt", "id=btn", "10,20"},
      {"mouseOver", "id=btn", ""},
      {"submit", "id=field", ""},
      {"assertText", "id=log", "over;click;click;click;dbl;submit;"},
      {"assertText", "id=head", "  Hello world "},
      {"assertNotText", "id=head", "Hello"},
      {"waitForText", "id=late", "ready"},
      {"assertElementNotPresent", "id=gone", ""},
      {"assertElementPresent", "css=#lnk", ""},
      {"assertEditable", "id=name", ""},
      {"assertNotEditable", "id=ro", ""},
      {"assertNotEditable", "id=off", ""},
      {"waitForElementNotVisible", "id=hidden", "500"},
      {"waitForElementNotVisible", "id=nothing", "500"},
      {"waitForElementVisible", "id=btn", ""},
      {"waitForElementEditable", "id=name", ""},
      {"waitForElementNotEditable", "id=ro", ""},
      {"store", "Hello", "greeting"},
      {"type", "id=field", "${greeting}"},
      {"storeValue", "id=field", "typed"},
      {"assert", "typed", "Hello"},
      {"executeScript", "return 7;", "n"},
      {"echo", "n is ${n}", ""},
      {"assert", "n", "7"},
      {"executeScript", "return {b: [1, 2], a: true};", "obj"},
      {"verify", "obj", R"({"a":true,"b":[1,2]})"},
      {"storeXpathCount", "xpath=//option", "c1"},
      {"storeXpathCount", "//option", "c2"},
      {"storeXpathCount", "//nothing", "c3"},
      {"echo", "${c1} ${c2} ${c3}", ""},
      {"storeAttribute", "css=[id=\"lnk\"]@id", "which"},
      {"storeAttribute", "id=lnk@data-none", "absent"},
      {"echo", "${which} ${absent}", ""},
      {"storeText", "id=head", "h"},
      {"storeTitle", "", "t"},
      {"echo", "${h} / ${t}", ""},
      {"executeAsyncScript", "arguments[0](6 * 7);", "async"},
      {"assert", "async", "42"},
      {"setWindowSize", " 900 x 700 ", ""},
      {"executeScript", "return [window.outerWidth, window.outerHeight];", "size"},
      {"assert", "size", "[900,700]"},
      {"pause", "abc", ""},
      {"click", "link=Other page", ""},
      {"waitForElementPresent", "id=p", ""},
      {"executeScript", "console.error('other boom'); return 1;", ""},
      {"back", "", ""},
      {"waitForElementPresent", "id=head", "5000"},
      {"// a comment", "", ""},
      {"  ", "", ""},
  });
  // Taken around the whole run, for the check at the end that the pause really waited.
  const auto start = std::chrono::steady_clock::now();
  runner::RunOutcome out = std::move(r).run(t);
  const auto took = std::chrono::steady_clock::now() - start;
  // The error is read only when the step failed, since the message is evaluated on failure alone.
  for (const auto& s : out.steps) EXPECT_TRUE(s.ok) << s.index << " " << runner::describe_step(s) << ": " << *s.error;
  EXPECT_TRUE(out.passed);
  // The last two rows, a comment and a blank command, are skipped and leave no step behind.
  EXPECT_EQ(out.steps.size(), t.commands.size() - 2);
  // Only echo writes to the log. The counts are 3, 3 and 0: #sel has two options, #none has one,
  // and the page has no element called nothing. The attribute that is not there is stored as null
  // and printed as such.
  EXPECT_EQ(out.log, (std::vector<std::string>{"n is 7", "3 3 0", "lnk null", "Hello world / Shop"}));
  EXPECT_EQ(out.title, "Shop");
  // The run left for /other and came back, so the address and title must be read at the end and
  // not at the open.
  EXPECT_EQ(out.final_url, rig().site.url() + "/shop");
  // A run in which nothing fails takes one picture, the final one.
  EXPECT_EQ(out.screenshots, std::vector<fs::path>{rig().home / "shots" / "final.png"});
  // One entry, although the shop page is shown twice, by open and again by back.
  EXPECT_EQ(out.network_failures, std::vector<std::string>{"404 " + rig().site.url() + "/missing.js"});
  // The browser log's line holds the message after its source, so the page's own copy adds nothing.
  ASSERT_EQ(out.console_errors.size(), 1U) << tr_core::json::write(Value(out.console_errors));
  EXPECT_NE(out.console_errors[0].find("other boom"), std::string::npos) << out.console_errors[0];
  // pause of an unreadable length waits a second.
  EXPECT_GE(took, milliseconds(1000));
}

TEST(RunnerChrome, FailuresAreWordedAsTheCommandsSay) {
  // The limit of 300 ms keeps the assertions that are bound to fail short.
  runner::Runner r = rig().make(milliseconds(300));
  r.step(tr_browser::side::SideCommand::make("open", "/shop", ""));
  // Spelled out here and not taken from kCommands, so that a command added, dropped or moved in
  // the runner shows up as a changed message.
  std::string supported;
  for (std::string_view n : {"open",
                             "click",
                             "clickAt",
                             "doubleClick",
                             "doubleClickAt",
                             "type",
                             "sendKeys",
                             "select",
                             "check",
                             "uncheck",
                             "submit",
                             "pause",
                             "setWindowSize",
                             "mouseOver",
                             "executeScript",
                             "runScript",
                             "store",
                             "storeText",
                             "storeValue",
                             "storeTitle",
                             "storeAttribute",
                             "echo",
                             "assert",
                             "assertText",
                             "verifyText",
                             "assertNotText",
                             "verifyNotText",
                             "assertTitle",
                             "verifyTitle",
                             "assertElementPresent",
                             "verifyElementPresent",
                             "assertElementNotPresent",
                             "verifyElementNotPresent",
                             "assertValue",
                             "verifyValue",
                             "assertChecked",
                             "verifyChecked",
                             "assertNotChecked",
                             "verifyNotChecked",
                             "assertEditable",
                             "verifyEditable",
                             "assertNotEditable",
                             "verifyNotEditable",
                             "assertSelectedValue",
                             "verifySelectedValue",
                             "assertNotSelectedValue",
                             "verifyNotSelectedValue",
                             "assertSelectedLabel",
                             "verifySelectedLabel",
                             "verify",
                             "storeXpathCount",
                             "executeAsyncScript",
                             "waitForElementPresent",
                             "waitForElementNotPresent",
                             "waitForElementVisible",
                             "waitForElementNotVisible",
                             "waitForElementEditable",
                             "waitForElementNotEditable",
                             "waitForText",
                             "tap",
                             "swipeRight",
                             "swipeLeft",
                             "swipeUp",
                             "swipeDown",
                             "scrollDown",
                             "scrollUp",
                             "back",
                             "hideKeyboard"}) {
    supported += (supported.empty() ? "" : ", ") + std::string(n);
  }
  // Texts from the page are folded before they are compared, but the message quotes the expected
  // text as it was typed. Values are compared exactly, so "abc " differs from "abc". A missing
  // selection is shown as None and one that exists as Some("a").
  struct Case {
    const char* command;
    const char* target;
    // For the waitFor commands on elements the value is the time limit in milliseconds and takes
    // the place of the runner's 300. A missing element does not count as "not editable", so that
    // wait runs out, unlike the one for "not visible".
    const char* value;
    std::string message;
    // True where the rest of the message is worded by the browser or its driver; only the runner's
    // own beginning is compared then.
    bool prefix;
  } cases[] = {
      {"Click", "id=btn", "", "unsupported command \"Click\" (supported: " + supported + ")", false},
      {"click", "id=nope", "", "element \"id=nope\" not found: no such element: ", true},
      {"click", "xpath=//a[", "", "invalid locator \"xpath=//a[\": invalid selector: ", true},
      {"assertText", "id=head", "Hi", R"(text of id=head is "Hello world", expected "Hi")", false},
      {"verifyNotText", "id=head", " Hello  world",
       R"(text of id=head is "Hello world", expected anything but " Hello  world")", false},
      {"assertText", "id=hidden", "never", R"(text of id=hidden is "", expected "never")", false},
      {"assertTitle", "Other", "", R"(title is "Shop", expected "Other")", false},
      {"assertValue", "id=name", "abc ", R"(value of id=name is "abc", expected "abc ")", false},
      {"assertChecked", "id=box", "", "id=box is not checked", false},
      {"verifyNotEditable", "id=name", "", "id=name is editable", false},
      {"assertEditable", "id=ro", "", "id=ro is not editable", false},
      {"assertEditable", "id=off", "", "id=off is not editable", false},
      {"assertSelectedLabel", "id=none", "x", R"(selected label of id=none is None, expected "x")", false},
      {"assertSelectedValue", "id=sel", "b", R"(selected value of id=sel is Some("a"), expected "b")", false},
      {"verifyNotSelectedValue", "id=sel", "a", R"(selected value of id=sel is Some("a"), expected anything but "a")",
       false},
      {"assertElementNotPresent", "id=head", "", R"(element "id=head" is present)", false},
      {"assertElementPresent", "id=nope", "", "element \"id=nope\" not found: no such element: ", true},
      {"assert", "nosuch", "1", R"(variable nosuch is None, expected "1")", false},
      {"storeAttribute", "id=head", "v", "storeAttribute target must be locator@attribute", false},
      {"setWindowSize", "1280X800", "", "setWindowSize target must look like 1280x800", false},
      {"setWindowSize", "1280x", "", "cannot parse integer from empty string", false},
      {"setWindowSize", "12a0x800", "", "invalid digit found in string", false},
      {"setWindowSize", "99999999999x800", "", "number too large to fit in target type", false},
      {"waitForElementVisible", "id=hidden", "250", "timed out after 250 ms waiting for id=hidden to be visible",
       false},
      {"waitForElementNotEditable", "id=nope", "200", "timed out after 200 ms waiting for id=nope to be not editable",
       false},
      {"waitForElementNotPresent", "id=head", "200", "timed out after 200 ms waiting for id=head to disappear", false},
      {"waitForElementPresent", "xpath=//a[", "20000", "invalid selector: ", true},
      {"swipeUp", "", "10px", "distance must be pixels or N%, got \"10px\": invalid digit found in string", false},
      {"executeScript", "throw new Error('x')", "", "javascript error: ", true},
      {"select", "id=sel", "value=zzz", "no such element: ", true},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string got = step_failure(r, c.command, c.target, c.value);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.prefix)
      EXPECT_TRUE(got.starts_with(c.message)) << c.command << " " << c.target << ": " << got;
    else
      EXPECT_EQ(got, c.message) << c.command << " " << c.target;
    // Chiefly for the broken XPath with a limit of 20000 ms: a selector that can never work has to
    // fail at once and not be tried until the time is up.
    EXPECT_LT(took, milliseconds(3000)) << c.command << " " << c.target;
  }
  // Assertions poll until the time limit and report the mismatch, not a time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(step_failure(r, "assertTitle", "Never", ""), R"(title is "Shop", expected "Never")");
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
}

TEST(RunnerChrome, TheRunStopsAtAHardFailureAndGoesOnAfterAVerify) {
  // A folder of its own, so that the pictures of other tests cannot be taken for this one's.
  runner::Runner r = rig().make(milliseconds(200), "stops");
  runner::RunOutcome out = std::move(r).run(runner_test_of({
      {"open", "/shop", ""},
      {"verifyText", "id=head", "Nope"},
      {"//", "comment", ""},
      {"assertTitle", "Wrong", ""},
      {"click", "id=btn", ""},
  }));
  // The comment at position 2 makes no step but keeps its number, hence the indexes 0, 1 and 3.
  // The click is missing because the failed assertTitle ended the run, while the failed verifyText
  // before it did not.
  ASSERT_EQ(out.steps.size(), 3U);
  EXPECT_EQ(out.steps[0].index, 0U);
  EXPECT_EQ(out.steps[1].index, 1U);
  EXPECT_EQ(out.steps[2].index, 3U);
  EXPECT_FALSE(out.steps[1].ok);
  EXPECT_EQ(*out.steps[1].error, R"(text of id=head is "Hello world", expected "Nope")");
  EXPECT_EQ(out.steps[2].target, "Wrong");
  EXPECT_FALSE(out.passed);
  // Compares addresses: the result points into out.steps, so it is valid only as long as out and
  // its list stay as they are.
  EXPECT_EQ(out.first_failure(), &out.steps[1]);
  const fs::path dir = rig().home / "stops";
  // Only the first failure gets a picture of its own. The failure at index 3 comes second and has
  // none, and the final picture is taken although the run stopped early.
  EXPECT_EQ(out.screenshots, (std::vector<fs::path>{dir / "step-1-failed.png", dir / "final.png"}));
  std::ifstream png(dir / "step-1-failed.png", std::ios::binary);
  // Eight zero bytes, so a missing or short file fails the comparison with the PNG signature
  // below.
  std::string magic(8, '\0');
  png.read(magic.data(), 8);
  EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(fs::exists(dir / "step-3-failed.png"));

  // A folder that cannot be made ends the run before anything else.
  std::ofstream(rig().home / "blocked") << "x";
  // "blocked" is now an ordinary file, so no folder "blocked/sub" can be made under it.
  runner::Runner blocked = rig().make(milliseconds(200), "blocked/sub");
  std::vector<Value> events;
  // with_live takes the runner over and gives it back, so the result has to be assigned for the
  // listener to count.
  blocked = std::move(blocked).with_live([&](const Value& e) { events.push_back(e); }, "r1");
  // The error leaves run() as an exception and not as a failed outcome, and the listener has not
  // even had a run_start.
  EXPECT_THROW((void)std::move(blocked).run(runner_test_of({{"open", "/shop", ""}})), tr_core::Error);
  EXPECT_TRUE(events.empty());
}

TEST(RunnerChrome, FileInputsTakeFilesOfTheRepositoryOnly) {
  tr_test::TempDir repo;
  // The .git folder is what makes this temporary folder a repository, and so sets the limit of
  // what may be uploaded.
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "tests" / "tallowreach");
  std::ofstream(repo / "fixtures.txt") << "twelve bytes";
  // The link itself lies inside the repository and its target does not. Its refusal shows that
  // links are followed before the place of a file is judged.
  fs::create_symlink("/etc/hostname", repo / "tests" / "tallowreach" / "host-link");
  struct Case {
    const char* typed;
    std::string message;
  } cases[] = {
      {"../../fixtures.txt", "passed"},
      {"/etc/hostname", "\"/etc/hostname\" is outside the repository (" + repo.path().string() +
                            "); a test may only upload files from it"},
      {"../../../outside.txt", "\"../../../outside.txt\" is outside the repository (" + repo.path().string() +
                                   "); a test may only upload files from it"},
      {"host-link",
       "\"host-link\" is outside the repository (" + repo.path().string() + "); a test may only upload files from it"},
  };
  for (const auto& c : cases) {
    runner::Runner r = rig().make(milliseconds(500));
    // Typed paths are relative to this folder, two levels below the root: "../../fixtures.txt" is
    // the file at the root and passes, and one more ".." leaves the repository.
    r.set_upload_folder(repo / "tests" / "tallowreach");
    // Loads the page afresh, so that the file input and #log are empty for each case.
    r.step(tr_browser::side::SideCommand::make("open", "/shop", ""));
    EXPECT_EQ(step_failure(r, "type", "id=up", c.typed), c.message) << c.typed;
    const std::string log = rig().session->execute("return document.getElementById('log').textContent;", {});
    // The page's own record shows what reached the browser: "twelve bytes" has 12 characters, and
    // after a refusal the change event must not have fired.
    EXPECT_EQ(log, c.message == "passed" ? "file:fixtures.txt:12;" : "") << c.typed;
  }
}

TEST(RunnerChrome, ATestOpensOnlyWebAddressesAndTheBrowserNeverGoesElsewhere) {
  const std::string site = rig().site.url();
  struct Case {
    std::string base;
    std::string target;
    std::string refused;  // the address named in the refusal; empty when it opens
  } cases[] = {
      {site, "file:///etc/passwd", "file:///etc/passwd"},
      {site, "FILE:///etc/hostname", "FILE:///etc/hostname"},
      {site, " file:///etc/passwd", " file:///etc/passwd"},
      {site, "data:text/html,<p>x</p>", "data:text/html,<p>x</p>"},
      {site, "view-source:" + site + "/shop", "view-source:" + site + "/shop"},
      {site, "about:settings", "about:settings"},
      {site, "chrome://version", "chrome://version"},
      {"file:///etc", "/passwd", "file:///passwd"},
      {"file:///etc", "hostname", "file:///etc/hostname"},
      {site, "about:blank", ""},
      {site, "/other", ""},
  };
  for (const auto& c : cases) {
    // A first runner with the ordinary base puts the browser on the shop page, as the second one
    // may have a base from which nothing can be opened.
    runner::Runner start = rig().make(milliseconds(500));
    start.step(tr_browser::side::SideCommand::make("open", "/shop", ""));
    runner::Runner r(rig().session, c.base, milliseconds(500), rig().home / "shots");
    const std::string failure = step_failure(r, "open", c.target, "");
    // Read from the browser itself, because the message alone would not show that the refusal came
    // before the browser moved.
    const std::string now = rig().session->current_url();
    if (c.refused.empty()) {
      EXPECT_EQ(failure, "passed") << c.target;
      EXPECT_NE(now, site + "/shop") << c.target;
    } else {
      EXPECT_EQ(failure, "the browser opens only http and https addresses, not " + c.refused) << c.target;
      EXPECT_EQ(now, site + "/shop") << c.target;
    }
  }
}

TEST(RunnerChrome, AFailureLineQuotesOnlyTheStartOfThePagesText) {
  runner::Runner r = rig().make(milliseconds(200));
  r.step(tr_browser::side::SideCommand::make("open", "/long", ""));
  // The prefix "root:x:0:0:" is 11 characters long, so the quoted part comes to exactly
  // kExcerptChars. The ellipsis stands after the closing quote and so cannot be mistaken for page
  // text.
  const std::string start = "root:x:0:0:" + std::string(runner::kExcerptChars - 11, 'k');
  EXPECT_EQ(step_failure(r, "assertText", "id=all", "x"), "text of id=all is \"" + start + "\"…, expected \"x\"");
  EXPECT_EQ(step_failure(r, "storeText", "id=all", "all"), "passed");
  // The cut applies to stored variables too, with the ellipsis inside Some(...).
  EXPECT_EQ(step_failure(r, "assert", "all", "x"), "variable all is Some(\"" + start + "\"…), expected \"x\"");
  // Back on a short text the message quotes all of it and has no ellipsis.
  r.step(tr_browser::side::SideCommand::make("open", "/shop", ""));
  EXPECT_EQ(step_failure(r, "assertText", "id=head", "Nope"), R"(text of id=head is "Hello world", expected "Nope")");
}

TEST(RunnerChrome, FileInputsOutsideARepositoryTakeFilesOfTheSideFilesFolderOnly) {
  // This folder has no .git, so the limit has to come from the upload folder and not from a
  // repository.
  tr_test::TempDir home;
  const fs::path tests = home / "tests";
  fs::create_directories(tests);
  fs::create_directories(home / ".ssh");
  std::ofstream(tests / "fixture.txt") << "twelve bytes";
  std::ofstream(home / "secret.txt") << "secret";
  std::ofstream(home / ".ssh" / "id_rsa") << "PRIVATE KEY";
  struct Case {
    std::optional<fs::path> folder;  // the runner's upload folder
    bool own;                        // a .side file's folder, not a written test's working folder
    // Taken by the runner as the user's home. An upload folder that holds it is refused as a
    // whole, even for files within that folder, while "tests" below it is accepted.
    fs::path user_home;
    std::string typed;
    std::string message;
  } cases[] = {
      {tests, true, {}, "fixture.txt", "passed"},
      {tests,
       true,
       {},
       (home / "secret.txt").string(),
       "\"" + (home / "secret.txt").string() + "\" is outside the folder of the .side file (" + tests.string() +
           "); a test may only upload files from it"},
      {tests,
       true,
       {},
       "../.ssh/id_rsa",
       "\"../.ssh/id_rsa\" is outside the folder of the .side file (" + tests.string() +
           "); a test may only upload files from it"},
      {home.path(), true, home.path(), ".ssh/id_rsa",
       "\".ssh/id_rsa\" can't be uploaded: " + home.path().string() +
           " holds the home folder; a test uploads files only from a folder inside it"},
      {tests, true, home.path(), "fixture.txt", "passed"},
      {home.path(),
       false,
       {},
       "tests/fixture.txt",
       "\"tests/fixture.txt\" can't be uploaded: a written test uploads files only from the repository it runs in"},
      {std::nullopt,
       true,
       {},
       "fixture.txt",
       "\"fixture.txt\" can't be uploaded: this test has no folder to upload files from"},
  };
  for (const auto& c : cases) {
    runner::Runner r = rig().make(milliseconds(500));
    // With no folder the setter is not called at all, which is the last case: then no file can be
    // uploaded, whatever its path.
    if (c.folder) r.set_upload_folder(*c.folder, c.own);
    r.set_user_home(c.user_home);
    r.step(tr_browser::side::SideCommand::make("open", "/shop", ""));
    EXPECT_EQ(step_failure(r, "type", "id=up", c.typed), c.message) << c.typed;
    const std::string log = rig().session->execute("return document.getElementById('log').textContent;", {});
    EXPECT_EQ(log, c.message == "passed" ? "file:fixture.txt:12;" : "") << c.typed;
  }
}

// A listener on a Unix socket in a temporary folder.
class LiveListener {
 public:
  // A receive_buffer of 0 keeps the system's default size. The checks are EXPECT because ASSERT
  // returns from the function, which a constructor does not allow.
  explicit LiveListener(const fs::path& path, int receive_buffer = 0) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the copy stops one byte short of the field, so the path always ends in a
    // null byte. A longer path would be cut, so the folder's path has to stay short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  LiveListener(const LiveListener&) = delete;
  LiveListener& operator=(const LiveListener&) = delete;
  // peer_ is negative when nobody was accepted or the peer was closed before, and is then left
  // alone.
  ~LiveListener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  // Blocks until somebody connects, so the tests call it after connect_live has succeeded.
  void accept_peer() { peer_ = ::accept(fd_, nullptr, nullptr); }
  // Everything until the writer closes.
  std::string read_all() const {
    std::string all;
    char buf[65536];
    // read gives 0 once the writer has closed and a negative number on an error; either one ends
    // the loop.
    ssize_t n = 0;
    while ((n = ::read(peer_, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
  // Setting peer_ back to -1 keeps the destructor from closing the same number again, which by
  // then may belong to another file.
  void close_peer() {
    ::close(peer_);
    peer_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  int peer_ = -1;
};

TEST(RunnerLive, EventsArriveLineByLineInOrder) {
  tr_test::TempDir dir;
  // Nobody listens yet, and that gives an empty result and not an exception.
  EXPECT_FALSE(tr_webtest::connect_live(dir / "live.sock").has_value());
  LiveListener listener(dir / "live.sock");
  std::optional<tr_webtest::LiveSink> sink = tr_webtest::connect_live(dir / "live.sock");
  ASSERT_TRUE(sink.has_value());
  listener.accept_peer();
  std::string received;
  // Reads while the run is writing. The frames carry whole pictures, and reading them only after
  // the run could leave the writer waiting on a full socket.
  std::thread reader([&] { received = listener.read_all(); });
  {
    // The inner block matters: the runner has to be gone before the reader is joined, so that it
    // holds no copy of the sink any longer.
    runner::Runner r = rig().make(milliseconds(200), "live");
    runner::RunOutcome out = std::move(r)
                                 .with_live(sink, "a2b3c4")
                                 .run(runner_test_of({
                                     {"open", "/shop", ""},
                                     {"// note", "", ""},
                                     {"assertText", "id=head", "line\nfeed \"quoted\""},
                                 }));
    EXPECT_FALSE(out.passed);
    // Gives up the test's own copy of the sink. The reader returns only when the writing end is
    // closed, so without this the join below would wait forever.
    sink.reset();
  }
  reader.join();
  std::vector<Value> events;
  std::size_t start = 0;
  // Each event is one line and ends in a line feed, the last one too. The line feed inside the
  // third command's value must therefore arrive escaped, or it would split its event in two.
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line without its line feed";
    const std::string line = received.substr(start, end - start);
    Value v = tr_core::json::parse(line);
    // Writing the parsed event again gives the same bytes only if the sender used the same compact
    // form.
    EXPECT_EQ(tr_core::json::write(v), line) << "not compact with sorted keys";
    EXPECT_EQ(v.at("run_id"), "a2b3c4");
    events.push_back(std::move(v));
    start = end + 1;
  }
  std::vector<std::string> kinds;
  for (const auto& e : events) {
    std::string k = e.at("type").get<std::string>();
    // Steps are told apart by state and index, giving for example "step ok 0"; other events keep
    // their bare type.
    if (k == "step") k += " " + e.at("state").get<std::string>() + " " + std::to_string(e.at("index").get<int>());
    kinds.push_back(k);
  }
  // The comment at index 1 causes no event at all. Each finished step is followed by a frame, the
  // failed one included.
  EXPECT_EQ(kinds, (std::vector<std::string>{"run_start", "step running 0", "step ok 0", "frame", "step running 2",
                                             "step fail 2", "frame", "run_end"}));
  // Must be an ASSERT, as the lines below index up to events[7].
  ASSERT_EQ(events.size(), 8U);
  // The run is announced with the steps that will count, so the comment is left out while
  // assertText keeps its index 2.
  EXPECT_EQ(events[0].at("steps").size(), 2U);
  EXPECT_EQ(
      events[0].at("steps")[1],
      (Value{{"command", "assertText"}, {"index", 2}, {"target", "id=head"}, {"value", "line\nfeed \"quoted\""}}));
  EXPECT_EQ(events[0].at("base_url"), rig().site.url());
  EXPECT_TRUE(events[2].at("error").is_null());
  EXPECT_EQ(events[5].at("error"), R"(text of id=head is "Hello world", expected "line\nfeed \"quoted\"")");
  EXPECT_EQ(events[3].at("url"), rig().site.url() + "/shop");
  EXPECT_TRUE(events[3].at("png").get<std::string>().starts_with("iVBORw0KGgo"));
  // Compared as a whole, so that a field added to run_end shows up here.
  EXPECT_EQ(events[7], (Value{{"final_url", rig().site.url() + "/shop"},
                              {"passed", false},
                              {"run_id", "a2b3c4"},
                              {"title", "Shop"},
                              {"type", "run_end"}}));
}

TEST(RunnerLive, AListenerThatNeverReadsOrClosesDoesNotStopTheRun) {
  tr_test::TempDir dir;
  // Two ways for a listener to be of no use: one stays connected and never reads, the other is
  // already gone when the run begins.
  for (bool closes : {false, true}) {
    // Each round binds a path of its own, since a socket's file stays behind when the socket is
    // closed and binding to it again would fail.
    const fs::path sock = dir / (closes ? "closes.sock" : "stuck.sock");
    // A small receive buffer, and nobody calls read_all() here, so what is sent stays unread.
    LiveListener listener(sock, 4096);
    std::optional<tr_webtest::LiveSink> sink = tr_webtest::connect_live(sock);
    ASSERT_TRUE(sink.has_value());
    listener.accept_peer();
    // Writing to a closed peer raises SIGPIPE, which by default ends the process. Getting past the
    // run shows that the sink keeps that away from it.
    if (closes) listener.close_peer();
    std::vector<std::vector<std::string>> commands{{"open", "/shop", ""}};
    // Eight echoes after the open give the sink plenty of further events once it has failed, and
    // nine steps to count.
    for (int i = 0; i < 8; ++i) commands.push_back({"echo", "x", ""});
    // The time the run spends handing its events to the sink, which other work on a busy machine
    // does not stretch as it stretches the run's steps.
    std::mutex timing;
    std::chrono::steady_clock::duration in_sink{};
    // Wraps a copy of the real sink and adds up the time spent in each call. The call itself is
    // made outside the lock, which guards only the sum.
    tr_webtest::LiveSink timed = [&, inner = *sink](const tr_core::json::Value& event) {
      const auto start = std::chrono::steady_clock::now();
      inner(event);
      const std::lock_guard hold(timing);
      in_sink += std::chrono::steady_clock::now() - start;
    };
    runner::Runner r = rig().make(milliseconds(200), "stuck");
    runner::RunOutcome out = std::move(r).with_live(timed, "r").run(runner_test_of(commands));
    EXPECT_TRUE(out.passed) << closes;
    EXPECT_EQ(out.steps.size(), 9U);
    // A closed listener costs no wait; a stuck one one write's 2 s, after which the sink is dropped.
    EXPECT_LT(in_sink, milliseconds(closes ? 1000 : 3000))
        << closes << ": " << std::chrono::duration_cast<milliseconds>(in_sink).count() << " ms in the sink";
  }
}

TEST(RunnerLive, FramesComeAtMostEvery700MsWhileWaitingAndNeverWithoutASink) {
  std::vector<Value> events;
  // The wait of 2100 ms in the second command overrides this limit of 200 ms and gives the frames
  // time to appear.
  runner::Runner r = rig().make(milliseconds(200), "frames");
  runner::RunOutcome out =
      std::move(r)
          .with_live([&](const Value& e) { events.push_back(e); }, "f1")
          .run(runner_test_of({{"open", "/shop", ""}, {"waitForElementVisible", "id=hidden", "2100"}}));
  EXPECT_EQ(*out.steps.at(1).error, "timed out after 2100 ms waiting for id=hidden to be visible");
  std::vector<std::string> kinds;
  for (const auto& e : events)
    kinds.push_back(e.at("type").get<std::string>() +
                    (e.contains("state") ? " " + e.at("state").get<std::string>() : ""));
  // Must hold before the iterators are moved on by five.
  ASSERT_GE(kinds.size(), 5U);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 5),
            (std::vector<std::string>{"run_start", "step running", "step ok", "frame", "step running"}));
  // From here to "step fail" lies just the wait of the second command, so the frame that follows
  // the open is not counted.
  const auto waiting = kinds.begin() + 5;
  const auto failed = std::find(waiting, kinds.end(), "step fail");
  ASSERT_NE(failed, kinds.end());
  const auto during = std::count(waiting, failed, "frame");
  // 2100 ms with 700 ms between frames makes about three; one fewer or one more is allowed for the
  // time that taking a picture needs.
  EXPECT_GE(during, 2);
  EXPECT_LE(during, 4);

  // Without a sink only the failure and final screenshots are taken.
  webtest_fixture::RecordingProxy proxy("127.0.0.1",
                                        std::stoi(rig().driver.url().substr(rig().driver.url().rfind(':') + 1)));
  // A browser of its own, because the shared session talks to the driver directly and the proxy
  // would see none of its requests.
  auto watched = std::make_shared<const wd::Session>(wd::Session::create(
      proxy.url(), drv::capabilities(tr_core::config::TestConfig{}, rig().driver.browser(), false, false)));
  runner::Runner quiet(watched, rig().site.url(), milliseconds(200), rig().home / "quiet");
  // The wait of 800 ms is longer than the 700 ms between frames, so a frame taken without a sink
  // would turn up in the count.
  out = std::move(quiet).run(
      runner_test_of({{"open", "/shop", ""}, {"echo", "x", ""}, {"waitForElementVisible", "id=hidden", "800"}}));
  // rig() knows nothing of this browser, so it has to be ended here.
  watched->quit();
  EXPECT_FALSE(out.passed);
  int shots = 0;
  for (const auto& seen : proxy.seen()) shots += seen.path.ends_with("/screenshot") ? 1 : 0;
  // One for the step that failed and one at the end of the run; echo and open must not add any.
  EXPECT_EQ(shots, 2);
}

TEST(RunnerLink, OverTheExtensionLinkTheRunnerClearsWithItsScriptAndRefusesTouch) {
  // The link stands in for the extension and drives a second browser of its own, apart from the
  // one in rig(). The test keeps a pointer to it so that it can end the link later.
  auto link = std::make_shared<webtest_fixture::StandInLink>(wd::Session::create(
      rig().driver.url(), drv::capabilities(tr_core::config::TestConfig{}, rig().driver.browser(), false, false)));
  auto session = std::make_shared<const wd::Session>(wd::Session::external(link));
  tr_test::TempDir dir;
  runner::Runner r(session, rig().site.url(), milliseconds(300), dir / "shots");
  r.step(tr_browser::side::SideCommand::make("open", "/shop", ""));
  // type has to empty the field first. The old value is "abc", so reading back exactly "xyz"
  // proves that the clearing worked over the link as well.
  EXPECT_EQ(step_failure(r, "type", "id=name", "xyz"), "passed");
  EXPECT_EQ(step_failure(r, "assertValue", "id=name", "xyz"), "passed");
  EXPECT_EQ(step_failure(r, "assertNotEditable", "id=name", ""), "id=name is editable");
  EXPECT_EQ(step_failure(r, "assertNotEditable", "id=off", ""), "passed");
  EXPECT_EQ(step_failure(r, "executeAsyncScript", "arguments[0](5);", "five"), "passed");
  EXPECT_EQ(r.vars().at("five"), 5);
  const std::string h1 = step_failure(r, "type", "id=head", "x");
  // The message ends with a description of the element, so only its beginning is compared.
  EXPECT_TRUE(
      h1.starts_with("invalid element state: only inputs, textareas and contenteditable elements can be cleared, not "))
      << h1;
  const std::string ro = step_failure(r, "type", "id=ro", "x");
  // The element is described in the middle of this message, hence the check of both ends.
  EXPECT_TRUE(ro.starts_with("invalid element state: element ") && ro.ends_with(" is disabled or read-only")) << ro;
  const std::string remote = " isn't supported on --target remote (the extension drives one desktop Chrome tab)";
  EXPECT_EQ(step_failure(r, "swipeUp", "", ""), "touch swipes and scrolls (swipe*, scroll*)" + remote);
  // The refusal does not depend on the target: a swipe on an element is turned down just like one
  // on the whole screen.
  EXPECT_EQ(step_failure(r, "swipeLeft", "id=btn", ""), "touch swipes and scrolls (swipe*, scroll*)" + remote);
  EXPECT_EQ(step_failure(r, "hideKeyboard", "", ""), "hideKeyboard" + remote);

  // Once the tab is gone a pause ends at once with the reason, and a failed verify stops the run.
  link->end("the tab was closed");
  const auto start = std::chrono::steady_clock::now();
  // The reason given to end() becomes the step's error, and the limit of 1000 ms below shows that
  // the 5000 ms were not slept through.
  EXPECT_EQ(step_failure(r, "pause", "5000", ""), "the tab was closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  // A failed verify normally lets the run go on. With the link ended it is the last step, so the
  // echo adds neither a step nor a line to the log.
  runner::RunOutcome out = std::move(r).run(runner_test_of({{"verifyText", "id=head", "x"}, {"echo", "after", ""}}));
  EXPECT_EQ(out.steps.size(), 1U);
  EXPECT_TRUE(out.log.empty());
  // The browser behind the link belongs to this test alone and outlives the ended link, so it is
  // quit directly. An error at this point no longer matters for the result.
  try {
    link->chrome().quit();
  } catch (const std::exception&) {
  }
}

}  // namespace
