// The web test commands: `tr test` and `tr runs`.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>

#include "commands.hpp"
#include "commands/bodies.hpp"
#include "open.hpp"
#include "tr_browser/driver.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/config.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"
#include "tr_webtest/mod.hpp"

namespace tr_cli {

namespace {

namespace webtest = tr_webtest;
using tr_core::text::printable;

}  // namespace

void print_run(const webtest::TestRun& run, bool detail) {
  out(fmt::format("{}  {}  {}  [run {}, {}]\n", run.status == "pass" ? "✓ PASS" : "✗ FAIL", printable(run.name),
                  printable(run.url), run.id, minute_utc(run.created_at)));
  if (!detail) return;
  out(fmt::format("  verify: {}\n", printable(run.verify)));
  for (const auto& step : run.outcome.steps) {
    const std::string what = printable(webtest::runner::describe_step(step));
    if (step.error) {
      out(fmt::format("  {:>2}. {}  FAILED: {}\n", step.index + 1, what, printable(first_line(*step.error))));
    } else {
      out(fmt::format("  {:>2}. {}  ok ({} ms)\n", step.index + 1, what, step.ms));
    }
  }
  for (const auto& e : run.outcome.console_errors) out(fmt::format("  console error: {}\n", printable(e)));
  for (const auto& f : run.outcome.network_failures) out(fmt::format("  failed request: {}\n", printable(f)));
  if (run.visual) {
    std::string issues = run.visual->issues.empty() ? "" : fmt::format(" — {}", fmt::join(run.visual->issues, "; "));
    out(fmt::format("  visual check: {}{}\n", printable(run.visual->verdict), printable(issues)));
  }
  if (!run.outcome.screenshots.empty() && run.outcome.screenshots.front().has_parent_path()) {
    out(fmt::format("  screenshots: {}\n", printable(run.outcome.screenshots.front().parent_path().string())));
  }
  if (run.side_path) out(fmt::format("  test file: {}\n", printable(run.side_path->string())));
}

void print_test_report(const webtest::TestReport& report) {
  print_run(report.run, true);
  if (report.test_written_by) {
    for (const auto& [kind, text] : report.escalations) {
      err(fmt::format("  {} model failed, escalated: {}\n", tr_core::llm::to_string(kind),
                      printable(first_line(text))));
    }
    const std::size_t used = report.patterns_used.size();
    const std::string patterns = used == 0 ? "" : ", using " + counted(used, "learned pattern");
    out(fmt::format("  test written by {}{}\n",
                    *report.test_written_by == tr_core::llm::BackendKind::claude ? "Claude" : "local model", patterns));
  }
  if (report.visual_skipped) out(fmt::format("  visual check skipped: {}\n", printable(*report.visual_skipped)));
  print_learning(report.learning);
}

void cmd_test(const Command::Test& t) {
  tr_browser::driver::end_started_on_stop_signal();
  auto target = tr_browser::target::Target::resolve({
      .target = t.target,
      .appium = t.appium,
      .platform = t.platform,
      .app = t.app,
      .device = t.device,
      .browser = t.browser,
      .shared_browser = t.shared_browser,
      .headed = t.headed,
      .mobile = t.mobile,
  });
  auto store = open_store();
  const auto config = tr_core::config::Config::load(home());
  const auto models = tr_core::llm::Router::from_config(config.llm, environment());
  webtest::TestOptions options;
  options.verify = t.verify.value_or("");
  options.url = t.url;
  options.side = t.side;
  if (t.side) options.test_name = t.test_name;
  options.task = t.task;
  if (t.no_save) {
    options.save = webtest::SaveNone{};
  } else if (t.save_to) {
    options.save = *t.save_to;
  }
  options.target = std::move(target);
  options.visual = !t.no_visual;
  options.headed = t.headed;
  options.reflect = !t.no_reflect;
  options.mobile = t.mobile;
  options.folder = current_folder();
  options.live = webtest::connect_live(webtest::live_socket_path(home()));
  options.open_remote = remote_opener(environment());
  if (!t.side) err("Reading the page and writing a test…\n");

  std::vector<webtest::TestReport> reports;
  try {
    reports = webtest::run_test(store, models, config, home(), options);
  } catch (...) {
    if (options.live) (*options.live)(tr_core::json::Value{{"ok", false}, {"type", "saved"}});
    throw;
  }
  if (options.live) (*options.live)(tr_core::json::Value{{"ok", true}, {"type", "saved"}});
  bool all_passed = true;
  for (const auto& r : reports) {
    print_test_report(r);
    if (r.run.status != "pass") all_passed = false;
  }
  if (!all_passed) {
    std::fflush(stdout);
    std::exit(1);  // failed tests are reported above, not as an error
  }
}

void cmd_runs(const Command::Runs& r) {
  auto store = open_store();
  if (r.id) {
    print_run(tr_webtest::stored_run(store, *r.id), true);
    return;
  }
  const auto runs = tr_webtest::stored_runs(store, static_cast<std::int64_t>(r.count));
  if (runs.empty()) {
    out("No test runs yet. Try `tr test <url> \"<what to verify>\"`.\n");
    return;
  }
  for (const auto& run : runs) print_run(run, false);
}

}  // namespace tr_cli
