// The dispatcher, the argument readers and the shared views.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "api/actions.hpp"
#include "tr_core/api.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/store.hpp"

namespace tr_core::api {

namespace {

using Action = json::Value (*)(store::Store&, const llm::Router&, const json::Value&);

// Besides "screenshot", which reads the home folder rather than the store.
constexpr std::array<std::pair<std::string_view, Action>, 15> kActions{{
    {"today", &actions::today},
    {"goals", &actions::goals},
    {"status", &actions::status},
    {"add_goal", &actions::add_goal},
    {"add_task", &actions::add_task},
    {"feedback", &actions::feedback},
    {"patterns", &actions::patterns},
    {"plan_goal", &actions::plan_goal},
    {"set_status", &actions::set_status},
    {"update_task", &actions::update_task},
    {"task_history", &actions::task_history},
    {"edit_pattern", &actions::edit_pattern},
    {"complete_task", &actions::complete_task},
    {"pattern_action", &actions::pattern_action},
    {"set_goal_status", &actions::set_goal_status},
}};

// The pointer leads into `args` and holds only as long as that value lives and is unchanged. A
// member that is present with JSON null still gives a pointer, so callers check the type as well.
const json::Value* find(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

json::Value dispatch(store::Store& store, const llm::Router& router, const Home& home, std::string_view name,
                     const json::Value& args) {
  static const json::Value empty = json::Value::object();
  // Arguments of any other type, null included, become an empty object. A command that needs an
  // argument then reports it as missing.
  const json::Value& object = args.is_object() ? args : empty;
  // Handled ahead of the table because its signature differs: it takes the home folder instead of
  // the store and the router.
  if (name == "screenshot") return actions::screenshot(home, object);
  for (const auto& [action_name, action] : kActions)
    if (action_name == name) return action(store, router, object);
  fail("unknown command {}", text::debug_quote(name));
}

// A string of white space alone counts as missing, but a good one is returned untrimmed: "  a "
// keeps its blanks, and callers that want them gone trim it themselves.
std::string str_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = find(args, key);
  if (v && v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (!text::trim_unicode(s).empty()) return s;
  }
  fail("missing argument {}", text::debug_quote(key));
}

// Unlike str_arg, this passes an empty string on as a given value. A value of another type counts
// as absent.
std::optional<std::string> opt_str(const json::Value& args, std::string_view key) {
  const json::Value* v = find(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Only the JSON value true counts; 1 and "true" both read as false.
bool flag_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = find(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::uint64_t count_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = find(args, key);
  if (!v) return kDefaultCount;
  // Zero is kept as zero, and large numbers are cut to kMaxCount.
  if (v->is_number_unsigned()) return std::min(v->get<std::uint64_t>(), kMaxCount);
  // JSON integers may also be held as signed, so a signed 5 gives 5 here. A negative number, a
  // fraction or a string falls through to the default.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return std::min(static_cast<std::uint64_t>(v->get<std::int64_t>()), kMaxCount);
  return kDefaultCount;
}

json::Value task_view(store::Store& store, const model::Task& task) {
  const model::Goal goal = store.goal(task.goal_id);
  std::optional<model::Task> parent;
  if (task.parent_id) parent = store.task(*task.parent_id);
  json::Value view = task;
  // Checked before members are added, because the index operator with a key works only on an
  // object or null.
  if (!view.is_object()) fail("a task did not convert to a JSON object");
  view["goal_title"] = goal.title;
  // The member is written for a task without a parent too, as null, so the view has the same keys
  // in both cases.
  view["parent_title"] = parent ? json::Value(parent->title) : json::Value(nullptr);
  return view;
}

json::Value goal_with_tasks(const store::GoalTasks& listed) {
  json::Value out = json::Value::object();
  out["goal"] = listed.goal;
  out["tasks"] = listed.tasks;
  return out;
}

}  // namespace tr_core::api
