#include "tr_core/model.hpp"

#include <sodium.h>

#include <array>
#include <mutex>

#include "tr_core/error.hpp"
#include "tr_core/json.hpp"

namespace tr_core::model {

namespace {

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw Error("the random generator could not be initialised");
  });
}

constexpr std::array<std::string_view, 4> kGoalStatus{"open", "planned", "done", "archived"};
constexpr std::array<std::string_view, 5> kTaskStatus{"todo", "in_progress", "blocked", "done", "cancelled"};
constexpr std::array<std::string_view, 2> kOutcome{"pass", "fail"};

template <class E, std::size_t N>
E parse_word(const std::array<std::string_view, N>& words, std::string_view word, std::string_view type) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == word) return static_cast<E>(i);
  throw Error(fmt::format("invalid {}: {}", type, word));
}

}  // namespace

std::string random_chars(std::size_t count) {
  init_sodium();
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out += kIdAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kIdAlphabet.size()))];
  return out;
}

std::string new_id() { return random_chars(6); }

std::string_view to_string(GoalStatus s) { return kGoalStatus[static_cast<std::size_t>(s)]; }
std::string_view to_string(TaskStatus s) { return kTaskStatus[static_cast<std::size_t>(s)]; }
std::string_view to_string(Outcome o) { return kOutcome[static_cast<std::size_t>(o)]; }

GoalStatus parse_goal_status(std::string_view w) { return parse_word<GoalStatus>(kGoalStatus, w, "GoalStatus"); }
TaskStatus parse_task_status(std::string_view w) { return parse_word<TaskStatus>(kTaskStatus, w, "TaskStatus"); }
Outcome parse_outcome(std::string_view w) { return parse_word<Outcome>(kOutcome, w, "Outcome"); }

}  // namespace tr_core::model

// ---- Shared JSON forms ----------------------------------------------------------


namespace tr_core::model {

namespace {

json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }
json::Value opt_time(const std::optional<Time>& t) { return t ? json::time_value(*t) : json::Value(nullptr); }

void write_task(json::Writer& w, const Task& t) {
  w.begin_object()
      .field("id", t.id)
      .field("goal_id", t.goal_id)
      .field("parent_id", t.parent_id)
      .field("title", t.title)
      .field("description", t.description)
      .field("status", to_string(t.status))
      .field("position", t.position)
      .field("estimate_minutes", t.estimate_minutes)
      .key("criteria")
      .begin_array();
  for (const auto& c : t.criteria) w.begin_object().field("text", c.text).field("met", c.met).end_object();
  w.end_array()
      .field("depends_on", t.depends_on)
      .field("created_at", t.created_at)
      .field("updated_at", t.updated_at)
      .field("completed_at", t.completed_at)
      .field("started_at", t.started_at)
      .end_object();
}

}  // namespace

void to_json(nlohmann::json& j, GoalStatus s) { j = std::string(to_string(s)); }
void to_json(nlohmann::json& j, TaskStatus s) { j = std::string(to_string(s)); }
void to_json(nlohmann::json& j, Outcome o) { j = std::string(to_string(o)); }

void to_json(nlohmann::json& j, const Goal& g) {
  j = json::Value::object();
  j["id"] = g.id;
  j["title"] = g.title;
  j["description"] = g.description;
  j["status"] = g.status;
  j["created_at"] = json::time_value(g.created_at);
  j["updated_at"] = json::time_value(g.updated_at);
  j["repo"] = opt_text(g.repo);
  j["languages"] = g.languages;
  j["planned_by"] = opt_text(g.planned_by);
}

void to_json(nlohmann::json& j, const Criterion& c) {
  j = json::Value::object();
  j["text"] = c.text;
  j["met"] = c.met ? json::Value(*c.met) : json::Value(nullptr);
}

void to_json(nlohmann::json& j, const Task& t) {
  j = json::Value::object();
  j["id"] = t.id;
  j["goal_id"] = t.goal_id;
  j["parent_id"] = opt_text(t.parent_id);
  j["title"] = t.title;
  j["description"] = t.description;
  j["status"] = t.status;
  j["position"] = t.position;
  j["estimate_minutes"] = t.estimate_minutes ? json::Value(*t.estimate_minutes) : json::Value(nullptr);
  j["criteria"] = t.criteria;
  j["depends_on"] = t.depends_on;
  j["created_at"] = json::time_value(t.created_at);
  j["updated_at"] = json::time_value(t.updated_at);
  j["completed_at"] = opt_time(t.completed_at);
  j["started_at"] = opt_time(t.started_at);
}

void to_json(nlohmann::json& j, const Attempt& a) {
  j = json::Value::object();
  j["task_id"] = a.task_id;
  j["outcome"] = a.outcome;
  j["notes"] = a.notes;
  j["created_at"] = json::time_value(a.created_at);
}

std::string tasks_pretty(const std::vector<Task>& tasks) {
  json::Writer w(json::Layout::pretty);
  w.begin_array();
  for (const auto& t : tasks) write_task(w, t);
  w.end_array();
  return w.take();
}

}  // namespace tr_core::model
