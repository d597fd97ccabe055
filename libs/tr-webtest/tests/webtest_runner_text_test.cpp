// The runner's pure pieces: locators, addresses, key names, script arguments, white space, distances, wait limits,
// failed-request lines, step descriptions and the native-app test.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "tr_browser/appium.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_webtest/runner.hpp"

namespace {

namespace runner = tr_webtest::runner;
using runner::Location;
using tr_core::json::Value;

// Runs f and returns the text of a tr_core::Error it throws, so a test can check an error message
// with a plain string comparison. When f returns normally the result is "no failure", which
// matches none of the expected prefixes, so a missing error shows up as a failed check. Exceptions
// of other types pass through to the test framework.
std::string text_failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const tr_core::Error& e) {
    return e.chain();
  }
  return "no failure";
}

// Each locator is resolved twice, once as on a web page and once as in an app. An unprefixed name
// such as "Login" becomes an id selector on a page but an accessibility id in an app. Prefixes are
// case-sensitive, so "Id=x" is taken whole as a name, and only the first "=" splits, which keeps
// the one inside 'x=y'. On pages "class=" is no prefix either: the entire text becomes the id.
TEST(RunnerLocators, LocatorsMapToStrategiesOnPagesAndInApps) {
  struct Case {
    const char* locator;
    Location web;
    Location app;
  } cases[] = {
      {"id=main", {"css selector", R"([id="main"])"}, {"id", "main"}},
      {"name=q", {"css selector", R"([name="q"])"}, {"name", "q"}},
      {"class=btn", {"css selector", R"([id="class=btn"])"}, {"class name", "btn"}},
      {"className=btn", {"css selector", R"([id="className=btn"])"}, {"class name", "btn"}},
      {"css=a > b", {"css selector", "a > b"}, {"css selector", "a > b"}},
      {"link=Next page", {"link text", "Next page"}, {"link text", "Next page"}},
      {"linkText=Next", {"link text", "Next"}, {"link text", "Next"}},
      {"partialLinkText=Ne", {"partial link text", "Ne"}, {"partial link text", "Ne"}},
      {"xpath=//a[@href='x=y']", {"xpath", "//a[@href='x=y']"}, {"xpath", "//a[@href='x=y']"}},
      {"//div[1]", {"xpath", "//div[1]"}, {"xpath", "//div[1]"}},
      {"(//a)[2]", {"xpath", "(//a)[2]"}, {"xpath", "(//a)[2]"}},
      {"   //x  ", {"xpath", "//x"}, {"xpath", "//x"}},
      {"#cart", {"css selector", "#cart"}, {"accessibility id", "#cart"}},
      {".item", {"css selector", ".item"}, {"accessibility id", ".item"}},
      {"[data-x]", {"css selector", "[data-x]"}, {"accessibility id", "[data-x]"}},
      {"Login", {"css selector", R"([id="Login"])"}, {"accessibility id", "Login"}},
      {"", {"css selector", R"([id=""])"}, {"accessibility id", ""}},
      {"accessibilityId=Buy", {"accessibility id", "Buy"}, {"accessibility id", "Buy"}},
      {"accessibility id=Buy", {"accessibility id", "Buy"}, {"accessibility id", "Buy"}},
      {"uiautomator=new UiSelector()",
       {"-android uiautomator", "new UiSelector()"},
       {"-android uiautomator", "new UiSelector()"}},
      {"predicate=name == 'a'", {"-ios predicate string", "name == 'a'"}, {"-ios predicate string", "name == 'a'"}},
      {"classChain=**/XCUIElementTypeCell",
       {"-ios class chain", "**/XCUIElementTypeCell"},
       {"-ios class chain", "**/XCUIElementTypeCell"}},
      {"Id=x", {"css selector", R"([id="Id=x"])"}, {"accessibility id", "Id=x"}},
      {"name=a\\\"b", {"css selector", R"([name="a\\\"b"])"}, {"name", "a\\\"b"}},
  };
  for (const auto& c : cases) {
    // A page locator turned into a CSS attribute selector has its backslashes and quotes escaped:
    // the last row's a\"b becomes a\\\"b between the quotes. The app form passes the same text on
    // unchanged.
    EXPECT_EQ(runner::locator_in(c.locator, false), c.web) << c.locator;
    EXPECT_EQ(runner::locator_in(c.locator, true), c.app) << c.locator;
  }
}

// An address starting with "/" replaces the base's path, while a relative one is appended after
// the base's trailing slashes are reduced to a single one. An empty address gives the base without
// its trailing slash, and one with its own scheme, including about: and data:, ignores the base.
// Dot segments are kept, so "../a" is not collapsed.
TEST(RunnerAddresses, AddressesResolveAgainstTheBase) {
  struct Case {
    const char* base;
    const char* address;
    const char* resolved;
  } cases[] = {
      {"http://host:8080", "/p", "http://host:8080/p"},
      {"http://host:8080/app/x", "/p", "http://host:8080/p"},
      {"localhost:3000/app", "/x", "localhost:3000/x"},
      {"http://host/app/", "cart?x=1", "http://host/app/cart?x=1"},
      {"http://host/app/", "", "http://host/app"},
      {"http://host", "about:blank", "about:blank"},
      {"http://host", "data:text/html,<p>", "data:text/html,<p>"},
      {"http://host", "https://other/a", "https://other/a"},
      {"http://host///", "../a", "http://host/../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(runner::resolve_url(c.base, c.address), c.resolved) << c.base << c.address;
}

TEST(RunnerText, KeyNamesBecomeWebDriverKeys) {
  EXPECT_EQ(runner::special_keys("hello${KEY_ENTER}"), "hello\xee\x80\x87");
  // Names match by exact case, and an unknown name stays in the text as written instead of raising
  // an error.
  EXPECT_EQ(runner::special_keys("${KEY_enter}${KEY_F1}"), "${KEY_enter}${KEY_F1}");
  EXPECT_EQ(runner::special_keys("${KEY_PAGE_DOWN}${KEY_PGDN}"), "\xee\x80\x8f\xee\x80\x8f");
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \x84 escape.
  const std::string keys =
      "a\xee\x80\x84"
      "b\xee\x80\x8c\xee\x80\x83";
  EXPECT_EQ(runner::special_keys("a${KEY_TAB}b${KEY_ESCAPE}${KEY_BACKSPACE}"), keys);
}

// A script that does not start with "mobile:" is passed through with its blanks intact. A mobile
// one is trimmed and cut at the JSON object, which becomes the single argument; without an object
// the argument list stays empty.
TEST(RunnerText, MobileScriptsSplitIntoANameAndOneObject) {
  const runner::ScriptCall plain = runner::script_args("  return 1 ");
  EXPECT_EQ(plain.script, "  return 1 ");
  EXPECT_TRUE(plain.args.empty());
  const runner::ScriptCall scroll = runner::script_args(R"( mobile: scroll {"direction": "down"} )");
  EXPECT_EQ(scroll.script, "mobile: scroll");
  // Stops the test here if the list is empty, since the next line reads its first element.
  ASSERT_EQ(scroll.args.size(), 1U);
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(scroll.args[0], (Value{{"direction", "down"}}));
  const runner::ScriptCall hide = runner::script_args("mobile: hideKeyboard ");
  EXPECT_EQ(hide.script, "mobile: hideKeyboard");
  EXPECT_TRUE(hide.args.empty());
  // One text holds malformed JSON, the other a complete object followed by stray text; both must
  // be refused.
  for (const char* bad : {"mobile: scroll {\"direction\": }", "mobile: scroll {} x"}) {
    EXPECT_TRUE(text_failure([&] {
                  (void)runner::script_args(bad);
                }).starts_with("the arguments of \"mobile: scroll \" must be a JSON object: "))
        << bad;
  }
}

TEST(RunnerText, WhiteSpaceRunsBecomeOneBlank) {
  EXPECT_EQ(runner::normalize_ws("  two\n\t  words "), "two words");
  EXPECT_EQ(runner::normalize_ws(" \n\t "), "");
  // The bytes are a no-break space (U+00A0) followed by an em space (U+2003), so a mixed run of
  // Unicode blanks must also shrink to one ordinary blank, while the two-byte é survives.
  const std::string spaced =
      "a\xc2\xa0\xe2\x80\x83"
      "b é";
  EXPECT_EQ(runner::normalize_ws(spaced), "a b é");
}

// Blank text yields the fallback, 42 here. A percentage is taken of the reference and rounded with
// halves going away from zero: 12.5% of 100 is 12.5 and gives 13, and -12.5% gives -13.
TEST(RunnerText, DistancesArePixelsOrShares) {
  struct Case {
    const char* text;
    // Needed only for percentages; plain pixel values work without it.
    std::optional<std::int64_t> reference;
    std::int64_t px;
  } cases[] = {
      {"", 100, 42},           {"  ", std::nullopt, 42}, {"200", std::nullopt, 200}, {"-40", std::nullopt, -40},
      {"+7", std::nullopt, 7}, {"50%", 390, 195},        {"12.5%", 100, 13},         {"-12.5%", 100, -13},
      {" 30 % ", 200, 60},
  };
  for (const auto& c : cases) EXPECT_EQ(runner::distance(c.text, c.reference, 42), c.px) << c.text;
  // Malformed text raises an error instead of using the fallback. One sign is accepted but not
  // two, and numbers beyond 64 bits are reported as too large or too small according to their
  // sign.
  struct Bad {
    const char* text;
    std::optional<std::int64_t> reference;
    const char* starts;
  } bad[] = {
      {"50%", std::nullopt, "a % distance needs the screen size"},
      {"abc%", 100, "bad distance \"abc%\": "},
      {"10px", 100, "distance must be pixels or N%, got \"10px\": "},
      {"++1", 100, "distance must be pixels or N%, got \"++1\": invalid digit found in string"},
      {"99999999999999999999", 100, "distance must be pixels or N%, got \"99999999999999999999\": number too large"},
      {"-99999999999999999999", 100, "distance must be pixels or N%, got \"-99999999999999999999\": number too small"},
  };
  for (const auto& b : bad) {
    EXPECT_TRUE(text_failure([&] { (void)runner::distance(b.text, b.reference, 0); }).starts_with(b.starts)) << b.text;
  }
}

// Unlike distances, unusable limits raise no error: negative, fractional, suffixed, empty or
// overflowing text all give 15000 ms. Zero is a valid limit and is kept.
TEST(RunnerText, WaitLimitsAreWholeMillisecondsElseFifteenSeconds) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* value;
    ms limit;
  } cases[] = {{"2500", ms(2500)}, {"  +300  ", ms(300)}, {"-5", ms(15000)},
               {"1.5", ms(15000)}, {"3s", ms(15000)},     {"", ms(15000)},
               {"+", ms(15000)},   {"-", ms(15000)},      {"99999999999999999999", ms(15000)},
               {"0", ms(0)}};
  for (const auto& c : cases) EXPECT_EQ(runner::Runner::wait_limit(c.value), c.limit) << c.value;
}

TEST(RunnerText, BrowserLogLinesOfFailedLoadsGiveTheStatusAndAddress) {
  EXPECT_EQ(runner::failed_resource("http://h/app.js - Failed to load resource: the server responded with a status of "
                                    "404 (Not Found)"),
            "404 http://h/app.js");
  // A load that failed without an HTTP status gives no result, and neither does a line whose
  // status is blank.
  EXPECT_EQ(runner::failed_resource("http://h/x - Failed to load resource: net::ERR_CONNECTION_REFUSED"), std::nullopt);
  EXPECT_EQ(runner::failed_resource("boom"), std::nullopt);
  EXPECT_EQ(runner::failed_resource("u - Failed to load resource: status of   "), std::nullopt);
}

TEST(RunnerOutcome, StepsAreDescribedWithTheirQuotedValue) {
  runner::StepResult open{0, "open", "/", "", true, std::nullopt, 3};
  runner::StepResult pause{1, "pause", "", "500", true, std::nullopt, 500};
  runner::StepResult type{2, "type", "id=q", "a\"b\\c\td\n\x01", false, "boom", 1};
  EXPECT_EQ(runner::describe_step(open), "open /");
  EXPECT_EQ(runner::describe_step(pause), "pause \"500\"");
  EXPECT_EQ(runner::describe_step(type), "type id=q \"a\\\"b\\\\c\\td\\n\\u{1}\"");
  runner::RunOutcome outcome;
  EXPECT_EQ(outcome.first_failure(), nullptr);
  // The steps are deliberately out of index order, with two failures: type (index 2) comes before
  // pause (index 1). The expected index 2 shows that position in the list decides, not the
  // smallest index.
  outcome.steps = {open, type, pause};
  outcome.steps[2].ok = false;
  ASSERT_NE(outcome.first_failure(), nullptr);
  EXPECT_EQ(outcome.first_failure()->index, 2U);
}

// The platform name matches in differing case, an empty browserName counts as no browser, and a
// missing platformName means not native.
TEST(RunnerText, NativeAppsArePhonePlatformsWithoutABrowser) {
  EXPECT_TRUE(tr_browser::appium::is_native(Value{{"platformName", "iOS"}}));
  EXPECT_FALSE(tr_browser::appium::is_native(Value{{"platformName", "Android"}, {"browserName", "Chrome"}}));
  EXPECT_TRUE(tr_browser::appium::is_native(Value{{"platformName", "android"}, {"browserName", ""}}));
  EXPECT_FALSE(tr_browser::appium::is_native(Value{{"platformName", "Windows"}}));
  EXPECT_FALSE(tr_browser::appium::is_native(Value{{"browserName", ""}}));
}

TEST(RunnerCommands, TheTableHoldsSixtyEightDistinctNames) {
  // The set merges equal names, so the size counts distinct ones; adding or removing a command
  // means changing the number below.
  std::set<std::string_view> names(runner::kCommands.begin(), runner::kCommands.end());
  EXPECT_EQ(names.size(), 68U);
  EXPECT_EQ(runner::kCommands.front(), "open");
  EXPECT_EQ(runner::kCommands.back(), "hideKeyboard");
  // Each web-only name must also be in the command table, so renaming a command there means
  // renaming it in both lists.
  for (std::string_view w : runner::kWebOnly) EXPECT_TRUE(names.contains(w)) << w;
}

}  // namespace
