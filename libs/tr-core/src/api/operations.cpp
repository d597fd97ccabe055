// The operations that the command line, the MCP server and the dispatcher share.
#include "tr_core/api/operations.hpp"

#include "tr_core/embed.hpp"
#include "tr_core/learn/rules.hpp"
#include "tr_core/llm/router.hpp"

namespace tr_core::api {

model::Goal add_goal(store::Store& store, std::string_view title, std::string_view description,
                     const context::ProjectContext& project) {
  return store.create_goal(title, description, project);
}

// Without `replace` the reason is not used and the second part of the result stays empty. With it,
// the learning code does the planning and returns both the new plan and what was learned.
Planned plan_goal(store::Store& store, const llm::Router& router, std::string_view goal_id, bool replace,
                  std::string_view reason) {
  if (!replace) return {planner::plan_goal(store, router, goal_id, false), std::nullopt};
  auto [plan, learned] = learn::plan_replaced(store, router, goal_id, reason, true);
  return {std::move(plan), std::move(learned)};
}

// The order matters: load the embedder, record the attempt, tell the caller, learn from it, then
// look up the next task. An exception in a later step comes after the attempt was recorded, so
// repeating the whole call would record another.
Finished complete_task(store::Store& store, const llm::Router& router, std::string_view task_id, model::Outcome outcome,
                       std::string_view notes, bool reflect,
                       const std::function<void(const store::Completion&)>& recorded) {
  // Recording the episode needs the embedder: one that cannot load fails here,
  // before the attempt is written, so that a retry does not record it twice.
  embed::embedder();
  auto completion = store.complete_task(task_id, outcome, notes);
  // Runs before the learning step, so the caller hears of the completion even if learning then
  // throws. An empty function is skipped.
  if (recorded) recorded(completion);
  auto learned = learn::task_finished(store, router, completion, notes, reflect);
  // Asked for only after the completion, so that the answer takes it into account. At most one
  // task is wanted.
  auto next = store.next_tasks(std::nullopt, 1);
  return {std::move(completion), std::move(learned), std::move(next)};
}

model::Task set_status(store::Store& store, std::string_view task_id, model::TaskStatus status) {
  return store.set_task_status(task_id, status);
}

learn::Learned feedback(store::Store& store, const llm::Router& router, std::string_view id, bool up,
                        std::string_view notes, bool reflect) {
  return learn::plan_feedback(store, router, id, up, notes, reflect);
}

learn::AddOutcome add_pattern(store::Store& store, std::string_view trigger, std::string_view guidance,
                              learn::Scope scope, std::string_view scope_value) {
  return learn::learn_rule(store, trigger, guidance, scope, scope_value);
}

std::vector<std::pair<learn::Pattern, float>> search_patterns(store::Store& store, std::string_view query,
                                                              const context::ProjectContext& project,
                                                              std::size_t limit) {
  // The query serves twice: as the search text and as the text in the match context, beside the
  // project's repo and languages.
  learn::MatchContext match{.text = std::string(query), .repo = project.repo, .languages = project.languages};
  return store.search_patterns(query, match, limit);
}

}  // namespace tr_core::api
