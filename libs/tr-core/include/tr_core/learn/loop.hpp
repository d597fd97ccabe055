#pragma once
// The learning loop: finished tasks, replaced plans and plan ratings move the
// confidence of the goal's patterns, may charge the planning backend, become
// work episodes and end with pattern upkeep and, when worth it, reflection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/pattern.hpp"
#include "tr_core/planner.hpp"
#include "tr_core/store.hpp"

namespace tr_core::llm {
class Router;
}

namespace tr_core::learn {

// What one learning step did.
struct Learned {
  std::vector<std::string> reinforced;  // patterns whose confidence went up
  std::vector<std::string> weakened;    // patterns whose confidence went down
  std::vector<AddOutcome> outcomes;     // what became of each pattern the reflector proposed
  std::optional<std::string> reflect_error;
  std::int64_t episode_id = 0;
  std::uint64_t pruned = 0;  // patterns deleted by the upkeep
};

inline constexpr double kReinforce = 0.1;
inline constexpr double kWeaken = -0.2;

// After an attempt at a task was recorded. `completion` is what the store's
// complete_task returned; `notes` the attempt's notes.
Learned task_finished(store::Store& store, const llm::Router& router, const store::Completion& completion,
                      std::string_view notes, bool reflect);

// Plans the goal again (its open tasks give way) and learns that the user
// threw the old plan away.
std::pair<planner::PlanResult, Learned> plan_replaced(store::Store& store, const llm::Router& router,
                                                      std::string_view goal_id, std::string_view reason, bool reflect);

// A thumbs up or down on a task (when `id` names one) or on a goal's plan.
Learned plan_feedback(store::Store& store, const llm::Router& router, std::string_view id, bool up,
                      std::string_view notes, bool reflect);

// Pattern upkeep, then the reflection of the episode named by the report: an
// episode that teaches nothing is marked reflected; with `reflect` the
// reflector's outcomes, or its error as text, go into the report.
void reflect_episode(store::Store& store, const llm::Router& router, Learned& learned, bool reflect);

}  // namespace tr_core::learn
