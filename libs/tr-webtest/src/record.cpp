// Recording a run's outcome: the verdict, the saved test, patterns, the
// episode, the linked task and the stored run.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <system_error>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/context.hpp"
#include "tr_core/home.hpp"
#include "tr_core/learn/episode.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"
#include "tr_webtest/mod.hpp"

namespace tr_webtest {

namespace {

// Gives the text up to the first newline. A carriage return is dropped only when a newline
// followed it, so "a\r\nb" gives "a", while text with no newline comes back unchanged.
std::string first_line_of(std::string_view text) {
  auto nl = text.find('\n');
  auto line = nl == std::string_view::npos ? text : text.substr(0, nl);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Turns a test name into a file name stem of a-z, 0-9 and single dashes. "Login & Checkout"
// becomes "login---checkout" after the byte loop and "login-checkout" after folding. A name with
// no usable character gives "test".
std::string save_slug(std::string_view name) {
  std::string lower = tr_core::unicode::lower(name);
  std::string dashed;
  for (char c : lower) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    dashed.push_back(keep ? c : '-');
  }
  // Each non-ASCII byte became a "-"; runs of them fold into one separator.
  std::string slug;
  std::size_t i = 0;
  while (i < dashed.size()) {
    while (i < dashed.size() && dashed[i] == '-') ++i;
    std::size_t start = i;
    while (i < dashed.size() && dashed[i] != '-') ++i;
    // False only for a trailing run of dashes, so the slug gets no separator there; the first word
    // gets none in front either.
    if (i > start) {
      if (!slug.empty()) slug.push_back('-');
      slug.append(dashed, start, i - start);
    }
  }
  // By now the slug is pure ASCII, so cutting at 50 bytes cannot split a character.
  if (slug.size() > 50) slug.resize(50);
  return slug.empty() ? "test" : slug;
}

// Asks about the entry itself and does not follow a symbolic link, so a dangling link also counts
// as taken.
bool something_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec)) && !ec;
}

}  // namespace

// Tells a badly written test from a page that misbehaved, by case-sensitive substrings of the
// error. Runner::locate() words its errors with "not found" and "invalid locator", so changing the
// text there changes which patterns get weakened here.
bool is_authoring_error(std::string_view error) {
  static constexpr std::string_view kMarks[] = {"not found", "timed out", "unsupported command", "invalid locator",
                                                "not interactable"};
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](std::string_view m) { return error.find(m) != std::string_view::npos; });
}

std::filesystem::path auto_save_path(const tr_core::Home& home, const std::filesystem::path& folder,
                                     std::string_view name) {
  std::filesystem::path dir;
  if (auto root = tr_core::context::repo_root(folder)) {
    dir = *root / "tests" / "tallowreach";
  } else {
    // Checked only outside a repository, since inside one the home directory plays no part in the
    // path.
    if (home.dir.empty()) tr_core::fail("cannot find home directory");
    dir = home.file(tr_core::Location::tests);
  }
  const std::string slug = save_slug(name);
  auto path = dir / (slug + ".side");
  // The first name has no number and the next starts at 2: login.side, login-2.side, login-3.side.
  // The name is only picked here, not reserved, and no directory is created.
  for (int n = 2; something_at(path); ++n) path = dir / fmt::format("{}-{}.side", slug, n);
  return path;
}

std::string summarize(std::string_view url, std::string_view verify, const runner::RunOutcome& outcome, bool passed,
                      const std::optional<VisualVerdict>& verdict) {
  std::string out = fmt::format("Web test on {}\nURL: {}\nWhat was verified: {}\nResult: {}\nSteps:\n", host_of(url),
                                url, verify, passed ? "pass" : "fail");
  // Lists at most the first 40 steps, which bounds the summary of a long test; the steps left out
  // are not mentioned.
  const std::size_t shown = std::min<std::size_t>(outcome.steps.size(), 40);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& s = outcome.steps[i];
    if (s.error) {
      // The number is the command's position in the test, not in this list. With a comment as
      // second command the lines read 1, 3. Only the first line of the error is used, which keeps
      // each step's error on one line.
      out += fmt::format("  {}. {} FAILED: {}\n", s.index + 1, runner::describe_step(s), first_line_of(*s.error));
    } else {
      out += fmt::format("  {}. {} ok\n", s.index + 1, runner::describe_step(s));
    }
  }
  if (!outcome.console_errors.empty())
    out += fmt::format("Console errors: {}\n", fmt::join(outcome.console_errors, " | "));
  if (!outcome.network_failures.empty())
    out += fmt::format("Failed requests: {}\n", fmt::join(outcome.network_failures, " | "));
  if (verdict) {
    out += "Visual check: " + verdict->verdict;
    if (!verdict->issues.empty()) out += fmt::format(" — {}", fmt::join(verdict->issues, "; "));
    out += "\n";
  }
  return out;
}

// Settles the result first, then feeds everything that depends on it. The order matters: the saved
// path and the episode id both go into the stored run, and the episode needs the linked task.
// run.outcome is dereferenced at once, so it must not be null.
TestReport judge_and_record(::tr_core::store::Store& store, const tr_core::llm::Router& router,
                            const tr_core::Home& home, const Judged& run, const TestOptions& options) {
  const runner::RunOutcome& outcome = *run.outcome;
  TestReport report;

  // 1, 2: the verdict, and the final result.
  std::optional<VisualVerdict> verdict;
  report.visual_skipped = visual_skip_reason(options.visual, router, outcome);
  if (!report.visual_skipped) {
    // An exception in the visual check does not fail the test. It is noted as the reason for
    // skipping, verdict stays empty, and the steps alone decide.
    try {
      verdict = visual_check(store, router, run.url, run.verify, outcome);
    } catch (const std::exception& e) {
      report.visual_skipped = "failed: " + tr_core::text::error_line(tr_core::Error::from(e).chain());
    }
  }
  // The visual check can only turn a pass into a fail. A good verdict does not rescue a run with a
  // failed step.
  const bool passed = outcome.passed && !(verdict && verdict->verdict == "fail");

  // 3: a passing written test is saved.
  std::optional<std::filesystem::path> side_path = run.side_path;
  // If options.save holds neither the automatic choice nor a path, nothing is written and
  // side_path keeps the value that came with the run.
  if (passed && run.project) {
    std::optional<std::filesystem::path> to;
    if (std::holds_alternative<SaveAuto>(options.save)) {
      to = auto_save_path(home, options.folder, run.project->name);
    } else if (const auto* given = std::get_if<std::filesystem::path>(&options.save)) {
      to = *given;
    }
    if (to) {
      run.project->save(*to);
      side_path = *to;
    }
  }

  // 4: the patterns shown to the test writer.
  std::vector<std::string> pattern_ids;
  if (run.plan) pattern_ids = run.plan->patterns_used;
  const runner::StepResult* failed_step = outcome.first_failure();
  // A pass reinforces the patterns, and an authoring error in the first failed step weakens them.
  // Any other step error, or a failure by the visual check alone, says nothing about the patterns
  // and leaves them as they are.
  if (passed) {
    store.adjust_patterns(pattern_ids, tr_core::learn::kReinforce, true);
  } else if (failed_step && failed_step->error && is_authoring_error(*failed_step->error)) {
    store.adjust_patterns(pattern_ids, tr_core::learn::kWeaken, true);
  }

  // 5: the linked task, when it exists.
  std::optional<tr_core::model::Task> task;
  // An id the store doesn't know leaves task empty, so the episode and completion steps skip it,
  // though the stored run still carries the id.
  if (options.task && store.id_taken("tasks", *options.task)) task = store.task(*options.task);

  // 6: the episode.
  tr_core::learn::NewEpisode episode;
  episode.kind = tr_core::learn::EpisodeKind::web_test;
  if (task) {
    episode.goal_id = task->goal_id;
    episode.task_id = task->id;
  }
  episode.outcome = passed ? tr_core::learn::EpisodeOutcome::pass : tr_core::learn::EpisodeOutcome::fail;
  episode.summary = summarize(run.url, run.verify, outcome, passed, verdict);
  episode.details = tr_core::json::Value{{"run_id", run.run_id}, {"url", run.url}};
  // The 64-bit start value makes the whole sum 64-bit. The division below drops the remainder, so
  // 1999 ms is stored as 1 second.
  const std::uint64_t total_ms = std::accumulate(outcome.steps.begin(), outcome.steps.end(), std::uint64_t{0},
                                                 [](std::uint64_t sum, const auto& s) { return sum + s.ms; });
  episode.duration_secs = static_cast<std::int64_t>(total_ms / 1000);
  episode.patterns_used = pattern_ids;
  episode.embed_text = fmt::format("{} on {}", run.verify, host_of(run.url));
  const std::int64_t episode_id = store.record_episode(episode);

  // 7: the learning loop.
  report.learning.episode_id = episode_id;
  tr_core::learn::reflect_episode(store, router, report.learning, options.reflect);

  // 8: the linked task's completion.
  if (task) {
    std::string notes;
    if (passed) {
      notes = fmt::format("web test {} passed", run.run_id);
    } else if (failed_step) {
      notes = fmt::format("web test {} failed at {}", run.run_id, runner::describe_step(*failed_step));
    } else {
      // Reached only when no step failed. Runner::run() sets passed from the steps alone, so for
      // its outcomes the visual verdict must be what failed.
      notes = fmt::format("web test {} failed the visual check", run.run_id);
    }
    auto completion =
        store.complete_task(task->id, passed ? tr_core::model::Outcome::pass : tr_core::model::Outcome::fail, notes);
    auto finished = tr_core::learn::task_finished(store, router, completion, notes, false);
    // Appended, not assigned, so that what reflect_episode() put into the same lists is kept.
    report.learning.reinforced.insert(report.learning.reinforced.end(), finished.reinforced.begin(),
                                      finished.reinforced.end());
    report.learning.weakened.insert(report.learning.weakened.end(), finished.weakened.begin(), finished.weakened.end());
  }

  // 9: the stored run.
  report.run = TestRun{
      .id = run.run_id,
      .url = run.url,
      .verify = run.verify,
      .name = run.name,
      .status = passed ? "pass" : "fail",
      .side_path = side_path,
      .task_id = options.task,
      .outcome = outcome,
      .visual = verdict,
      .episode_id = episode_id,
      .created_at = tr_core::time::now(),
  };
  // Stored last because the run refers to the episode id and to the path the test was saved under.
  record_run(store, report.run);
  if (run.plan) {
    report.test_written_by = run.plan->written_by;
    report.patterns_used = run.plan->patterns_used;
    report.escalations = run.plan->escalations;
  }
  return report;
}

}  // namespace tr_webtest
