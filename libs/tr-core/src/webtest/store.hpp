#pragma once
// Stored web test runs: the run record, the verdict record that a run carries
// as JSON text, and the test-run row reader.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/db.hpp"
#include "tr_core/model.hpp"
#include "tr_core/webtest/runner.hpp"

namespace tr_core::webtest {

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
