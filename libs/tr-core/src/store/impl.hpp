#pragma once
// What the store's own sources share: the connection, the goal and task
// row readers and record ids.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/base/db.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/store.hpp"

namespace tr_core::store {

struct Store::Impl {
  explicit Impl(SQLite::Database d) : db(std::move(d)) {}
  SQLite::Database db;
};

namespace detail {

using namespace tr_core::db;

inline constexpr Literal kGoalColumns =
    "id, title, description, status, created_at, updated_at, repo, languages, planned_by";
inline constexpr Literal kTaskColumns =
    "id, goal_id, parent_id, title, description, status, position, estimate_minutes, "
    "created_at, updated_at, completed_at, started_at";

model::Goal goal_from_row(const Row& row);
model::Task task_from_row(const Row& row);
// Reads a task row into `t`, reusing its text buffers; criteria and dependencies are left empty.
void read_task(const Row& row, model::Task& t);

// "a,b" from a list of languages, and back (empty names dropped).
std::string join_languages(const std::vector<std::string>& languages);
std::vector<std::string> split_languages(std::string_view text);

}  // namespace detail
}  // namespace tr_core::store
