// The web test entry without a browser: where written tests are saved, the
// visual verdict through a fake Messages service, recording a run, browser.json
// and the checks made before any browser starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "learn_fixture.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_webtest/mod.hpp"

namespace {

namespace fs = std::filesystem;
namespace webtest = tr_webtest;
using learn_test::claude_reply;
using learn_test::error_of;
using tr_core::json::Value;

// Creates the missing folders first and writes the bytes unchanged. The stream is a temporary that
// closes at the end of the statement, so the file is complete when the caller goes on.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

webtest::runner::StepResult step(std::uint64_t index, std::string command, std::string target, bool ok,
                                 std::optional<std::string> error = std::nullopt, std::uint64_t ms = 10) {
  webtest::runner::StepResult s;
  s.index = index;
  s.command = std::move(command);
  s.target = std::move(target);
  s.ok = ok;
  s.error = std::move(error);
  s.ms = ms;
  return s;
}

// Runs the entry's functions on a temporary home folder, with the fake service in place of the
// real one. The helpers make the router, the outcome and the options, and a test then reads the
// report, the store or the requests the service received.
class EntryTest : public learn_test::LearnTest {
 protected:
  // A Claude-only router in the given mode, on the fake service.
  tr_core::llm::Router claude_only(tr_core::config::LlmMode mode = tr_core::config::LlmMode::hybrid) {
    tr_core::llm::claude::Options o;
    o.base_url = fake_.url();
    o.timeout = std::chrono::milliseconds(20'000);
    // Waiting between attempts does nothing here, so a retry wouldn't slow the tests.
    o.sleep = [](std::chrono::milliseconds) {};
    std::optional<tr_core::llm::Backend> claude(std::in_place, std::in_place_type<tr_core::llm::claude::ClaudeClient>,
                                                "test-key", "claude-test", "claude-test-fast", o);
    return tr_core::llm::Router(std::nullopt, std::move(claude), mode);
  }

  // A run that passed on its own, with `shots` screenshots holding "png-1", "png-2", ...
  webtest::runner::RunOutcome passed_run(int shots) {
    webtest::runner::RunOutcome o;
    o.passed = true;
    o.steps = {step(0, "open", "/", true), step(1, "assertTitle", "Shop", true)};
    // Counting from 1 makes each file's content tell its place, which lets a test see from the
    // request which screenshot was sent. With 0 shots the list stays empty and no file is written.
    for (int i = 1; i <= shots; ++i) {
      const fs::path p = home_.path() / "screenshots" / "r1" / ("shot-" + std::to_string(i) + ".png");
      write_text(p, "png-" + std::to_string(i));
      o.screenshots.push_back(p);
    }
    return o;
  }

  // The judged data holds only a pointer to the outcome, so the outcome must outlive the call. A
  // temporary passed as the argument does, because it lives until the full expression ends.
  webtest::TestReport record(const webtest::runner::RunOutcome& outcome, const webtest::TestOptions& options,
                             const tr_core::llm::Router& router) {
    webtest::Judged judged{.run_id = "run222",
                           .url = "http://127.0.0.1:9/shop",
                           .verify = "the cart shows one item",
                           .name = "Cart",
                           .outcome = &outcome,
                           .side_path = home_.path() / "cart.side"};
    return webtest::judge_and_record(store(), router, where_, judged, options);
  }

  // Turns off reflection but leaves the visual check at its default, which is on. A test that
  // wants no check has to switch it off itself.
  static webtest::TestOptions quiet_options() {
    webtest::TestOptions o;
    o.reflect = false;
    return o;
  }
};

TEST_F(EntryTest, VisualCheckSendsTheFinalScreenshotFirstAndTheTextsAsWritten) {
  // One answer is set and serves both checks of this test.
  fake_.answer(tr_core::json::write(Value{{"verdict", "unsure"}, {"issues", Value::array({"cut-off banner"})}}));
  const auto router = claude_only();
  const auto one = passed_run(1);
  auto verdict = webtest::visual_check(store(), router, "http://127.0.0.1:9/shop", "the cart shows one item", one);
  EXPECT_EQ(verdict.verdict, "unsure");
  EXPECT_EQ(verdict.issues, std::vector<std::string>{"cut-off banner"});

  // Three screenshots and a failed outcome change both the number of images and the sentences in
  // the prompt.
  auto failed = passed_run(3);
  failed.passed = false;
  (void)webtest::visual_check(store(), router, "http://127.0.0.1:9/shop", "the cart shows one item", failed);

  const auto bodies = fake_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string system = bodies[0]["system"];
  EXPECT_EQ(system,
            "You review screenshots from an automated web test. Judge whether the page visibly satisfies what the "
            "user asked to verify, and look for obvious layout problems: overlapping or cut-off content, unreadable "
            "text, missing images, error banners, blank areas where content should be. Answer \"unsure\" if the "
            "screenshots can't show it. List concrete issues only.");
  // The length catches a change in the instructions that the comparison above was edited to match.
  EXPECT_EQ(system.size(), 354u);
  EXPECT_EQ(bodies[0]["max_tokens"], 2000);
  const auto& first = bodies[0]["messages"][0]["content"];
  // The content is one image and the text, which comes last; with two images the size is 3.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["source"]["data"], "cG5nLTE=");  // png-1
  EXPECT_EQ(first[1]["text"],
            "What should be true: the cart shows one item\nURL: http://127.0.0.1:9/shop\nAutomated steps all "
            "passed.\nThe screenshots are the final state.");
  const auto& second = bodies[1]["messages"][0]["content"];
  ASSERT_EQ(second.size(), 3u);
  // Three shots were there and two are sent, so "png-1" must not appear.
  EXPECT_EQ(second[0]["source"]["data"], "cG5nLTM=");  // png-3, the final one
  EXPECT_EQ(second[1]["source"]["data"], "cG5nLTI=");  // png-2
  EXPECT_EQ(second[2]["text"],
            "What should be true: the cart shows one item\nURL: http://127.0.0.1:9/shop\nAutomated steps "
            "failed.\nThe screenshots are the final state and the state at the first failure.");
}

// Each case gives the service one verdict for a run whose steps passed, then looks at the status
// in the report and in the store.
TEST_F(EntryTest, OnlyAVerdictOfExactlyFailTurnsAPassIntoAFail) {
  const auto router = claude_only();
  struct Case {
    std::string verdict;
    std::string status;
  };
  // "Fail" with a capital is outside the schema's list but is still kept as the verdict. It
  // doesn't change the status, because the comparison is with the exact word "fail".
  const Case cases[] = {{"pass", "pass"}, {"Fail", "pass"}, {"unsure", "pass"}, {"fail", "fail"}};
  int n = 0;
  for (const auto& c : cases) {
    fake_.answer(tr_core::json::write(Value{{"verdict", c.verdict}, {"issues", Value::array({"overlap"})}}));
    auto outcome = passed_run(1);
    // The id is the key of the stored run, so each case needs a new one, from "run1" to "run4".
    webtest::Judged judged{.run_id = "run" + std::to_string(++n),
                           .url = "http://127.0.0.1:9/",
                           .verify = "v",
                           .name = "n",
                           .outcome = &outcome};
    const auto report = webtest::judge_and_record(store(), router, where_, judged, quiet_options());
    EXPECT_EQ(report.run.status, c.status) << c.verdict;
    // This stops the test before the next check reads a verdict that isn't there.
    ASSERT_TRUE(report.run.visual) << c.verdict;
    EXPECT_EQ(report.run.visual->verdict, c.verdict);
    EXPECT_EQ(report.visual_skipped, std::nullopt);
    EXPECT_EQ(tr_webtest::stored_run(store(), report.run.id).status, c.status);
  }
}

TEST_F(EntryTest, SkipReasonsComeInOrderAndFailuresOfTheCheckDoNotFailTheRun) {
  // The service would answer "fail", so a check that got through by mistake would show up as a
  // failed status.
  fake_.answer(tr_core::json::write(Value{{"verdict", "fail"}, {"issues", Value::array()}}));
  const auto with_claude = claude_only();
  const auto without = no_model();
  auto off = quiet_options();
  off.visual = false;
  // Here all three reasons apply at once and the first wins. The next two checks take the reasons
  // away one by one, so each shows the one that follows it.
  EXPECT_EQ(record(passed_run(0), off, without).visual_skipped, "disabled");
  EXPECT_EQ(webtest::visual_skip_reason(true, without, passed_run(0)), "no Claude API key");
  EXPECT_EQ(webtest::visual_skip_reason(true, with_claude, passed_run(0)), "no screenshots");

  // The local mode refuses the purpose although a key is there.
  const auto local_mode = claude_only(tr_core::config::LlmMode::local);
  // The outcome has a screenshot and the router has a key, so no skip reason applies and the check
  // is really tried.
  auto outcome = passed_run(1);
  webtest::Judged judged{.run_id = "runlocal", .url = "http://h/", .verify = "v", .name = "n", .outcome = &outcome};
  auto refused = webtest::judge_and_record(store(), local_mode, where_, judged, quiet_options());
  ASSERT_TRUE(refused.visual_skipped);
  // An error from the check becomes a skip reason after "failed: ", kept to a single line, and the
  // run keeps the status its steps gave it.
  EXPECT_EQ(refused.visual_skipped->rfind("failed: ", 0), 0u) << *refused.visual_skipped;
  EXPECT_EQ(refused.visual_skipped->find('\n'), std::string::npos);
  EXPECT_EQ(refused.run.status, "pass");
  // The refusal happens before anything is sent, so the service has seen no request up to this
  // point.
  EXPECT_EQ(fake_.requests(), 0u);

  // A screenshot deleted before the check.
  auto gone = passed_run(1);
  // The path stays in the outcome while the file is gone, so the list isn't empty and the failure
  // comes from reading the image.
  fs::remove(gone.screenshots.back());
  // The judged data is used again, so it needs a new id for the second record and a pointer to the
  // other outcome.
  judged.run_id = "rungone";
  judged.outcome = &gone;
  auto missing = webtest::judge_and_record(store(), with_claude, where_, judged, quiet_options());
  ASSERT_TRUE(missing.visual_skipped);
  EXPECT_EQ(missing.visual_skipped->rfind("failed: ", 0), 0u);
  EXPECT_EQ(missing.run.visual, std::nullopt);
  EXPECT_EQ(missing.run.status, "pass");
}

// Follows one failed run into the three places it is recorded: the run itself, an episode and an
// attempt on the linked task.
TEST_F(EntryTest, RecordingStoresTheRunAnEpisodeAndCompletesTheLinkedTask) {
  const auto goal = make_goal("Shop works");
  const auto task = add_tasks(goal.id, {new_task("a", "Check the cart")})[0];
  auto options = quiet_options();
  options.visual = false;
  options.task = task.id;
  webtest::runner::RunOutcome outcome;
  // The times add up to 1500 + 499 = 1999 ms, which the episode stores as 1 second: the rest is
  // dropped, not rounded. The second line of the error is there to show that the summary keeps
  // only the first.
  outcome.steps = {step(0, "open", "/", true, std::nullopt, 1500),
                   step(1, "click", "id=buy", false, "element id=buy not found\nmore", 499)};
  outcome.console_errors = {"TypeError: x"};
  const auto report = record(outcome, options, no_model());
  EXPECT_EQ(report.run.status, "fail");
  EXPECT_EQ(report.run.task_id, task.id);
  EXPECT_EQ(report.run.side_path, home_.path() / "cart.side");

  const auto episode = store().episode(report.run.episode_id);
  EXPECT_EQ(episode.kind, tr_core::learn::EpisodeKind::web_test);
  // The options name only the task; the goal in the next check is found through it.
  EXPECT_EQ(episode.task_id, task.id);
  EXPECT_EQ(episode.goal_id, goal.id);
  EXPECT_EQ(episode.duration_secs, 1);
  EXPECT_EQ(tr_core::json::write(episode.details), R"({"run_id":"run222","url":"http://127.0.0.1:9/shop"})");
  // The steps are numbered from 1 although their indexes start at 0, and the host keeps its port.
  EXPECT_EQ(episode.summary,
            "Web test on 127.0.0.1:9\nURL: http://127.0.0.1:9/shop\nWhat was verified: the cart shows one "
            "item\nResult: fail\nSteps:\n  1. open / ok\n  2. click id=buy FAILED: element id=buy not "
            "found\nConsole errors: TypeError: x\n");

  const auto attempts = store().attempts(task.id);
  // The failed run counts as one attempt on the task, and its notes name the run and the step that
  // failed.
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].outcome, tr_core::model::Outcome::fail);
  EXPECT_EQ(attempts[0].notes, "web test run222 failed at click id=buy");

  // A task id that names no task is kept on the run and completes nothing.
  options.task = "nosuch";
  webtest::runner::RunOutcome ok;
  ok.passed = true;
  webtest::Judged judged{.run_id = "run333", .url = "http://h/", .verify = "v", .name = "n", .outcome = &ok};
  const auto unlinked = webtest::judge_and_record(store(), no_model(), where_, judged, options);
  EXPECT_EQ(tr_webtest::stored_run(store(), "run333").task_id, "nosuch");
  // The run keeps the unknown id as text, but the episode is left without a task.
  EXPECT_EQ(store().episode(unlinked.run.episode_id).task_id, std::nullopt);
}

// The path is built from the folder the test is written in and a file name made from the test's
// name. Inside a repository it goes below the repository's root, elsewhere below the home folder.
TEST_F(EntryTest, WrittenTestsAreSavedUnderTheRepositoryOrTheHomeFolder) {
  const fs::path repo = home_.path() / "work" / "shop";
  // The .git folder alone marks the repository, and a start in src must still find it one level
  // up.
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "src");
  const fs::path outside = home_.path() / "loose";
  fs::create_directories(outside);
  struct Case {
    fs::path folder;
    std::string name;
    fs::path expected;
  };
  // A run of other characters becomes one hyphen, with none left at the ends. In "Café menu" the
  // accented letter and the space together give "caf-menu". A name with nothing usable becomes
  // "test", and a long one is cut to 50 characters: 30 + 1 + 19.
  const Case cases[] = {
      {repo / "src", "Login: wrong password!", repo / "tests/tallowreach/login-wrong-password.side"},
      {repo, "Café menu", repo / "tests/tallowreach/caf-menu.side"},
      {outside, "!!!", home_.path() / "tests/test.side"},
      {outside, "", home_.path() / "tests/test.side"},
      {outside, std::string(30, 'a') + " " + std::string(30, 'b'),
       home_.path() / "tests" / (std::string(30, 'a') + "-" + std::string(19, 'b') + ".side")},
  };
  // Asking for a path doesn't create the file, which is why two cases can both expect test.side.
  for (const auto& c : cases) EXPECT_EQ(webtest::auto_save_path(where_, c.folder, c.name), c.expected) << c.name;

  // Once the file exists, the same name gets "-2" instead of overwriting it.
  write_text(repo / "tests/tallowreach/login-wrong-password.side", "{}");
  EXPECT_EQ(webtest::auto_save_path(where_, repo, "Login: wrong password!"),
            repo / "tests/tallowreach/login-wrong-password-2.side");
  // A folder of that name counts as taken too, so the search goes on to "-3".
  fs::create_directories(repo / "tests/tallowreach/login-wrong-password-2.side");
  EXPECT_EQ(webtest::auto_save_path(where_, repo, "Login: wrong password!"),
            repo / "tests/tallowreach/login-wrong-password-3.side");
}

// Both tables pin plain text rules: which step errors point to the way the test was written, and
// which part of an address is its host.
TEST(WebTestText, AuthoringErrorsAndHosts) {
  // The phrases are matched with their case, so "Timed out" is not an authoring error while
  // "waitForText timed out after 5 s" is. A failed assertion isn't one either.
  const std::pair<std::string, bool> errors[] = {{"element id=x not found", true},
                                                 {"waitForText timed out after 5 s", true},
                                                 {"unsupported command \"Click\"", true},
                                                 {"invalid locator \"==\"", true},
                                                 {"element not interactable: hidden", true},
                                                 {"Timed out", false},
                                                 {"Not found", false},
                                                 {"", false},
                                                 {"assertTitle failed: expected \"A\"", false}};
  for (const auto& [text, authoring] : errors) EXPECT_EQ(webtest::is_authoring_error(text), authoring) << text;

  const std::pair<std::string, std::string> hosts[] = {
      {"HTTP://Shop.Example.COM:8080/path?q#f", "shop.example.com:8080"},
      {"shop.example.com/cart", "shop.example.com"},
      {"user@Host?x", "user@host"},
      {"", ""},
      {"file:///tmp/x", ""}};
  for (const auto& [url, host] : hosts) EXPECT_EQ(webtest::host_of(url), host) << url;
}

TEST_F(EntryTest, BrowserJsonReadsWithOrWithoutAFinalLineFeed) {
  const fs::path file = home_.path() / "browser.json";
  // The file hasn't been written yet, so this is the answer for a home folder where no browser was
  // shared.
  EXPECT_EQ(error_of([&] { (void)webtest::shared(where_); }),
            "no shared browser is open; open one in Tallowreach (Microbrowser → Browse) first");
  const tr_browser::browse::Shared expected{"http://127.0.0.1:9515", "abc123"};
  // The third text has an additional key, "pid", which the reader passes over.
  for (const std::string& text : {tr_browser::browse::write(expected), tr_browser::browse::write(expected) + "\n",
                                  std::string(R"({"webdriver":"http://127.0.0.1:9515","session":"abc123","pid":7})")}) {
    write_text(file, text);
    EXPECT_EQ(webtest::shared(where_), expected) << text;
  }
  // A file without the session must be an error that names the field, not a shared browser with an
  // empty session.
  write_text(file, R"({"webdriver":"http://127.0.0.1:9515"})");
  EXPECT_NE(error_of([&] { (void)webtest::shared(where_); }).find("missing field `session`"), std::string::npos);
}

// Gives prepare one bad set of options after another and expects the exact message, then shows
// that run_test makes the same checks before it contacts the driver.
TEST_F(EntryTest, TheTestIsCheckedBeforeAnyBrowserStarts) {
  const fs::path side = home_.path() / "shop.side";
  write_text(side, tr_browser::side::to_text(tr_browser::side::SideProject::single(
                       "Cart", "http://127.0.0.1:9", {tr_browser::side::SideCommand::make("open", "/", "")})));
  struct Case {
    webtest::TestOptions options;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({{}, "a URL is required unless --side is given"});
  // Spaces alone count as nothing to verify.
  cases.push_back({{.verify = "   ", .url = "http://shop"},
                   "say what to verify, e.g. tr test http://shop \"the cart total shows $19.99\""});
  cases.push_back({{.side = side, .test_name = "Checkout"}, "no test named Checkout in " + side.string()});
  // The empty message marks the case whose text comes partly from the system; for it only the file
  // name is looked for.
  cases.push_back({{.side = home_.path() / "missing.side"}, ""});
  cases.push_back({{.verify = "the key shows", .url = "file:///etc/passwd"},
                   "the browser opens only http and https addresses, not file:///etc/passwd"});
  cases.push_back({{.verify = "x", .url = "view-source:http://shop/"},
                   "the browser opens only http and https addresses, not view-source:http://shop/"});
  // A side file doesn't exempt the address given next to it from the check.
  cases.push_back({{.url = "data:text/html,x", .side = side},
                   "the browser opens only http and https addresses, not data:text/html,x"});
  for (const auto& c : cases) {
    const std::string got = error_of([&] { (void)webtest::prepare(c.options); });
    if (c.message.empty()) {
      EXPECT_NE(got.find("missing.side"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.message);
    }
  }
  // An empty text from error_of means that nothing was thrown, so the right test name is accepted.
  EXPECT_EQ(error_of([&] { (void)webtest::prepare({.side = side, .test_name = "Cart"}); }), "");
  // No browser is asked for: an unreachable driver would fail differently.
  auto config = tr_core::config::Config{};
  // The driver's port is closed, so any attempt to reach it would give a connection error in place
  // of the messages expected below.
  config.test.webdriver_url = "http://127.0.0.1:" + std::to_string(tr_test::closed_port());
  EXPECT_EQ(error_of([&] { (void)webtest::run_test(store(), no_model(), config, where_, {}); }),
            "a URL is required unless --side is given");
  EXPECT_EQ(error_of([&] {
              (void)webtest::run_test(store(), no_model(), config, where_,
                                      {.verify = "the key shows", .url = "file:///home/me/.ssh/id_rsa"});
            }),
            "the browser opens only http and https addresses, not file:///home/me/.ssh/id_rsa");
}

// First a native app without a side file is refused, then the same target with one gets as far as
// connecting and fails there.
TEST_F(EntryTest, PhoneTargetsRefuseANativeAppWithoutASideFileAndNameTheirServer) {
  const std::string server = "http://127.0.0.1:" + std::to_string(tr_test::closed_port());
  tr_browser::appium::AppiumTarget native;
  native.server = server;
  native.app = "com.example.shop";
  webtest::TestOptions o{.url = "http://shop", .target = tr_browser::target::Appium{native}};
  // With an address and a text to verify given, the native app is the one thing left to refuse.
  o.verify = "it loads";
  EXPECT_EQ(error_of([&] { (void)webtest::run_test(store(), no_model(), {}, where_, o); }),
            "testing a native app needs a .side file (--side); tests are only written for web pages");

  const fs::path side = home_.path() / "app.side";
  // The project has an empty base address, since its only command taps an element and opens no
  // page.
  write_text(side, tr_browser::side::to_text(tr_browser::side::SideProject::single(
                       "App", "", {tr_browser::side::SideCommand::make("tap", "accessibility id=Buy", "")})));
  o.side = side;
  const std::string got = error_of([&] { (void)webtest::run_test(store(), no_model(), {}, where_, o); });
  // Only the start is compared, because what follows the server's address depends on the
  // connection error.
  EXPECT_EQ(got.rfind("starting an Appium session at " + server + ": ", 0), 0u) << got;
  // A session that never started leaves nothing behind: no stored run and no pending telemetry.
  EXPECT_TRUE(tr_webtest::stored_runs(store(), 10).empty());
  EXPECT_TRUE(tr_core::telemetry::pending_in(home_.path()).empty());
}

// Without a side file the name is the text to verify. With one it depends on how many tests the
// file holds and whether one was asked for.
TEST_F(EntryTest, RunNameFollowsTheSideFile) {
  namespace side = tr_browser::side;
  auto two =
      tr_browser::side::SideProject::single("One", "http://x", {tr_browser::side::SideCommand::make("open", "/", "")});
  // The project is renamed after it was made so that its name differs from both tests, which tells
  // the sources of the name apart.
  two.name = "Shop";
  two.tests.push_back(two.tests.front());
  two.tests.back().name = "Two";
  const fs::path both = home_.path() / "two.side";
  write_text(both, tr_browser::side::to_text(two));
  EXPECT_EQ(webtest::prepare({.verify = "cart shows", .url = "http://shop"}).name, "cart shows");
  EXPECT_EQ(webtest::prepare({.side = both}).name, "Shop");
  EXPECT_EQ(webtest::prepare({.side = both, .test_name = "Two"}).name, "Two");
  // With a single test left the run takes that test's name, "One", although the project is still
  // called "Shop".
  two.tests.pop_back();
  write_text(both, tr_browser::side::to_text(two));
  EXPECT_EQ(webtest::prepare({.side = both}).name, "One");
}

}  // namespace
