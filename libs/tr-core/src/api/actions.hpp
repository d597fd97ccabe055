/*
 * Declares the functions that dispatch calls for its command names. All but screenshot share one
 * signature, so that one table of function pointers can hold them, and an action takes the router
 * even where it has no use for it. The dispatcher hands in an object in place of any other JSON
 * value, so an action may look up members without checking the type first. The result is a JSON
 * value that wraps the answer under named members.
 */
#pragma once
// The actions of the dispatcher, one function each.
#include <string>
#include <string_view>
#include <utility>

#include "tr_core/base/json.hpp"
#include "tr_core/fwd.hpp"

namespace tr_core::api::actions {

using json::Value;

// An object of the one member `key`.
inline Value one(std::string_view key, Value v) {
  Value out = Value::object();
  // one("goal", v) gives {"goal": v}. The value is moved in, so a caller that passes a temporary
  // pays for no second copy.
  out[std::string(key)] = std::move(v);
  return out;
}

// Reading
Value today(store::Store& store, const llm::Router& router, const Value& args);
Value goals(store::Store& store, const llm::Router& router, const Value& args);
Value status(store::Store& store, const llm::Router& router, const Value& args);
Value task_history(store::Store& store, const llm::Router& router, const Value& args);

// Goals and tasks
Value add_goal(store::Store& store, const llm::Router& router, const Value& args);
Value add_task(store::Store& store, const llm::Router& router, const Value& args);
Value set_status(store::Store& store, const llm::Router& router, const Value& args);
Value update_task(store::Store& store, const llm::Router& router, const Value& args);
Value set_goal_status(store::Store& store, const llm::Router& router, const Value& args);
Value complete_task(store::Store& store, const llm::Router& router, const Value& args);

// Planning and plan feedback
Value plan_goal(store::Store& store, const llm::Router& router, const Value& args);
Value feedback(store::Store& store, const llm::Router& router, const Value& args);

// Patterns and screenshots
Value patterns(store::Store& store, const llm::Router& router, const Value& args);
Value edit_pattern(store::Store& store, const llm::Router& router, const Value& args);
Value pattern_action(store::Store& store, const llm::Router& router, const Value& args);
// A PNG file below home.dir/"screenshots".
Value screenshot(const Home& home, const Value& args);

}  // namespace tr_core::api::actions
