// plan_goal and feedback.
#include "api/actions.hpp"
#include "tr_core/api.hpp"
#include "tr_core/api/operations.hpp"
#include "tr_core/store.hpp"

namespace tr_core::api::actions {

Value plan_goal(store::Store& store, const llm::Router& router, const Value& args) {
  const auto goal_id = str_arg(args, "goal_id");
  // Called without a replacement flag or reason, and only the plan is kept from the result.
  const auto plan = api::plan_goal(store, router, goal_id).plan;
  Value out = Value::object();
  out["backend"] = std::string(llm::to_string(plan.backend));
  // Written as null when no goal was reused, so the key is present either way.
  out["from_goal"] = plan.reused_from ? Value(*plan.reused_from) : Value(nullptr);
  out["model"] = plan.model;
  out["patterns_used"] = plan.pattern_ids;
  out["tasks"] = plan.tasks;
  return out;
}

Value feedback(store::Store& store, const llm::Router& router, const Value& args) {
  auto up = args.find("up");
  // flag_arg would not do here: it reads a missing value as false, and false is a real answer, a
  // vote against the plan.
  if (up == args.end() || !up->is_boolean()) fail("missing argument \"up\"");
  const auto notes = opt_str(args, "notes").value_or("");
  const auto id = str_arg(args, "id");
  const auto learned = api::feedback(store, router, id, up->get<bool>(), notes, true);
  Value out = Value::object();
  out["episode_id"] = learned.episode_id;
  return out;
}

}  // namespace tr_core::api::actions
