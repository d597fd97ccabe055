// Tasks: plans inserted as batches, reading, editing, completion and next tasks.
#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "store/impl.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"

namespace tr_core::store {

using namespace detail;

namespace detail {

namespace {

// Turns task rows into model::Task values and changes tasks in the store. Task rows are read
// first; where criteria and dependencies are wanted, two further queries attach them through an
// index of pointers into the task vectors, which therefore must not grow meanwhile. Adding a
// batch, deleting open tasks and completing a task each run in one write transaction, so their
// steps take effect together at the commit. Methods that add, edit or complete tasks read them
// again afterwards, so callers get what is stored.
void assign_text(std::optional<std::string>& to, std::optional<std::string_view> from) {
  if (!from)
    to.reset();
  else if (to)
    to->assign(*from);
  else
    to.emplace(*from);
}

}  // namespace

// Fills `t` in place from a row whose columns stand in the order id, goal_id, parent_id, title and
// so on; the indexes here and the select lists have to change together. Assigning into the
// existing strings lets a reused record keep its buffers.
void read_task(const Row& row, model::Task& t) {
  t.id.assign(row.text_view(0));
  t.goal_id.assign(row.text_view(1));
  assign_text(t.parent_id, row.opt_text_view(2));
  t.title.assign(row.text_view(3));
  t.description.assign(row.text_view(4));
  t.status = row.word(5, &model::parse_task_status);
  t.position = row.integer(6);
  t.estimate_minutes = row.opt_integer(7);
  // The row holds neither of these, so a reused record would otherwise keep those of the task it
  // held before.
  t.criteria.clear();
  t.depends_on.clear();
  t.created_at = time_at(row, 8);
  t.updated_at = time_at(row, 9);
  t.completed_at = opt_time_at(row, 10);
  t.started_at = opt_time_at(row, 11);
}

model::Task task_from_row(const Row& row) {
  model::Task t;
  read_task(row, t);
  return t;
}

}  // namespace detail

namespace {

// Expects a query with one id parameter that yields an integer in its first column. A COUNT
// without grouping gives a row even when nothing matches, so the result of the step is not looked
// at.
std::int64_t count(SQLite::Database& db, Sql sql, std::string_view id) {
  auto st = prepare(db, sql, id);
  st.executeStep();
  return st.getColumn(0).getInt64();
}

// complete_task binds this to the task itself, to refuse finishing it too early, and then to its
// parent, to see whether the last subtask has closed. A cancelled subtask counts as closed, a
// blocked one as open.
constexpr Sql kOpenSubtasks = "SELECT COUNT(*) FROM tasks WHERE parent_id = ?1 AND status NOT IN ('done','cancelled')";

// Inserts a batch inside the caller's write transaction; gives the drawn ids in
// batch order.
std::vector<std::string> insert_batch(SQLite::Database& db, std::string_view goal_id,
                                      const std::vector<NewTask>& batch) {
  std::vector<std::string> drawn;
  std::int64_t first = 0;
  {
    // With positions up to 4 the batch starts at 5. For a goal without tasks MAX is NULL, and -1 +
    // 1 gives 0.
    auto st = prepare(db, "SELECT COALESCE(MAX(position), -1) + 1 FROM tasks WHERE goal_id = ?1");
    bind_all(st, goal_id);
    st.executeStep();
    first = st.getColumn(0).getInt64();
  }

  std::unordered_set<std::string> batch_ids;
  std::unordered_map<std::string, std::string> by_key;
  // One statement serves all lookups. It is reset before each binding, because SQLite refuses to
  // bind to a statement that has been stepped and not reset.
  auto taken = prepare(db, "SELECT EXISTS (SELECT 1 FROM tasks WHERE id = ?1)");
  auto in_store = [&](const std::string& c) {
    taken.reset();
    bind_all(taken, c);
    taken.executeStep();
    return taken.getColumn(0).getInt64() != 0;
  };
  // All ids are drawn before any row is inserted, so that a task can name a parent or dependency
  // that comes later in the batch. For the same reason an id is checked against the batch as well
  // as the table: the ids drawn so far are not stored yet.
  for (const auto& nt : batch) {
    auto id = model::free_id([&](const std::string& c) { return batch_ids.count(c) || in_store(c); });
    batch_ids.insert(id);
    drawn.push_back(id);
    // Keys have to be unique within a batch, since a repeated one replaces the id noted here.
    by_key[nt.key] = id;
  }
  // Knows only the keys of this batch, not the ids of stored tasks. An unknown key throws, which
  // keeps add_batch from reaching its commit. The returned reference stays good because by_key no
  // longer changes.
  auto resolve = [&](const std::string& key) -> const std::string& {
    auto it = by_key.find(key);
    if (it == by_key.end()) fail("unknown task key {}", key);
    return it->second;
  };

  // One time for the whole batch, so that all its tasks and the goal's update carry the same
  // stamp.
  auto now_text = time::format_store(time::now());

  auto insert = prepare(db,
                        "INSERT INTO tasks (id, goal_id, parent_id, title, description, status, position, "
                        "estimate_minutes, created_at, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, 'todo', ?6, ?7, ?8, ?8)");
  // Positions follow the batch order: when `first` is 5, the third task gets 7.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& nt = batch[i];
    std::optional<std::string> parent;
    if (nt.parent_key) parent = resolve(*nt.parent_key);
    insert.reset();
    bind_all(insert, resolve(nt.key), goal_id, parent, nt.title, nt.description, first + static_cast<std::int64_t>(i),
             nt.estimate_minutes, now_text);
    insert.exec();
  }

  // Runs once all tasks of the batch are inserted, so a dependency may point forward. OR IGNORE
  // passes over a pair that would break a uniqueness rule instead of failing the batch.
  auto dep = prepare(db, "INSERT OR IGNORE INTO task_deps (task_id, depends_on) VALUES (?1, ?2)");
  auto crit = prepare(db, "INSERT INTO criteria (task_id, position, text) VALUES (?1, ?2, ?3)");
  for (const auto& nt : batch) {
    const auto& id = resolve(nt.key);
    for (const auto& key : nt.depends_on) {
      const auto& other = resolve(key);
      dep.reset();
      bind_all(dep, id, other);
      dep.exec();
    }
    for (std::size_t j = 0; j < nt.criteria.size(); ++j) {
      crit.reset();
      bind_all(crit, id, static_cast<std::int64_t>(j), nt.criteria[j]);
      crit.exec();
    }
  }

  // Applies whatever the goal's status was, so a finished goal that gets new tasks counts as open
  // again. An empty batch does this too.
  exec(db, "UPDATE goals SET status = 'planned', updated_at = ?2 WHERE id = ?1", goal_id, now_text);
  return drawn;
}

// Deletes the goal's unfinished tasks inside the caller's write transaction;
// a parent with finished subtasks stays. Gives the number deleted.
std::uint64_t delete_open(SQLite::Database& db, std::string_view goal_id) {
  auto leaves = exec(db,
                     "DELETE FROM tasks WHERE goal_id = ?1 AND status NOT IN ('done','cancelled') "
                     "AND NOT EXISTS (SELECT 1 FROM tasks c WHERE c.parent_id = tasks.id)",
                     goal_id);
  auto parents = exec(db,
                      "DELETE FROM tasks WHERE goal_id = ?1 AND status NOT IN ('done','cancelled') "
                      "AND NOT EXISTS (SELECT 1 FROM tasks c WHERE c.parent_id = tasks.id "
                      "AND c.status IN ('done','cancelled'))",
                      goal_id);
  return static_cast<std::uint64_t>(leaves) + static_cast<std::uint64_t>(parents);
}

using TasksById = std::unordered_map<std::string_view, model::Task*>;

// The keys are views of the tasks' own ids and the values point into the vector, so the index
// holds only while the vector is not resized and the ids are not changed.
TasksById index_tasks(std::vector<model::Task>& tasks) {
  TasksById by_id;
  by_id.reserve(tasks.size());
  for (auto& t : tasks) by_id[t.id] = &t;
  return by_id;
}

// A text column as it stands in the current row, valid until the next step.
std::string_view column_view(const Statement& st, int i) {
  // The view spares a string per row when looking up ids. getText comes before getBytes because it
  // may convert the value to UTF-8, and the size has to be that of the converted text.
  auto column = st.getColumn(i);
  const char* text = column.getText();
  return {text, static_cast<std::size_t>(column.getBytes())};
}

// Adds criteria from rows (task_id, text, met) and dependencies from rows
// (task_id, depends_on), each in the order read. Rows of tasks that another
// process added after the tasks were read are skipped.
void attach_criteria(Statement& st, const TasksById& by_id) {
  while (st.executeStep()) {
    Row row(st);
    auto it = by_id.find(column_view(st, 0));
    if (it == by_id.end()) continue;
    // `met` has three states: NULL stays empty for a criterion not judged yet, 0 becomes false and
    // other numbers true.
    model::Criterion c{row.text(1), std::nullopt};
    if (auto met = row.opt_integer(2)) c.met = *met != 0;
    it->second->criteria.push_back(std::move(c));
  }
}

// Appends to what is there, so it relies on depends_on being empty, as read_task leaves it.
void attach_deps(Statement& st, const TasksById& by_id) {
  while (st.executeStep()) {
    Row row(st);
    auto it = by_id.find(column_view(st, 0));
    if (it == by_id.end()) continue;
    it->second->depends_on.push_back(row.text(1));
  }
}

// Adds what the criteria query reads, then what the dependencies query reads, each with `args`.
template <class... Args>
void attach_details(const SQLite::Database& db, Sql criteria, Sql deps, const TasksById& by_id, const Args&... args) {
  {
    auto st = prepare(db, criteria, args...);
    attach_criteria(st, by_id);
  }
  auto st = prepare(db, deps, args...);
  attach_deps(st, by_id);
}

// ---- Next tasks ----
//
// `t` is a task and `g` its goal. A dependency or parent counts only when it is
// a task of the same goal; a dependency is finished when done or cancelled.

constexpr Literal kTaskColumnsOfT =
    "t.id, t.goal_id, t.parent_id, t.title, t.description, t.status, t.position, t.estimate_minutes, "
    "t.created_at, t.updated_at, t.completed_at, t.started_at";

constexpr Literal kReady =
    " AND NOT EXISTS (SELECT 1 FROM tasks c WHERE c.parent_id = t.id AND c.goal_id = t.goal_id)"
    " AND NOT EXISTS (SELECT 1 FROM task_deps d JOIN tasks x ON x.id = d.depends_on"
    " WHERE d.task_id = t.id AND x.goal_id = t.goal_id AND x.status NOT IN ('done','cancelled'))"
    " AND NOT EXISTS (SELECT 1 FROM tasks p WHERE p.id = t.parent_id AND p.goal_id = t.goal_id"
    " AND (p.status IN ('blocked','cancelled')"
    " OR EXISTS (SELECT 1 FROM task_deps pd JOIN tasks px ON px.id = pd.depends_on"
    " WHERE pd.task_id = p.id AND px.goal_id = p.goal_id AND px.status NOT IN ('done','cancelled'))))";

// g.rowid adds nothing to the order (goal ids are unique) but lets the goal
// index give the whole order, so that a walk stops at the limit.
constexpr Literal kNextOrder = " ORDER BY g.created_at, g.id, g.rowid, t.position, t.rowid LIMIT ?1";

// Of every open goal, walking the goals in order (the goal condition is the
// same text as their index's) through each goal's tasks of one status.
constexpr Sql kInProgressOfOpenGoals =
    join<"SELECT ", kTaskColumnsOfT, " FROM goals g CROSS JOIN tasks t ON t.goal_id = g.id",
         " WHERE g.status NOT IN ('done','archived') AND t.status = 'in_progress'", kReady, kNextOrder>();
// CROSS JOIN keeps SQLite from reordering the tables, so goals stays the outer loop and the rows
// arrive in goal order. One query per status lets next_tasks leave this one out when tasks in
// progress already fill the limit.
constexpr Sql kTodoOfOpenGoals =
    join<"SELECT ", kTaskColumnsOfT, " FROM goals g CROSS JOIN tasks t ON t.goal_id = g.id",
         " WHERE g.status NOT IN ('done','archived') AND t.status = 'todo'", kReady, kNextOrder>();
// Of the goal ?2, whatever its status.
constexpr Sql kInProgressOfGoal =
    join<"SELECT ", kTaskColumnsOfT, " FROM tasks t CROSS JOIN goals g ON g.id = t.goal_id",
         " WHERE t.goal_id = ?2 AND t.status = 'in_progress'", kReady, kNextOrder>();
// Here tasks is the outer table, and goals is joined because the shared order names its columns.
// ?1 remains the limit as in the queries over all goals, which is why the goal is ?2.
constexpr Sql kTodoOfGoal = join<"SELECT ", kTaskColumnsOfT, " FROM tasks t CROSS JOIN goals g ON g.id = t.goal_id",
                                 " WHERE t.goal_id = ?2 AND t.status = 'todo'", kReady, kNextOrder>();

}  // namespace

void in_progress_first(std::vector<model::Task>& tasks) {
  std::stable_sort(tasks.begin(), tasks.end(), [](const model::Task& a, const model::Task& b) {
    return a.status == model::TaskStatus::in_progress && b.status != model::TaskStatus::in_progress;
  });
}

// The result follows the order of `tasks`, not that of `ids`, and ids without a task are passed
// over. Taking the tasks by value allows moving them out.
std::vector<model::Task> only_new_tasks(std::vector<model::Task> tasks, const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  std::vector<model::Task> out;
  for (auto& t : tasks)
    if (wanted.count(t.id)) out.push_back(std::move(t));
  return out;
}

namespace {

// Adds the batch in one write transaction, first deleting the goal's unfinished tasks when `replace_open`; gives
// the drawn ids in batch order.
std::vector<std::string> add_batch(SQLite::Database& db, std::string_view goal_id, const std::vector<NewTask>& batch,
                                   bool replace_open) {
  WriteTx tx(db);
  // Deleting comes first because insert_batch counts on from the highest position left: if tasks 3
  // and 4 of 0 to 4 are deleted, the batch starts at 3. Both share the transaction, so a batch
  // that fails does not cost the goal its old tasks.
  if (replace_open) delete_open(db, goal_id);
  auto drawn = insert_batch(db, goal_id, batch);
  tx.commit();
  return drawn;
}

}  // namespace

std::vector<model::Task> Store::insert_tasks(std::string_view goal_id, const std::vector<NewTask>& batch) {
  // The result is dropped; the call is there so that a failing lookup ends the method before
  // anything is written.
  goal(goal_id);
  return guard([&] {
    const auto drawn = add_batch(impl_->db, goal_id, batch, false);
    // Reads the goal's tasks again after the commit and keeps those just drawn, so the caller gets
    // stored times, criteria and dependencies, in position order.
    return only_new_tasks(tasks_for_goal(goal_id), drawn);
  });
}

// Works like insert_tasks but clears the unfinished tasks first. Finished tasks and their parents
// kept by delete_open are not part of the result, which holds the new batch alone.
std::vector<model::Task> Store::replace_open_tasks(std::string_view goal_id, const std::vector<NewTask>& batch) {
  goal(goal_id);
  return guard([&] {
    const auto drawn = add_batch(impl_->db, goal_id, batch, true);
    return only_new_tasks(tasks_for_goal(goal_id), drawn);
  });
}

std::vector<model::Task> Store::tasks_for_goal(std::string_view goal_id) {
  return guard([&] {
    auto& db = impl_->db;
    std::vector<model::Task> tasks;
    {
      auto st = prepare(db, join<"SELECT ", kTaskColumns, " FROM tasks WHERE goal_id = ?1 ORDER BY position">());
      bind_all(st, goal_id);
      while (st.executeStep()) tasks.push_back(task_from_row(Row(st)));
    }
    // The index is built only after the last push_back, because growing the vector would leave its
    // pointers dangling. Both queries sort within a task, since the rows are appended as they
    // come.
    attach_details(db,
                   "SELECT c.task_id, c.text, c.met FROM criteria c JOIN tasks t ON t.id = c.task_id "
                   "WHERE t.goal_id = ?1 ORDER BY c.task_id, c.position",
                   "SELECT d.task_id, d.depends_on FROM task_deps d JOIN tasks t ON t.id = d.task_id "
                   "WHERE t.goal_id = ?1 ORDER BY d.task_id, d.depends_on",
                   index_tasks(tasks), goal_id);
    return tasks;
  });
}

std::vector<GoalTasks> Store::goals_with_tasks(bool include_done, bool include_archived, TaskDetail detail) {
  auto goals = goals_with(include_done, include_archived);
  std::vector<GoalTasks> listed;
  listed.reserve(goals.size());
  for (auto& g : goals) listed.push_back({std::move(g), {}});
  return guard([&] {
    auto& db = impl_->db;
    // `listed` has its final length by now, so views of its goal ids and pointers to its task
    // lists stay valid while the rows are read.
    std::unordered_map<std::string_view, std::vector<model::Task>*> of_goal;
    of_goal.reserve(listed.size());
    for (auto& l : listed) of_goal[l.goal.id] = &l.tasks;

    // The same goals as goals_with; tasks of goals added since are skipped.
    constexpr Literal kChosen = "SELECT id FROM goals WHERE (?2 OR status <> 'archived') AND (?1 OR status <> 'done')";
    {
      auto st = prepare(db,
                        join<"SELECT ", kTaskColumns, " FROM tasks WHERE goal_id IN (", kChosen,
                             ") ORDER BY goal_id, position, rowid">(),
                        include_done, include_archived);
      // A goal's rows come together; they are gathered first so that each
      // goal's list is allocated once, at its size.
      std::vector<model::Task> gathered;
      std::vector<model::Task>* into = nullptr;
      // Runs whenever the goal changes and once after the loop for the last goal. For rows of
      // goals A, A, B the first call has nothing to move, the second gives A its two tasks and the
      // final one gives B its single task.
      auto hand_over = [&] {
        if (into) {
          into->reserve(gathered.size());
          std::move(gathered.begin(), gathered.end(), std::back_inserter(*into));
        }
        gathered.clear();
      };
      while (st.executeStep()) {
        Row row(st);
        auto it = of_goal.find(column_view(st, 1));
        auto* goal_tasks = it == of_goal.end() ? nullptr : it->second;
        // Rows of goals missing from the map give a null target. They are not gathered, but they
        // still end the goal before them.
        if (goal_tasks != into) {
          hand_over();
          into = goal_tasks;
        }
        if (into) gathered.push_back(task_from_row(row));
      }
      hand_over();
    }
    // `listed` belongs to the enclosing method, so the lambda would return a copy without
    // std::move. At this level of detail criteria and depends_on stay empty.
    if (detail == TaskDetail::rows) return std::move(listed);
    std::size_t count = 0;
    for (const auto& l : listed) count += l.tasks.size();
    // Indexed only now that the tasks have been moved to their final lists; pointers into
    // `gathered` would not have lasted.
    TasksById by_id;
    by_id.reserve(count);
    for (auto& l : listed)
      for (auto& t : l.tasks) by_id[t.id] = &t;
    // Read in the order of the tasks' index, which also keeps each task's rows in order.
    attach_details(db,
                   join<"SELECT c.task_id, c.text, c.met FROM tasks t JOIN criteria c ON c.task_id = t.id ",
                        "WHERE t.goal_id IN (", kChosen, ") ORDER BY t.goal_id, t.position, t.rowid, c.position">(),
                   join<"SELECT d.task_id, d.depends_on FROM tasks t JOIN task_deps d ON d.task_id = t.id ",
                        "WHERE t.goal_id IN (", kChosen, ") ORDER BY t.goal_id, t.position, t.rowid, d.depends_on">(),
                   by_id, include_done, include_archived);
    return std::move(listed);
  });
}

// Hands over one goal at a time instead of building the whole list, so memory follows the largest
// goal. The tasks come without criteria and dependencies. The goal and the span are overwritten
// for the next goal, so a visitor has to copy what it wants to keep.
void Store::each_goal_with_task_rows(bool include_done, bool include_archived, const GoalVisitor& visit) {
  guard([&] {
    auto& db = impl_->db;
    // The goals of goals_with, in its order. While this statement is open every
    // read below sees the same state of the store.
    auto goals = prepare(db,
                         join<"SELECT ", kGoalColumns,
                              " FROM goals WHERE (?2 OR status <> 'archived') AND (?1 OR status <> 'done') "
                              "ORDER BY created_at, id">(),
                         include_done, include_archived);
    auto of_goal =
        prepare(db, join<"SELECT ", kTaskColumns, " FROM tasks WHERE goal_id = ?1 ORDER BY position, rowid">());
    // The records are kept from goal to goal so that their text buffers are reused.
    model::Goal goal;
    std::vector<model::Task> tasks;
    while (goals.executeStep()) {
      goal = goal_from_row(Row(goals));
      of_goal.reset();
      bind_all(of_goal, goal.id);
      // `n` counts the records in use for this goal, while the vector only grows. After a goal
      // with 3 tasks, a goal with 1 overwrites the first record and the span covers just that one;
      // the other two still hold old rows and must stay outside it.
      std::size_t n = 0;
      while (of_goal.executeStep()) {
        if (n == tasks.size()) tasks.emplace_back();
        read_task(Row(of_goal), tasks[n++]);
      }
      visit(goal, std::span<const model::Task>(tasks.data(), n));
    }
  });
}

model::Task Store::task(std::string_view id) {
  return guard([&] {
    std::string goal_id;
    {
      auto st = prepare(impl_->db, "SELECT goal_id FROM tasks WHERE id = ?1");
      bind_all(st, id);
      if (!st.executeStep()) fail("no task with id {}", text::debug_quote(id));
      goal_id = Row(st).text(0);
    }
    // Loads all tasks of the goal to pick one, which brings its criteria and dependencies along
    // through the same code.
    for (auto& t : tasks_for_goal(goal_id))
      if (t.id == id) return std::move(t);
    // Reached when the task was deleted or changed goals between the two reads.
    fail("task vanished while loading");
  });
}

model::Task Store::update_task(std::string_view id, const std::optional<std::string>& title,
                               const std::optional<std::string>& description) {
  std::optional<std::string> new_title, new_description;
  if (title) {
    // Trimmed and checked before the store is touched, so a title of nothing but spaces changes
    // nothing. A description may become empty.
    new_title = std::string(text::trim_unicode(*title));
    if (new_title->empty()) fail("a task needs a title");
  }
  if (description) new_description = std::string(text::trim_unicode(*description));
  return guard([&] {
    // A value not given is bound as NULL, and COALESCE then keeps the column. An empty description
    // is not NULL, so it does clear the old one. updated_at moves even when neither is given.
    auto changed = exec(impl_->db,
                        "UPDATE tasks SET title = COALESCE(?2, title), description = COALESCE(?3, description), "
                        "updated_at = ?4 WHERE id = ?1",
                        id, new_title, new_description, time::format_store(time::now()));
    if (changed == 0) fail("no task with id {}", text::debug_quote(id));
    return task(id);
  });
}

model::Task Store::set_task_status(std::string_view id, model::TaskStatus status) {
  // Finishing also records an attempt, settles criteria and may close the parent and the goal, all
  // of which this plain update would leave out.
  if (status == model::TaskStatus::done) fail("use complete_task to mark a task done");
  return guard([&] {
    auto changed = exec(impl_->db,
                        "UPDATE tasks SET status = ?2, updated_at = ?3, completed_at = NULL, "
                        "started_at = CASE WHEN ?2 = 'in_progress' THEN COALESCE(started_at, ?3) ELSE started_at END "
                        "WHERE id = ?1",
                        id, model::to_string(status), time::format_store(time::now()));
    if (changed == 0) fail("no task with id {}", text::debug_quote(id));
    return task(id);
  });
}

// The transaction makes the two deletes of delete_open take effect together. The goal's own status
// is left as it is.
std::uint64_t Store::delete_open_tasks(std::string_view goal_id) {
  return guard([&] {
    WriteTx tx(impl_->db);
    auto deleted = delete_open(impl_->db, goal_id);
    tx.commit();
    return deleted;
  });
}

// Ordered by id, not by time, as several attempts may share a created_at. A task without attempts,
// or an unknown id, gives an empty list.
std::vector<model::Attempt> Store::attempts(std::string_view task_id) {
  return guard([&] {
    auto st =
        prepare(impl_->db, "SELECT task_id, outcome, notes, created_at FROM attempts WHERE task_id = ?1 ORDER BY id");
    bind_all(st, task_id);
    std::vector<model::Attempt> out;
    while (st.executeStep()) {
      Row row(st);
      model::Attempt a;
      a.task_id = row.text(0);
      a.outcome = row.word(1, &model::parse_outcome);
      a.notes = row.text(2);
      a.created_at = time_at(row, 3);
      out.push_back(std::move(a));
    }
    return out;
  });
}

Completion Store::complete_task(std::string_view task_id, model::Outcome outcome, std::string_view notes) {
  auto before = task(task_id);
  Completion result;
  guard([&] {
    auto& db = impl_->db;
    WriteTx tx(db);
    // Counted inside the write transaction, so that no other writer can add a subtask between this
    // check and the updates. It applies to failed outcomes as well.
    auto open_subtasks = count(db, kOpenSubtasks, before.id);
    if (open_subtasks > 0) fail("task {} still has {} open subtask(s)", before.id, open_subtasks);

    auto now_text = time::format_store(time::now());
    exec(db, "INSERT INTO attempts (task_id, outcome, notes, created_at) VALUES (?1, ?2, ?3, ?4)", before.id,
         model::to_string(outcome), text::trim_unicode(notes), now_text);
    // Counted after the insert, so the attempt just made is included and a first try gives 1.
    result.attempts = count(db, "SELECT COUNT(*) FROM attempts WHERE task_id = ?1", before.id);

    // started_at is not touched, so a retry keeps the time of the first start.
    if (outcome == model::Outcome::fail) {
      exec(db, "UPDATE tasks SET status = 'todo', updated_at = ?2 WHERE id = ?1", before.id, now_text);
    } else {
      constexpr Sql kFinish = "UPDATE tasks SET status = 'done', completed_at = ?2, updated_at = ?2 WHERE id = ?1";
      exec(db, kFinish, before.id, now_text);
      // Only criteria without a verdict are set; one already marked as not met stays so.
      exec(db, "UPDATE criteria SET met = 1 WHERE task_id = ?1 AND met IS NULL", before.id);
      // The task is already done at this point, so a count of 0 means it was the last open
      // subtask. Only the direct parent is closed, not the parent's own parent.
      if (before.parent_id && count(db, kOpenSubtasks, *before.parent_id) == 0) {
        exec(db, kFinish, *before.parent_id, now_text);
        result.parent_done = before.parent_id;
      }
      // Has to follow the parent's update, or a parent closed just now would still count as open
      // and the goal would not finish.
      if (count(db, "SELECT COUNT(*) FROM tasks WHERE goal_id = ?1 AND status NOT IN ('done','cancelled')",
                before.goal_id) == 0) {
        exec(db, "UPDATE goals SET status = 'done', updated_at = ?2 WHERE id = ?1", before.goal_id, now_text);
        result.goal_done = true;
      }
    }
    tx.commit();
  });

  // Template bookkeeping runs after the commit; its failures do not change the result.
  try {
    // Every failed attempt counts against the goal's template, while a success counts only once
    // the whole goal is done.
    if (outcome == model::Outcome::fail)
      template_failed(before.goal_id);
    else if (result.goal_done)
      record_plan_template(before.goal_id);
  } catch (const std::exception&) {
  }

  // Read last, so that the returned task shows its new status, times and criteria.
  result.task = task(task_id);
  return result;
}

std::vector<model::Task> Store::next_tasks(const std::optional<std::string>& goal_id, std::size_t limit) {
  if (goal_id) goal(*goal_id);
  return guard([&] {
    auto& db = impl_->db;
    // Tasks in progress first, then todo tasks: each query gives its tasks in goal and position order.
    std::vector<model::Task> result;
    for (bool in_progress : {true, false}) {
      if (result.size() >= limit) break;
      // Without the cap a huge limit would turn negative in the conversion, and SQLite takes a
      // negative LIMIT as no limit.
      const auto room = static_cast<std::int64_t>(
          std::min<std::size_t>(limit - result.size(), std::numeric_limits<std::int64_t>::max()));
      auto st = goal_id ? prepare(db, in_progress ? kInProgressOfGoal : kTodoOfGoal, room, *goal_id)
                        : prepare(db, in_progress ? kInProgressOfOpenGoals : kTodoOfOpenGoals, room);
      while (st.executeStep()) result.push_back(task_from_row(Row(st)));
    }
    if (result.empty()) return result;

    // The ids travel as one JSON array, such as ["a1","b2"], which json_each turns back into rows.
    // The SQL text thus stays the same for any number of tasks.
    auto ids = json::Value::array();
    for (const auto& t : result) ids.push_back(t.id);
    const auto id_list = json::write(ids);
    attach_details(db,
                   "SELECT task_id, text, met FROM criteria WHERE task_id IN (SELECT value FROM json_each(?1)) "
                   "ORDER BY task_id, position",
                   "SELECT task_id, depends_on FROM task_deps WHERE task_id IN "
                   "(SELECT value FROM json_each(?1)) ORDER BY task_id, depends_on",
                   index_tasks(result), id_list);
    return result;
  });
}

}  // namespace tr_core::store
