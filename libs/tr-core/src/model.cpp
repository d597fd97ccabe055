/*
 * Makes random ids, maps status values to and from their words, and writes goals, tasks, criteria
 * and attempts as JSON. One word table per enum serves both directions, and the to_json overloads
 * for the enums go through to_string, so the JSON carries the same words that the parse functions
 * take. Structs are written in two steps, plain members first and times afterwards.
 */
#include "tr_core/model.hpp"

#include <sodium.h>

#include <array>
#include <mutex>

#include "base/words.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"

namespace tr_core::model {

namespace {

void init_sodium() {
  static std::once_flag once;
  // If the lambda throws, call_once leaves the flag unset, so the next call tries again. Other
  // threads wait here until the first run is over.
  std::call_once(once, [] {
    if (sodium_init() < 0) throw Error("the random generator could not be initialised");
  });
}

// Indexed by the enum's numeric value in to_string, so the order here must match the order of the
// enumerators; a word inserted in one place alone shifts the ones after it.
constexpr std::array<std::string_view, 4> kGoalStatus{"open", "planned", "done", "archived"};
constexpr std::array<std::string_view, 5> kTaskStatus{"todo", "in_progress", "blocked", "done", "cancelled"};
constexpr std::array<std::string_view, 2> kOutcome{"pass", "fail"};

}  // namespace

std::string random_chars(std::size_t count) {
  init_sodium();
  std::string out;
  out.reserve(count);
  // randombytes_uniform draws below the bound without the bias that a plain modulo would give the
  // first letters of the alphabet.
  for (std::size_t i = 0; i < count; ++i)
    out += kIdAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kIdAlphabet.size()))];
  return out;
}

// Random alone: nothing here checks whether the id is already taken.
std::string new_id() { return random_chars(6); }

std::string_view to_string(GoalStatus s) { return kGoalStatus[static_cast<std::size_t>(s)]; }
std::string_view to_string(TaskStatus s) { return kTaskStatus[static_cast<std::size_t>(s)]; }
std::string_view to_string(Outcome o) { return kOutcome[static_cast<std::size_t>(o)]; }

GoalStatus parse_goal_status(std::string_view w) { return words::parse<GoalStatus>(kGoalStatus, w, "GoalStatus"); }
TaskStatus parse_task_status(std::string_view w) { return words::parse<TaskStatus>(kTaskStatus, w, "TaskStatus"); }
Outcome parse_outcome(std::string_view w) { return words::parse<Outcome>(kOutcome, w, "Outcome"); }

}  // namespace tr_core::model

// ---- Shared JSON forms ----------------------------------------------------------

namespace tr_core::model {

namespace {

// An unset time becomes null, so the key is present in the output either way.
json::Value opt_time(const std::optional<Time>& t) { return t ? json::time_value(*t) : json::Value(nullptr); }

}  // namespace

void to_json(nlohmann::json& j, GoalStatus s) { j = std::string(to_string(s)); }
void to_json(nlohmann::json& j, TaskStatus s) { j = std::string(to_string(s)); }
void to_json(nlohmann::json& j, Outcome o) { j = std::string(to_string(o)); }

void to_json(nlohmann::json& j, const Goal& g) {
  // Assigns the whole object, so it must come before the times are added; the other way round they
  // would be lost.
  j = TR_JSON_MEMBERS(json::Value, g, id, title, description, status, repo, languages, planned_by);
  j["created_at"] = json::time_value(g.created_at);
  j["updated_at"] = json::time_value(g.updated_at);
}

void to_json(nlohmann::json& j, const Criterion& c) { j = TR_JSON_MEMBERS(json::Value, c, text, met); }

void to_json(nlohmann::json& j, const Task& t) {
  j = TR_JSON_MEMBERS(json::Value, t, id, goal_id, parent_id, title, description, status, position, estimate_minutes,
                      criteria, depends_on);
  j["created_at"] = json::time_value(t.created_at);
  j["updated_at"] = json::time_value(t.updated_at);
  // These two can be unset, unlike the two times above, and so go through opt_time.
  j["completed_at"] = opt_time(t.completed_at);
  j["started_at"] = opt_time(t.started_at);
}

void to_json(nlohmann::json& j, const Attempt& a) {
  j = json::Value::object();
  j["task_id"] = a.task_id;
  // Written as a word such as "pass" through the Outcome overload above, not as a number.
  j["outcome"] = a.outcome;
  j["notes"] = a.notes;
  j["created_at"] = json::time_value(a.created_at);
}

}  // namespace tr_core::model
