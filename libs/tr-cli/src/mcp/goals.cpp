// The goal and task tools, the argument readers and the JSON forms they share.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "mcp/tools.hpp"
#include "tr_core/api/operations.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/learn/loop.hpp"
#include "tr_core/llm/request.hpp"
#include "tr_core/model.hpp"
#include "tr_core/planner.hpp"
#include "tr_core/store.hpp"

namespace tr_cli::mcp {

namespace {

// Starting from an array makes an empty task list appear as [] and not as null, so clients can
// loop over "tasks" or "next" without a special case.
Json task_list(const std::vector<tr_core::model::Task>& tasks) {
  Json out = Json::array();
  for (const auto& t : tasks) out.push_back(Json(t));
  return out;
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------------

void merge(Json& target, Json extra) {
  // On a clash the member of extra wins. A value that isn't an object is ignored silently, not
  // reported.
  if (!target.is_object() || !extra.is_object()) return;
  for (auto& [k, v] : extra.items()) target[k] = std::move(v);
}

// An explicit null counts as absent, while an empty string is returned as a value. set_task_status
// relies on the difference: a null context leaves the stored one alone, and "" is passed on to the
// store.
std::optional<std::string> opt_str(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) tr_core::fail("argument {} must be a string", tr_core::json::quote(key));
  return v->get<std::string>();
}

// Unlike opt_str, a null here is an error of type and not an absent argument.
std::string req_str(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v) tr_core::fail("missing required argument {}", tr_core::json::quote(key));
  if (!v->is_string()) tr_core::fail("argument {} must be a string", tr_core::json::quote(key));
  const auto& s = v->get_ref<const std::string&>();
  // A string of blanks counts as missing, but trimming is used for the test only: " k3x9qa " is
  // returned with its spaces.
  if (tr_core::text::trim_unicode(s).empty()) tr_core::fail("missing required argument {}", tr_core::json::quote(key));
  return s;
}

// Nothing is converted: the string "true" and the number 1 both fail.
std::optional<bool> opt_bool(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) tr_core::fail("argument {} must be a boolean", tr_core::json::quote(key));
  return v->get<bool>();
}

// With fallback 1 and cap 20, an absent key gives 1, 7 gives 7 and 50 gives 20, while 0, -3, 2.0,
// "5" and null fail. The fallback is returned as it is, without the cap.
std::uint64_t positive_int(const Json& args, std::string_view key, std::uint64_t fallback, std::uint64_t cap) {
  const Json* v = member(args, key);
  if (!v) return fallback;
  // The unsigned test has to come first, because is_number_integer is true for unsigned values
  // too, and reading one above the int64 maximum as signed would make it negative. The signed
  // branch serves values built from signed integers in C++; the parser stores non-negative whole
  // numbers as unsigned.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n >= 1) return std::min(n, cap);
  } else if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 1) return std::min(static_cast<std::uint64_t>(n), cap);
  }
  // Reached by zero, negative and non-integer values alike. fail must throw, as no value is
  // returned after it.
  tr_core::fail("{} must be a positive integer", key);
}

Json plan_json(const tr_core::planner::PlanResult& plan) {
  // One string for each backend that failed, as "{backend}: {error}", in the order of
  // plan.failures; an empty array when none did.
  Json escalations = Json::array();
  for (const auto& [backend, error] : plan.failures)
    escalations.push_back(fmt::format("{}: {}", tr_core::llm::to_string(backend), error));
  Json out = Json::object();
  out["backend"] = tr_core::llm::to_string(plan.backend);
  out["escalations"] = std::move(escalations);
  // Written as null when no earlier goal was reused, so the key is present either way.
  out["from_goal"] = plan.reused_from ? Json(*plan.reused_from) : Json(nullptr);
  out["model"] = plan.model;
  out["tasks"] = task_list(plan.tasks);
  return out;
}

Json change_json(const tr_core::learn::AddOutcome& outcome) {
  // Indexed by the position of the outcome's alternative, so index 1 gives "merged". The names
  // must stay in the order of the alternatives of AddOutcome: reordering those would still compile
  // and report the wrong change.
  static constexpr std::string_view kNames[] = {"added", "merged", "matches_rejected"};
  return {{"change", kNames[outcome.index()]}, {"pattern", Json(tr_core::learn::pattern_of(outcome))}};
}

// Shared by plan_goal and complete_task, so both report what was learned in the same form. A
// failed reflection appears as text in reflect_error, beside the patterns, and not as a failed
// call.
Json learning_json(const tr_core::learn::Learned& report) {
  Json patterns = Json::array();
  for (const auto& change : report.outcomes) patterns.push_back(change_json(change));
  Json out = Json::object();
  out["episode_id"] = report.episode_id;
  out["patterns"] = std::move(patterns);
  out["reflect_error"] = report.reflect_error ? Json(*report.reflect_error) : Json(nullptr);
  return out;
}

// ---- Tool bodies -------------------------------------------------------------------

Json create_goal(McpServer& server, const Json& args) {
  std::string title = req_str(args, "title");
  std::string description = opt_str(args, "description").value_or("");
  auto goal = tr_core::api::add_goal(server.store(), title, description, server.context());
  Json result = {{"goal", Json(goal)}};
  bool plan = opt_bool(args, "plan").value_or(false);
  // Planning needs the id of the stored goal, so it follows add_goal. The plan's keys are merged
  // in beside "goal" at the top level, and none of them is named "goal".
  if (plan) merge(result, plan_json(tr_core::api::plan_goal(server.store(), server.router(), goal.id).plan));
  return result;
}

Json plan_goal(McpServer& server, const Json& args) {
  std::string goal_id = req_str(args, "goal_id");
  bool replace = opt_bool(args, "replace").value_or(false);
  // The reason is read only for a replacement.
  std::string reason = replace ? opt_str(args, "reason").value_or("") : "";
  auto planned = tr_core::api::plan_goal(server.store(), server.router(), goal_id, replace, reason);
  Json result = plan_json(planned.plan);
  // The key is left out when nothing was learned, whereas complete_task always writes it.
  if (planned.learned) result["learning"] = learning_json(*planned.learned);
  return result;
}

Json list_goals(McpServer& server, const Json& args) {
  bool include_done = opt_bool(args, "include_done").value_or(false);
  Json items = Json::array();
  for (const auto& listed : server.store().goals_with_tasks(include_done, false))
    items.push_back({{"goal", Json(listed.goal)}, {"tasks", task_list(listed.tasks)}});
  return {{"goals", std::move(items)}};
}

Json get_next_task(McpServer& server, const Json& args) {
  auto count = positive_int(args, "count", 1, 20);
  // An empty optional, from an absent or null goal_id, goes to the store as it is.
  auto goal_id = opt_str(args, "goal_id");
  auto tasks = server.store().next_tasks(goal_id, count);
  std::vector<std::string> learnings;
  // The learnings are looked up for the first task only, with its title and description joined by
  // a newline as the query. The test for empty must stay, since front() on an empty vector is
  // undefined.
  if (!tasks.empty()) learnings = task_learnings(server.home(), tasks.front().title + "\n" + tasks.front().description);
  return {{"learnings", learnings}, {"tasks", task_list(tasks)}};
}

Json get_task(McpServer& server, const Json& args) {
  std::string task_id = req_str(args, "task_id");
  return {{"task", Json(server.store().task(task_id))}};
}

Json set_task_status(McpServer& server, const Json& args) {
  auto status = tr_core::model::parse_task_status(req_str(args, "status"));
  // "done" parses as a status, so it has to be refused here, before anything is written; finishing
  // goes through complete_task, which records the result and closes parents.
  if (status == tr_core::model::TaskStatus::done) tr_core::fail("use complete_task to finish a task");
  std::string task_id = req_str(args, "task_id");
  if (auto context = opt_str(args, "context")) server.store().update_task(task_id, std::nullopt, context);
  return {{"task", Json(tr_core::api::set_status(server.store(), task_id, status))}};
}

Json complete_task(McpServer& server, const Json& args) {
  // The three arguments are read before the call below, so a missing or wrongly typed one fails
  // with the store still untouched.
  auto outcome = tr_core::model::parse_outcome(req_str(args, "result"));
  std::string notes = opt_str(args, "notes").value_or("");
  std::string task_id = req_str(args, "task_id");
  auto finished = tr_core::api::complete_task(server.store(), server.router(), task_id, outcome, notes, true);
  const auto& completion = finished.completion;
  Json result = Json::object();
  result["attempt_number"] = completion.attempts;
  result["goal_closed"] = completion.goal_done;
  result["learning"] = learning_json(finished.learned);
  result["next"] = task_list(finished.next);
  // Holds the value of parent_done, or null when no parent was closed, while goal_closed is taken
  // over directly from goal_done.
  result["parent_closed"] = completion.parent_done ? Json(*completion.parent_done) : Json(nullptr);
  result["task"] = Json(completion.task);
  return result;
}

}  // namespace tr_cli::mcp
