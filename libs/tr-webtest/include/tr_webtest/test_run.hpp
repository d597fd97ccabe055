#pragma once
// A stored web test run and the visual verdict it carries, with their value trees.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_core/model.hpp"
#include "tr_webtest/runner.hpp"

namespace tr_core::db {
class Schema;
}
namespace tr_core::store {
class Store;
}

namespace tr_webtest {

// The visual check's judgement of a run's screenshots.
struct VisualVerdict {
  std::string verdict;
  std::vector<std::string> issues;

  bool operator==(const VisualVerdict&) const = default;
};

std::string to_compact(const VisualVerdict& verdict);
VisualVerdict visual_verdict_from_text(std::string_view text);
void decode(const tr_core::json::Node& n, VisualVerdict& v);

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
  tr_core::model::Time created_at;

  bool operator==(const TestRun&) const = default;
};

// The value trees of the page, the action API and the MCP server; a path that is not valid UTF-8
// fails with "path contains invalid UTF-8 characters".
tr_core::json::Value step_value(const runner::StepResult& step);
tr_core::json::Value outcome_value(const runner::RunOutcome& outcome);
tr_core::json::Value verdict_value(const VisualVerdict& verdict);
tr_core::json::Value run_value(const TestRun& run);

// The runs kept in the store's file.
void record_run(::tr_core::store::Store& store, const TestRun& run);
// "no test run with id {}" when none has the id.
TestRun stored_run(::tr_core::store::Store& store, std::string_view id);
// The newest `limit` runs first; a negative limit gives them all.
std::vector<TestRun> stored_runs(::tr_core::store::Store& store, std::int64_t limit);

// The test-run table of the store's file, which the entry hands to the store (store::add_schema_steps).
void add_schema(tr_core::db::Schema& schema);

}  // namespace tr_webtest
