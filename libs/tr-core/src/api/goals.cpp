// add_goal, add_task, set_status, update_task, set_goal_status and complete_task.
#include <variant>

#include "api/actions.hpp"
#include "tr_core/api.hpp"
#include "tr_core/api/operations.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/context.hpp"
#include "tr_core/store.hpp"

namespace tr_core::api::actions {

namespace {}  // namespace

// The first line becomes the title and the rest the description: "Ship it\nby May" gives "Ship it"
// and "by May". Without a line feed the whole text is the title and the description is empty.
Value add_goal(store::Store& store, const llm::Router&, const Value& args) {
  const auto text = str_arg(args, "text");
  const auto lf = text.find('\n');
  // Cutting a view keeps the parts pointing into `text`. The substr of a std::string would return
  // a temporary, and the trimmed views would outlive it.
  const std::string_view whole = text;
  const auto title = text::trim_unicode(whole.substr(0, lf));
  const auto description = lf == std::string::npos ? std::string_view() : text::trim_unicode(whole.substr(lf + 1));
  return one("goal", api::add_goal(store, title, description, context::ProjectContext{}));
}

Value add_task(store::Store& store, const llm::Router&, const Value& args) {
  const auto goal_id = str_arg(args, "goal_id");
  const auto title_arg = str_arg(args, "title");
  const auto title = text::trim_unicode(title_arg);
  if (title.empty()) fail("a task needs a title");

  // The store inserts tasks in lists, so a single one goes in as a list of one. Criteria that are
  // not strings, or are blank once trimmed, are dropped without an error.
  store::NewTask task;
  task.key = "new";
  task.title = std::string(title);
  if (auto it = args.find("criteria"); it != args.end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_string())
        if (auto t = text::trim_unicode(c.get_ref<const std::string&>()); !t.empty()) task.criteria.emplace_back(t);
  if (auto d = opt_str(args, "description")) task.description = std::string(text::trim_unicode(*d));

  auto stored = store.insert_tasks(goal_id, {task});
  // Taking the front of an empty list is undefined, so this check has to come first.
  if (stored.empty()) fail("the task wasn't added");
  return one("task", std::move(stored.front()));
}

// The status is read before the task id, so a call that lacks both is told about "status".
Value set_status(store::Store& store, const llm::Router&, const Value& args) {
  const auto status = model::parse_task_status(str_arg(args, "status"));
  const auto task_id = str_arg(args, "task_id");
  return one("task", api::set_status(store, task_id, status));
}

// A title or context left out reaches the store as no value, while an empty string is passed on as
// a value of its own.
Value update_task(store::Store& store, const llm::Router&, const Value& args) {
  const auto title = opt_str(args, "title");
  const auto context = opt_str(args, "context");
  const auto task_id = str_arg(args, "task_id");
  return one("task", store.update_task(task_id, title, context));
}

Value set_goal_status(store::Store& store, const llm::Router&, const Value& args) {
  const auto goal_id = str_arg(args, "goal_id");
  const auto word = str_arg(args, "status");
  const auto status = model::parse_goal_status(word);
  store.set_goal_status(goal_id, status);
  // Read again after the change, so that the answer shows the goal as it is now stored.
  return one("goal", store.goal(goal_id));
}

// All arguments are read before the operation starts, so a missing one leaves the store untouched.
Value complete_task(store::Store& store, const llm::Router& router, const Value& args) {
  const auto outcome = model::parse_outcome(str_arg(args, "result"));
  const auto notes = opt_str(args, "notes").value_or("");
  const auto task_id = str_arg(args, "task_id");

  const auto finished = api::complete_task(store, router, task_id, outcome, notes, true);

  // Only outcomes that added a pattern are listed. When there are none, "learned" is an empty
  // array rather than a missing member.
  Value added = Value::array();
  for (const auto& o : finished.learned.outcomes)
    if (const auto* a = std::get_if<learn::Added>(&o)) added.push_back(a->pattern);

  Value out = Value::object();
  out["task"] = finished.completion.task;
  out["goal_closed"] = finished.completion.goal_done;
  out["learned"] = std::move(added);
  return out;
}

}  // namespace tr_core::api::actions
