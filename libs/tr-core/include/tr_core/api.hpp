#pragma once
// The action API: one JSON dispatcher through which the page, `tr serve`,
// paired phones and the microbrowser service read and change goals, tasks,
// patterns, plans and feedback. The front doors call it through a dispatcher
// above this library that adds the actions of the libraries there.
//
//   json::Value reply = api::dispatch(store, router, home, "today", json::parse(R"({"count": 5})"));
//
// Arguments that are not a JSON object count as an empty object. A reply is a
// value tree, so its keys come out in ascending byte order at every depth.
// Failures are thrown as tr_core::Error; callers render them with chain(": ").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tr_core/base/json.hpp"
#include "tr_core/fwd.hpp"
#include "tr_core/model.hpp"

namespace tr_core::store {
struct GoalTasks;
}

namespace tr_core::api {

// Runs the named action. Unknown names fail with "unknown command {}" before
// any argument is read. The caller holds the store for the whole call; the
// model calls of plan_goal, complete_task and feedback run inside it. `home`
// is where "screenshot" finds the screenshots folder.
json::Value dispatch(store::Store& store, const llm::Router& router, const Home& home, std::string_view name,
                     const json::Value& args);

// ---- Argument readers ----

// A required text: present, a string and not only white space; returned as
// sent. Otherwise "missing argument {}" with the key quoted.
std::string str_arg(const json::Value& args, std::string_view key);
// A string as sent; anything else is absent.
std::optional<std::string> opt_str(const json::Value& args, std::string_view key);
// True only for a JSON true.
bool flag_arg(const json::Value& args, std::string_view key);
inline constexpr std::uint64_t kDefaultCount = 20;
inline constexpr std::uint64_t kMaxCount = 100;
// A non-negative integer, at most kMaxCount; anything else gives kDefaultCount.
std::uint64_t count_arg(const json::Value& args, std::string_view key);

// ---- Views ----

// The task's JSON form with "goal_title" and "parent_title" (null without a parent).
json::Value task_view(store::Store& store, const model::Task& task);
// {"goal": the goal, "tasks": its tasks in the store's order}.
json::Value goal_with_tasks(const store::GoalTasks& listed);

}  // namespace tr_core::api
