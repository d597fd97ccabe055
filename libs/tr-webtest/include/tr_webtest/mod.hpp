#pragma once
// The web test entry: the options of one call, opening the session on its
// target, running the tests from a .side file on it, the visual verdict and
// recording each run's outcome.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tr_browser/browse.hpp"
#include "tr_browser/side.hpp"
#include "tr_browser/tab_link.hpp"
#include "tr_browser/target.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_core/fwd.hpp"
#include "tr_core/home.hpp"
#include "tr_core/learn/loop.hpp"
#include "tr_core/llm/request.hpp"
#include "tr_webtest/runner.hpp"
#include "tr_webtest/test_run.hpp"
#include "tr_webtest/writer.hpp"

namespace tr_webtest {

// Where a passing written test is saved.
struct SaveAuto {};
struct SaveNone {};
using SaveChoice = std::variant<SaveAuto, std::filesystem::path, SaveNone>;

// What the caller of one web test chose.
// Opens the extension link of a run on a remote browser: the time to wait for the Allow click, the run's name and
// the target's connection code (none: the link's own default). The entry gives it.
using RemoteOpener = std::function<std::shared_ptr<tr_browser::tab_link::ExtLink>(
    std::chrono::seconds allow, std::string_view label, const std::optional<std::string>& code)>;

struct TestOptions {
  std::string verify{};
  std::filesystem::path folder{};
  std::optional<std::string> url{};
  std::optional<std::filesystem::path> side{};
  std::optional<std::string> test_name{};
  std::optional<std::string> task{};
  SaveChoice save = SaveAuto{};
  tr_browser::target::Target target{};
  std::optional<LiveSink> live{};
  bool visual = true;
  bool headed = false;
  bool reflect = true;
  bool mobile = false;
  RemoteOpener open_remote{};  // none: --target remote is refused
};

// The result of one test.
struct TestReport {
  TestRun run;
  std::optional<tr_core::llm::BackendKind> test_written_by;
  std::vector<std::string> patterns_used;
  std::vector<std::pair<tr_core::llm::BackendKind, std::string>> escalations;
  std::optional<std::string> visual_skipped;
  tr_core::learn::Learned learning;
};

// Opens a session on the options' target, runs the tests on it, closes it as the target wants
// (the shared browser's stays open) and records one usage event per report.
std::vector<TestReport> run_test(::tr_core::store::Store& store, const tr_core::llm::Router& router,
                                 const tr_core::config::Config& config, const tr_core::Home& home,
                                 const TestOptions& options);

// A test to be written from the page: where it starts and what it verifies.
struct WrittenTest {
  std::string url;
  std::string verify;
};

// The tests of a .side file: the file, the project as read, and the indexes of the tests that run.
struct SideTests {
  std::filesystem::path file;
  tr_browser::side::SideProject project;
  std::vector<std::size_t> chosen;
};

// What travels down one web test call once its options are checked; the .side file is not read again.
struct Prepared {
  std::variant<WrittenTest, SideTests> test;
  std::string url;   // where the tests start: the URL given, else the project's
  std::string name;  // the run's label towards the browser extension
};

// Everything checked before any browser is started, the .side file read once: the file and its test name, or the
// URL and verify text of a test to be written; a URL given that is not http or https.
Prepared prepare(const TestOptions& options);

// Runs the prepared tests on an open session, one report each.
std::vector<TestReport> run_on_session(::tr_core::store::Store& store, const tr_core::llm::Router& router,
                                       const tr_core::config::Config& config, const tr_core::Home& home,
                                       const TestOptions& options, const Prepared& prepared,
                                       const std::shared_ptr<const tr_browser::webdriver::Session>& session,
                                       bool native);

// The shared browser: the record browser.json holds, and asking the running app to open it.
std::filesystem::path shared_path(const tr_core::Home& home);
tr_browser::browse::Shared shared(const tr_core::Home& home);
tr_browser::browse::Shared open_in_app(const tr_core::Home& home, const TestOptions& options, const Prepared& prepared,
                                       std::chrono::milliseconds limit = std::chrono::seconds(45));
// A live session on the app's browser; a dead published one is replaced once.
tr_browser::webdriver::Session open_shared(const tr_core::Home& home, const TestOptions& options,
                                           const Prepared& prepared,
                                           std::chrono::milliseconds limit = std::chrono::seconds(45));

// The visual check: the last one or two screenshots shown to Claude with the verify text.
VisualVerdict visual_check(::tr_core::store::Store& store, const tr_core::llm::Router& router, std::string_view url,
                           std::string_view verify, const runner::RunOutcome& outcome);
// The reason no check is made, tried in order: "disabled", "no Claude API key", "no screenshots".
std::optional<std::string> visual_skip_reason(bool visual, const tr_core::llm::Router& router,
                                              const runner::RunOutcome& outcome);

// What one finished test run turns into; see judge_and_record.
struct Judged {
  std::string run_id{};
  std::string url{};
  std::string verify{};
  std::string name{};
  const runner::RunOutcome* outcome = nullptr;
  std::optional<std::filesystem::path> side_path{};
  const tr_browser::side::SideProject* project = nullptr;
  const PlanRecord* plan = nullptr;
};

// The visual verdict, the saved test, the pattern change, the episode and its reflection, the
// linked task's completion and the stored run, in that order.
TestReport judge_and_record(::tr_core::store::Store& store, const tr_core::llm::Router& router,
                            const tr_core::Home& home, const Judged& run, const TestOptions& options);

// The default file of a passing written test: tests/tallowreach of the folder's repository,
// else tests of the home folder, named by a slug of the name.
std::filesystem::path auto_save_path(const tr_core::Home& home, const std::filesystem::path& folder,
                                     std::string_view name);
// Whether a failure lies in the test rather than the page.
bool is_authoring_error(std::string_view error);
// The episode's text.
std::string summarize(std::string_view url, std::string_view verify, const runner::RunOutcome& outcome, bool passed,
                      const std::optional<VisualVerdict>& verdict);

}  // namespace tr_webtest
