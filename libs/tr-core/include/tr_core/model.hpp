#pragma once
// Records of goals and tasks as the store keeps them, their status words and
// record ids.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tr_core/base/time.hpp"

namespace tr_core::model {

// A UTC instant. The store keeps microseconds; other sources may carry nanoseconds.
using Time = time::Time;

// The 31 characters record ids are drawn from.
inline constexpr std::string_view kIdAlphabet = "23456789abcdefghjkmnpqrstuvwxyz";

// A new 6-character record id; does not look at the store.
std::string new_id();

// A new record id that `taken` says is free, drawn again until it is.
template <class Taken>
std::string free_id(Taken&& taken) {
  while (true) {
    auto id = new_id();
    if (!taken(id)) return id;
  }
}

// `count` characters drawn uniformly from the id alphabet.
std::string random_chars(std::size_t count);

// ---- Status words -----------------------------------------------------------

enum class GoalStatus { open, planned, done, archived };
enum class TaskStatus { todo, in_progress, blocked, done, cancelled };
enum class Outcome { pass, fail };

std::string_view to_string(GoalStatus s);
std::string_view to_string(TaskStatus s);
std::string_view to_string(Outcome o);

// Each takes exactly one word (same letter case, no blanks) and otherwise throws
// tr_core::Error "invalid GoalStatus: {}" (TaskStatus, Outcome likewise).
GoalStatus parse_goal_status(std::string_view word);
TaskStatus parse_task_status(std::string_view word);
Outcome parse_outcome(std::string_view word);

// ---- Records ------------------------------------------------------------------

struct Goal {
  std::string id;
  std::string title;
  std::string description;
  GoalStatus status = GoalStatus::open;
  Time created_at;
  Time updated_at;
  std::optional<std::string> repo;
  std::vector<std::string> languages;
  std::optional<std::string> planned_by;

  bool operator==(const Goal&) const = default;
};

struct Criterion {
  std::string text;
  std::optional<bool> met;  // unset until judged

  bool operator==(const Criterion&) const = default;
};

struct Task {
  std::string id;
  std::string goal_id;
  std::optional<std::string> parent_id;
  std::string title;
  std::string description;
  TaskStatus status = TaskStatus::todo;
  std::int64_t position = 0;
  std::optional<std::int64_t> estimate_minutes;
  std::vector<Criterion> criteria;      // in criterion order
  std::vector<std::string> depends_on;  // ascending
  Time created_at;
  Time updated_at;
  std::optional<Time> completed_at;
  std::optional<Time> started_at;

  bool operator==(const Task&) const = default;
};

struct Attempt {
  std::string task_id;
  Outcome outcome = Outcome::pass;
  std::string notes;
  Time created_at;

  bool operator==(const Attempt&) const = default;
};

// ---- Shared JSON forms ---------------------------------------------------------
// Value trees (keys sorted by the tree); times as RFC 3339 text in UTC; absent
// values as null.

void to_json(nlohmann::json& j, GoalStatus s);
void to_json(nlohmann::json& j, TaskStatus s);
void to_json(nlohmann::json& j, Outcome o);
void to_json(nlohmann::json& j, const Goal& g);
void to_json(nlohmann::json& j, const Task& t);
void to_json(nlohmann::json& j, const Criterion& c);
void to_json(nlohmann::json& j, const Attempt& a);

}  // namespace tr_core::model
