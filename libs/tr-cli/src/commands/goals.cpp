// The goal and task commands: add, plan, next, done, start, block, unblock,
// cancel, list and show.
#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "commands/bodies.hpp"
#include "tr_core/api/operations.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/context.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"

namespace tr_cli {

namespace model = tr_core::model;
using tr_core::store::Store;
// Every stored or outside text goes through this before it is printed.
using tr_core::text::printable;

void cmd_add(const Command::Add& a) {
  Store store = open_store();
  auto goal = tr_core::api::add_goal(store, a.title, a.description, tr_core::context::detect(current_folder()));
  out(fmt::format("Added goal {}  {}\n", goal.id, printable(goal.title)));
  if (!a.plan) {
    out(fmt::format("Run `tr plan {}` to break it into tasks.\n", goal.id));
    return;
  }
  err("Planning…\n");
  auto r = router();
  print_plan(tr_core::api::plan_goal(store, r, goal.id).plan);
}

void cmd_plan(const Command::Plan& p) {
  Store store = open_store();
  auto r = router();
  err("Planning…\n");
  auto planned = tr_core::api::plan_goal(store, r, p.goal_id, p.replace, p.reason);
  print_plan(planned.plan);
  if (planned.learned) print_learning(*planned.learned);
}

void cmd_next(const Command::Next& n) {
  Store store = open_store();
  auto tasks = store.next_tasks(n.goal, static_cast<std::size_t>(n.count));
  if (n.json) {
    tr_core::json::Value list = tr_core::json::Value::array();
    for (const auto& t : tasks) list.push_back(tr_core::json::Value(t));
    out(printable(tr_core::json::write_pretty(list), tr_core::text::Escapes::json) + "\n");
    return;
  }
  if (tasks.empty()) {
    out("Nothing to do. Add a goal with `tr add \"...\" --plan`.\n");
    return;
  }
  for (const auto& t : tasks) print_task_detail(store, t, false);
}

void cmd_done(const Command::Done& d) {
  Store store = open_store();
  bool pass = d.result == ResultArg::pass;
  auto r = router();
  // The attempt is shown as soon as it is stored, so that a later failure of learning does not hide it.
  const auto show = [&](const tr_core::store::Completion& c) {
    if (pass) {
      out(fmt::format("✓ {}  {}\n", c.task.id, printable(c.task.title)));
    } else {
      out(fmt::format("✗ {}  {}  (attempt {} failed; still in the queue)\n", c.task.id, printable(c.task.title),
                      c.attempts));
    }
    if (c.parent_done) {
      auto parent = store.task(*c.parent_done);
      out(fmt::format("✓ {}  {}  (all subtasks done)\n", parent.id, printable(parent.title)));
    }
    if (c.goal_done) out(fmt::format("Goal {} complete.\n", c.task.goal_id));
  };
  auto finished = tr_core::api::complete_task(store, r, d.id, pass ? model::Outcome::pass : model::Outcome::fail,
                                              d.notes, !d.no_reflect, show);
  print_learning(finished.learned);
  const auto& next = finished.next;
  if (!next.empty()) out(fmt::format("Next: {}  {}\n", next.front().id, printable(next.front().title)));
}

void cmd_list(const Command::List& l) {
  Store store = open_store();
  // The list is written once it is complete, kept in pieces of about a
  // mebibyte so that a long list is not copied as it grows.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<fmt::memory_buffer> pieces;
  const auto piece = [&]() -> fmt::memory_buffer& {
    if (pieces.empty() || pieces.back().size() > kPiece - 4096) {
      pieces.emplace_back();
      pieces.back().reserve(kPiece);
    }
    return pieces.back();
  };
  store.each_goal_with_task_rows(l.all, false, [&](const model::Goal& g, std::span<const model::Task> tasks) {
    fmt::format_to(std::back_inserter(piece()), "{}  {}  [{}]\n", g.id, printable(g.title), model::to_string(g.status));
    for (const auto& t : tasks)
      fmt::format_to(std::back_inserter(piece()), "{}{} {}  {}\n", indent(t), status_mark(t.status), t.id,
                     printable(t.title));
  });
  if (pieces.empty()) {
    bool finished = false;
    if (!l.all) store.each_goal_with_task_rows(true, false, [&](const model::Goal&, auto) { finished = true; });
    out(finished ? "No open goals; finished goals are hidden. Show them with `tr list --all`.\n"
                 : "No goals yet. Add one with `tr add \"...\" --plan`.\n");
    return;
  }
  for (const auto& p : pieces) out(std::string_view(p.data(), p.size()));
}

void cmd_show(const Command::Show& s) {
  Store store = open_store();
  auto task = store.task(s.id);
  print_task_detail(store, task, true);
}

}  // namespace tr_cli
