// today, goals, status and task_history.
#include "api/actions.hpp"
#include "tr_core/api.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"

namespace tr_core::api::actions {

Value today(store::Store& store, const llm::Router&, const Value& args) {
  const auto limit = count_arg(args, "count");
  // Made as an array from the start, so that no tasks gives [] and not null.
  Value tasks = Value::array();
  for (const auto& t : store.next_tasks(std::nullopt, static_cast<std::size_t>(limit)))
    tasks.push_back(task_view(store, t));
  // The braces hold one pair whose first part is a string, which the JSON library turns into an
  // object with that member.
  return Value{{"tasks", std::move(tasks)}};
}

Value goals(store::Store& store, const llm::Router&, const Value& args) {
  // Both flags are false when left out, so a caller must ask for done and archived goals
  // explicitly, and separately.
  const bool include_done = flag_arg(args, "include_done");
  const bool include_archived = flag_arg(args, "include_archived");
  Value list = Value::array();
  for (const auto& listed : store.goals_with_tasks(include_done, include_archived))
    list.push_back(goal_with_tasks(listed));
  return Value{{"goals", std::move(list)}};
}

Value status(store::Store& store, const llm::Router& router, const Value&) {
  const auto pending = store.patterns({learn::PatternStatus::pending}).size();
  Value out = Value::object();
  // Tells only whether the router holds a value there; nothing is called to find out.
  out["claude"] = router.claude().has_value();
  out["pending_patterns"] = static_cast<std::uint64_t>(pending);
  return out;
}

Value task_history(store::Store& store, const llm::Router&, const Value& args) {
  const auto task_id = str_arg(args, "task_id");
  Value out = Value::object();
  out["attempts"] = store.attempts(task_id);
  return out;
}

}  // namespace tr_core::api::actions
