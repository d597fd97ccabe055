#pragma once
// Stored web test runs: the test-run row reader.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/db.hpp"
#include "tr_core/model.hpp"
#include "tr_webtest/runner.hpp"
#include "tr_webtest/test_run.hpp"

namespace tr_webtest {

namespace store {

// The columns every test-run query selects, in the reader's order.
inline constexpr tr_core::db::Literal TEST_RUN_COLUMNS =
    "id, url, verify, name, status, side_path, task_id, outcome, visual, episode_id, created_at";

// Reads the current row of a statement laid out as TEST_RUN_COLUMNS.
TestRun test_run_from_row(const SQLite::Statement& row);

}  // namespace store

}  // namespace tr_webtest
