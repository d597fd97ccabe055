#pragma once
// The goal planner: breaks a stored goal into tasks with subtasks, dependencies,
// acceptance criteria and estimates, from a similar finished goal's plan
// template or from the model, and stores them under the goal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_core/graph.hpp"
#include "tr_core/llm/request.hpp"
#include "tr_core/model.hpp"
#include "tr_core/pattern.hpp"
#include "tr_core/store.hpp"

namespace tr_core::llm {
class Router;
}

namespace tr_core::planner {

// One task as the model proposes it.
struct PlannedTask {
  std::string key;
  std::string title;
  std::string description;
  std::string parent;  // empty for a top-level task
  std::vector<std::string> depends_on;
  std::vector<std::string> acceptance_criteria;
  std::int64_t estimate_minutes = 0;
};

// The model's answer.
struct PlanOutput {
  std::vector<PlannedTask> tasks;
};

void decode(const json::Node& n, PlannedTask& out);
void decode(const json::Node& n, PlanOutput& out);

// What plan_goal stored and how.
struct PlanResult {
  std::vector<model::Task> tasks;  // as stored, in storing order
  std::string model;               // empty for a reused plan
  std::vector<std::pair<llm::BackendKind, std::string>> failures;
  std::vector<std::string> pattern_ids;    // the patterns shown to the model, in order
  std::optional<std::string> reused_from;  // the title of the goal whose plan was reused
  float similarity = 0.0f;                 // meaningful with reused_from only
  llm::BackendKind backend = llm::BackendKind::cache;
};

// The planner's system prompt.
extern const std::string_view kSystemPrompt;

inline constexpr float kTemplateSimilarity = 0.85f;
inline constexpr std::size_t kMaxPlanTasks = 40;
inline constexpr std::size_t kPlanPatterns = 5;
inline constexpr std::uint32_t kPlanMaxTokens = 16000;

// Plans the goal and stores its tasks. With `replace`, a goal that has tasks
// loses its unfinished ones and is planned again around the finished work.
// Runs the model calls on the caller's thread.
PlanResult plan_goal(store::Store& store, const llm::Router& router, std::string_view goal_id, bool replace);

// The JSON Schema of the answer (a fresh value each call).
json::Value plan_schema();

std::string build_user_prompt(std::string_view title, std::string_view description,
                              const std::vector<model::Task>& done, const std::vector<learn::Pattern>& patterns);

// Throws tr_core::Error with the first fault of a plan.
void check_plan(const PlanOutput& plan);

// The plan's tasks as the dependency check sees them; they refer to the plan's texts.
std::vector<graph::Node> nodes(const PlanOutput& plan);

// A stored template's tasks adapted to a new goal's text by the one-word swap.
std::vector<store::NewTask> instantiate(const store::PlanTemplate& plan_template, std::string_view goal_text);

// The words of a text: split at white space and at , . ; : ! ? ( ) " ' `.
std::vector<std::string> words(std::string_view text);

// When exactly one word was removed and one added, the text with every
// whole-word occurrence of the removed word written as the added one.
std::string replace_word(const std::vector<std::string>& removed, const std::vector<std::string>& added,
                         std::string_view text);

}  // namespace tr_core::planner
