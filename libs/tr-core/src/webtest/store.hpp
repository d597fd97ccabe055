#pragma once
// Stored web test runs: the run record, the runner's result and verdict records
// that a run carries as JSON text, and the test-run row reader.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/db.hpp"
#include "tr_core/model.hpp"

namespace tr_core::webtest {

namespace runner {

// The result of one command of a test.
struct StepResult {
  std::uint64_t index = 0;
  std::string command;
  std::string target;
  std::string value;
  bool ok = false;
  std::optional<std::string> error;
  std::uint64_t ms = 0;

  bool operator==(const StepResult&) const = default;
};

// The result of running one test.
struct RunOutcome {
  std::vector<StepResult> steps;
  bool passed = false;
  std::vector<std::string> console_errors;
  std::vector<std::string> network_failures;
  std::vector<std::filesystem::path> screenshots;
  std::string final_url;
  std::string title;
  std::vector<std::string> log;

  bool operator==(const RunOutcome&) const = default;
};

// Compact JSON text, keys in declared order. Fails on a screenshot path that is
// not valid UTF-8 ("path contains invalid UTF-8 characters").
std::string to_compact(const RunOutcome& outcome);
// Reads the JSON text form; throws tr_core::Error with the reader's message.
RunOutcome run_outcome_from_text(std::string_view text);

}  // namespace runner

// The visual check's judgement of a run's screenshots.
struct VisualVerdict {
  std::string verdict;
  std::vector<std::string> issues;

  bool operator==(const VisualVerdict&) const = default;
};

std::string to_compact(const VisualVerdict& verdict);
VisualVerdict visual_verdict_from_text(std::string_view text);

// One stored test run.
struct TestRun {
  std::string id;
  std::string url;
  std::string verify;
  std::string name;
  std::string status;  // "pass" or "fail"
  std::optional<std::filesystem::path> side_path;
  std::optional<std::string> task_id;
  runner::RunOutcome outcome;
  std::optional<VisualVerdict> visual;
  std::int64_t episode_id = 0;
  model::Time created_at;

  bool operator==(const TestRun&) const = default;
};

namespace store {

// The columns every test-run query selects, in the reader's order.
inline constexpr db::Literal TEST_RUN_COLUMNS =
    "id, url, verify, name, status, side_path, task_id, outcome, visual, episode_id, created_at";

// Reads the current row of a statement laid out as TEST_RUN_COLUMNS.
TestRun test_run_from_row(const SQLite::Statement& row);

}  // namespace store

// The test-run table of the store's file.
void add_schema(db::Schema& schema);

}  // namespace tr_core::webtest
