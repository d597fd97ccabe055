#pragma once
// The operations behind the actions that the command line, the MCP server and
// the action dispatcher share: each front door reads its own arguments and
// writes its own reply, and runs the operation through these.
//
//   auto finished = api::complete_task(store, router, "k3x9qa", model::Outcome::pass, notes, true);
//   // finished.completion, finished.learned, finished.next
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/context.hpp"
#include "tr_core/learn/loop.hpp"
#include "tr_core/learn/pattern.hpp"
#include "tr_core/model.hpp"
#include "tr_core/planner.hpp"
#include "tr_core/store.hpp"

namespace tr_core::llm {
class Router;
}

namespace tr_core::api {

// A new goal, recorded with the project it was made in.
model::Goal add_goal(store::Store& store, std::string_view title, std::string_view description,
                     const context::ProjectContext& project);

// What plan_goal stored, and with `replace` what the correction taught.
struct Planned {
  planner::PlanResult plan;
  std::optional<learn::Learned> learned;  // only when an earlier plan was replaced
};

// Plans a goal that has no tasks yet. With `replace`, plans it again (its
// unfinished tasks give way) and learns from the correction and its reason.
Planned plan_goal(store::Store& store, const llm::Router& router, std::string_view goal_id, bool replace = false,
                  std::string_view reason = {});

// What complete_task did.
struct Finished {
  store::Completion completion;
  learn::Learned learned;
  std::vector<model::Task> next;  // the next actionable task, when there is one
};

// Records an attempt on a task, credits or weakens the patterns its plan used,
// learns from the episode (reflecting on it when `reflect`), and looks up the
// next task. The embedder is loaded first, so that one that cannot load fails
// before the attempt is written. `recorded`, when given, is told of the attempt
// as soon as it is stored, before learning, which may still fail.
Finished complete_task(store::Store& store, const llm::Router& router, std::string_view task_id, model::Outcome outcome,
                       std::string_view notes, bool reflect,
                       const std::function<void(const store::Completion&)>& recorded = {});

// Sets a task's status; finishing a task goes through complete_task.
model::Task set_status(store::Store& store, std::string_view task_id, model::TaskStatus status);

// A thumbs up or down on a task (within its goal) or on a goal's plan, and
// what the learning loop made of it.
learn::Learned feedback(store::Store& store, const llm::Router& router, std::string_view id, bool up,
                        std::string_view notes, bool reflect);

// A pattern taught directly: added, merged into a like one, or refused
// because it matches one rejected earlier.
learn::AddOutcome add_pattern(store::Store& store, std::string_view trigger, std::string_view guidance,
                              learn::Scope scope, std::string_view scope_value);

// The patterns most relevant to `query` in the given project, best first.
std::vector<std::pair<learn::Pattern, float>> search_patterns(store::Store& store, std::string_view query,
                                                              const context::ProjectContext& project,
                                                              std::size_t limit);

}  // namespace tr_core::api
