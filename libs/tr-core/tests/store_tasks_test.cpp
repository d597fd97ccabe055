// Tasks: plans, reading, editing, completion and next tasks.
#include <algorithm>
#include <random>
#include <span>
#include <vector>

#include "store_fixture.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"

using namespace store_test;
using namespace tr_core;
using model::Outcome;
using model::TaskStatus;

namespace {

// Adds two helpers to the store fixture: plan inserts a batch and lets a test name tasks by their
// short keys, and titles reduces a list to its titles so that order can be compared at a glance.
class TasksTest : public StoreTest {
 protected:
  // Inserts a batch and gives the new ids by key.
  std::map<std::string, std::string> plan(const std::string& goal_id, const std::vector<store::NewTask>& batch) {
    // The ids are matched to keys by index, so this relies on insert_tasks returning tasks in
    // batch order. With a repeated key the later id would win.
    auto tasks = store().insert_tasks(goal_id, batch);
    std::map<std::string, std::string> ids;
    // at() throws when fewer tasks come back than were sent, where operator[] would read past the
    // end.
    for (std::size_t i = 0; i < batch.size(); ++i) ids[batch[i].key] = tasks.at(i).id;
    return ids;
  }
  std::vector<std::string> titles(const std::vector<model::Task>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.title);
    return out;
  }
};

// Builds a task in memory, without a store. The id is the title, so a test can pick tasks by
// letter; the id must be copied before the title is moved from.
model::Task with(std::string title, TaskStatus status) {
  model::Task t;
  t.id = title;
  t.title = std::move(title);
  t.status = status;
  return t;
}

}  // namespace

TEST_F(TasksTest, InsertStoresAWholeBatch) {
  auto g = make_goal();
  // This earlier batch takes position 0, so the four tasks below get positions 1 to 4, and its id
  // shows that a second batch makes fresh ones.
  auto first = store().insert_tasks(g.id, {new_task("x")});
  // p depends on c, which comes last in the batch: a dependency may point forward, while a parent
  // must come before its subtasks.
  auto p = new_task("p", std::nullopt, {"c"}, {"builds", "passes"});
  p.description = "the parent";
  p.estimate_minutes = 45;
  auto batch =
      std::vector<store::NewTask>{p, new_task("s1", "p"), new_task("s2", "p", {"s1", "s1", "s2"}), new_task("c")};
  auto tasks = store().insert_tasks(g.id, batch);
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(titles(tasks), (std::vector<std::string>{"Task p", "Task s1", "Task s2", "Task c"}));
  // The whole batch shares one timestamp, used for both created_at and updated_at of every task.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i].position, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(tasks[i].status, TaskStatus::todo);
    EXPECT_EQ(tasks[i].created_at, tasks[0].created_at);
    EXPECT_EQ(tasks[i].updated_at, tasks[0].created_at);
    EXPECT_NE(tasks[i].id, first[0].id);
  }
  EXPECT_EQ(tasks[0].description, "the parent");
  EXPECT_EQ(tasks[0].estimate_minutes, 45);
  EXPECT_EQ(tasks[0].depends_on, (std::vector<std::string>{tasks[3].id}));
  EXPECT_EQ(tasks[0].criteria, (std::vector<model::Criterion>{{"builds", std::nullopt}, {"passes", std::nullopt}}));
  EXPECT_EQ(tasks[1].parent_id, tasks[0].id);
  // A repeated key gives one row; the task's own key gives none.
  EXPECT_EQ(tasks[2].depends_on, (std::vector<std::string>{tasks[1].id}));
  // Inserting also moves the goal to planned and stamps it with the same moment as its new tasks.
  auto goal = store().goal(g.id);
  EXPECT_EQ(goal.status, model::GoalStatus::planned);
  EXPECT_EQ(goal.updated_at, tasks[0].created_at);
  // One task from the first batch and four from the second.
  EXPECT_EQ(store().tasks_for_goal(g.id).size(), 5u);
}

TEST_F(TasksTest, EmptyBatchStillPlansTheGoal) {
  auto g = make_goal();
  EXPECT_TRUE(store().insert_tasks(g.id, {}).empty());
  EXPECT_EQ(store().goal(g.id).status, model::GoalStatus::planned);
}

// Each batch breaks a different rule: an unknown parent key, an unknown dependency key, a key used
// twice, and a parent listed after its subtask. The last one fails because rows go in by batch
// order and the parent row is not there yet.
TEST_F(TasksTest, BadBatchesStoreNothing) {
  auto g = make_goal();
  struct Case {
    std::vector<store::NewTask> batch;
    std::string message;
  };
  std::vector<Case> cases = {
      {{new_task("a", "zz")}, "unknown task key zz"},
      {{new_task("a"), new_task("b", std::nullopt, {"a", "nope"})}, "unknown task key nope"},
      {{new_task("a"), new_task("a")}, "UNIQUE constraint failed: tasks.id"},
      {{new_task("s", "p"), new_task("p")}, "FOREIGN KEY constraint failed"},
  };
  // The cases share one goal, so a row left behind by one of them would show in the count below.
  // In the second case both tasks have valid keys and only a dependency is wrong, yet neither task
  // may stay.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { store().insert_tasks(g.id, c.batch); }), c.message);
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM tasks"), "0");
  // The goal must not become planned when its batch is refused.
  EXPECT_EQ(value(db(), "SELECT status FROM goals"), "open");
  EXPECT_EQ(error_of([&] { store().insert_tasks("nosuch", {new_task("a")}); }), "no goal with id \"nosuch\"");
}

// A new position is one above the highest still stored, not a running counter. Here a, b and c get
// 0, 1 and 2; b and c are deleted, the highest left is 0, and d gets 1 rather than 3.
TEST_F(TasksTest, PositionsContinueAfterTheHighest) {
  auto g = make_goal();
  auto ids = plan(g.id, {new_task("a"), new_task("b"), new_task("c")});
  store().complete_task(ids["a"], Outcome::pass, "");
  EXPECT_EQ(store().delete_open_tasks(g.id), 2u);
  auto more = store().insert_tasks(g.id, {new_task("d")});
  EXPECT_EQ(more[0].position, 1);
}

// Asking for one task by an unknown id throws, while the list reads for an unknown goal or task
// give an empty list.
TEST_F(TasksTest, ReadingSkipsNothingAndReportsMissingTasks) {
  auto g = make_goal();
  auto ids = plan(g.id, {new_task("a", std::nullopt, {"b"}, {"one"}), new_task("b")});
  auto a = store().task(ids["a"]);
  EXPECT_EQ(a.depends_on, (std::vector<std::string>{ids["b"]}));
  EXPECT_EQ(a.criteria.size(), 1u);
  EXPECT_EQ(error_of([&] { store().task("nosuch"); }), "no task with id \"nosuch\"");
  EXPECT_TRUE(store().tasks_for_goal("nosuch").empty());
  EXPECT_TRUE(store().attempts("nosuch").empty());
  // A judged-not-met criterion reads as false.
  sql(db(), "UPDATE criteria SET met = 0");
  // met is optional: empty means not judged yet. An empty optional does not equal false, so this
  // also shows that a stored 0 is kept apart from NULL.
  EXPECT_EQ(store().task(ids["a"]).criteria[0].met, false);
}

// An empty optional leaves a field as it is, while a given text is trimmed and then stored.
TEST_F(TasksTest, UpdateTask) {
  auto g = make_goal();
  auto t = store().insert_tasks(g.id, {new_task("a")})[0];
  // Moves updated_at far into the past, so that a fresh stamp can be told from the one set on
  // insert without waiting.
  sql(db(), "UPDATE tasks SET updated_at = '2020-01-01 00:00:00+00:00', description = 'old'");
  // A call that changes no field still renews updated_at.
  auto same = store().update_task(t.id, std::nullopt, std::nullopt);
  EXPECT_EQ(same.title, "Task a");
  EXPECT_EQ(same.description, "old");
  EXPECT_GT(same.updated_at, *tr_core::time::parse_store("2021-01-01 00:00:00"));
  // A blank description is allowed and clears the old one. A blank title is refused below, and the
  // title already stored stays.
  auto changed = store().update_task(t.id, "  New title ", "   ");
  EXPECT_EQ(changed.title, "New title");
  EXPECT_EQ(changed.description, "");
  EXPECT_EQ(error_of([&] { store().update_task(t.id, " \t ", std::nullopt); }), "a task needs a title");
  EXPECT_EQ(store().task(t.id).title, "New title");
  EXPECT_EQ(error_of([&] { store().update_task("nosuch", "x", std::nullopt); }), "no task with id \"nosuch\"");
}

TEST_F(TasksTest, SetTaskStatus) {
  auto g = make_goal();
  auto ids = plan(g.id, {new_task("a"), new_task("b")});
  // The first move to in_progress sets started_at, with the same moment as updated_at.
  auto started = store().set_task_status(ids["a"], TaskStatus::in_progress);
  ASSERT_TRUE(started.started_at);
  EXPECT_EQ(*started.started_at, started.updated_at);
  // Setting in_progress a second time keeps the first start, so repeating the call does not lose
  // when work began.
  auto again = store().set_task_status(ids["a"], TaskStatus::in_progress);
  EXPECT_EQ(again.started_at, started.started_at);
  // Done is reached through complete_task, which also records an attempt and may close the parent
  // and the goal. A plain status change would skip that.
  EXPECT_EQ(error_of([&] { store().set_task_status(ids["a"], TaskStatus::done); }),
            "use complete_task to mark a task done");
  store().complete_task(ids["b"], Outcome::pass, "");
  auto reopened = store().set_task_status(ids["b"], TaskStatus::todo);
  EXPECT_EQ(reopened.completed_at, std::nullopt);
  EXPECT_EQ(reopened.started_at, std::nullopt);
  EXPECT_EQ(error_of([&] { store().set_task_status("nosuch", TaskStatus::blocked); }), "no task with id \"nosuch\"");
}

// An unfinished parent must stay while a finished subtask still hangs under it. p is kept because
// a is done; q goes because both its subtasks are open and are deleted before it.
TEST_F(TasksTest, DeleteOpenTasksKeepsParentsWithFinishedSubtasks) {
  auto g = make_goal();
  auto ids = plan(g.id, {new_task("p"), new_task("a", "p"), new_task("b", "p"), new_task("c", std::nullopt, {"b"}),
                         new_task("q"), new_task("q1", "q"), new_task("q2", "q")});
  store().complete_task(ids["a"], Outcome::pass, "");
  // A failed task is open again, so b is deleted although it has an attempt.
  store().complete_task(ids["b"], Outcome::fail, "");
  // b, c, q1, q2 go first; then q (now without subtasks). Cascades are not counted.
  EXPECT_EQ(store().delete_open_tasks(g.id), 5u);
  std::vector<std::string> left;
  for (const auto& t : store().tasks_for_goal(g.id)) left.push_back(t.title);
  EXPECT_EQ(left, (std::vector<std::string>{"Task p", "Task a"}));
  // Two attempts were recorded. The one of b went with its task, and the one of a remains.
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM attempts"), "1");
}

// A parent cannot be completed by hand while a subtask is open, but it is closed by itself when
// the last open subtask passes.
TEST_F(TasksTest, CompletingAParentWaitsForItsSubtasks) {
  auto g = make_goal();
  auto ids = plan(g.id, {new_task("p"), new_task("a", "p", {}, {"x"}), new_task("b", "p", {}, {"y", "z"})});
  store().complete_task(ids["a"], Outcome::pass, "");
  EXPECT_EQ(error_of([&] { store().complete_task(ids["p"], Outcome::pass, ""); }),
            "task " + ids["p"] + " still has 1 open subtask(s)");
  // A fail is refused in the same way as a pass, and a refused call leaves no attempt behind.
  EXPECT_EQ(error_of([&] { store().complete_task(ids["p"], Outcome::fail, ""); }),
            "task " + ids["p"] + " still has 1 open subtask(s)");
  EXPECT_TRUE(store().attempts(ids["p"]).empty());

  // Judges y as not met before the task passes. Passing fills in only criteria without a verdict,
  // so y stays false while z goes from empty to true.
  sql(db(), "UPDATE criteria SET met = 0 WHERE text = 'y'");
  // b is the last open subtask, so this one call finishes b, then p, then the goal. The notes are
  // trimmed before they are stored.
  auto c = store().complete_task(ids["b"], Outcome::pass, "  done it \n");
  EXPECT_EQ(c.task.status, TaskStatus::done);
  EXPECT_EQ(c.parent_done, ids["p"]);
  EXPECT_TRUE(c.goal_done);
  EXPECT_EQ(c.attempts, 1);
  EXPECT_EQ(c.task.criteria, (std::vector<model::Criterion>{{"y", false}, {"z", true}}));
  EXPECT_EQ(c.task.completed_at, c.task.updated_at);
  auto parent = store().task(ids["p"]);
  EXPECT_EQ(parent.status, TaskStatus::done);
  // The subtask, its parent, the goal and the attempt all carry one moment, so the whole chain
  // reads as a single event.
  EXPECT_EQ(parent.completed_at, c.task.completed_at);
  auto goal = store().goal(g.id);
  EXPECT_EQ(goal.status, model::GoalStatus::done);
  EXPECT_EQ(goal.updated_at, *c.task.completed_at);
  auto attempts = store().attempts(ids["b"]);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].notes, "done it");
  EXPECT_EQ(attempts[0].created_at, *c.task.completed_at);
}

TEST_F(TasksTest, FailingPutsTheTaskBack) {
  auto g = make_goal();
  auto ids = plan(g.id, {new_task("a", std::nullopt, {}, {"x"}), new_task("b")});
  store().set_task_status(ids["a"], TaskStatus::in_progress);
  auto first = store().complete_task(ids["a"], Outcome::fail, "broke");
  auto second = store().complete_task(ids["a"], Outcome::fail, "");
  EXPECT_EQ(second.attempts, 2);
  EXPECT_EQ(second.task.status, TaskStatus::todo);
  EXPECT_EQ(second.task.criteria[0].met, std::nullopt);
  EXPECT_FALSE(second.goal_done);
  EXPECT_EQ(second.parent_done, std::nullopt);
  EXPECT_EQ(first.task.completed_at, std::nullopt);
  EXPECT_EQ(error_of([&] { store().complete_task("nosuch", Outcome::pass, ""); }), "no task with id \"nosuch\"");
}

TEST_F(TasksTest, CancelledTasksDoNotHoldTheGoalOpen) {
  auto g = make_goal();
  auto ids = plan(g.id, {new_task("a"), new_task("b"), new_task("p"), new_task("p1", "p")});
  store().set_task_status(ids["b"], TaskStatus::cancelled);
  store().set_task_status(ids["p1"], TaskStatus::cancelled);
  // The parent of only cancelled subtasks is never offered, but can be completed.
  auto next = store().next_tasks(g.id, 10);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].id, ids["a"]);
  // The goal is not done yet because a is still open. After a passes, only the cancelled b and p1
  // are left unfinished, and they do not count.
  EXPECT_FALSE(store().complete_task(ids["p"], Outcome::pass, "").goal_done);
  EXPECT_TRUE(store().complete_task(ids["a"], Outcome::pass, "").goal_done);
}

TEST_F(TasksTest, NextTasksRespectsDependenciesAndParents) {
  auto g = make_goal();
  // Each pair sets up one rule. bp and cp test a blocked and a cancelled parent, wp a parent that
  // itself waits on a dependency, and op an ordinary open parent whose subtask may be offered.
  auto ids = plan(g.id, {new_task("dep_cancelled"), new_task("dep_blocked"), new_task("dep_done"),
                         new_task("waits_on_cancelled", std::nullopt, {"dep_cancelled"}),
                         new_task("waits_on_blocked", std::nullopt, {"dep_blocked"}),
                         new_task("waits_on_done", std::nullopt, {"dep_done"}), new_task("bp"), new_task("bp1", "bp"),
                         new_task("cp"), new_task("cp1", "cp"), new_task("wp", std::nullopt, {"dep_blocked"}),
                         new_task("wp1", "wp"), new_task("op"), new_task("op1", "op")});
  store().set_task_status(ids["dep_cancelled"], TaskStatus::cancelled);
  store().set_task_status(ids["dep_blocked"], TaskStatus::blocked);
  store().complete_task(ids["dep_done"], Outcome::pass, "");
  store().set_task_status(ids["bp"], TaskStatus::blocked);
  store().set_task_status(ids["cp"], TaskStatus::cancelled);
  // A dependency on a task of another goal does not hold a task back.
  auto other = make_goal("Other");
  auto foreign = store().insert_tasks(other.id, {new_task("f")})[0];
  // Written straight into the table because a batch resolves dependency keys only among its own
  // tasks. The first column is the task that waits, the second the one it waits on.
  sql(db(), "INSERT INTO task_deps VALUES ('" + ids["op1"] + "', '" + foreign.id + "')");

  // A cancelled dependency counts as settled, just like a done one. bp1, cp1 and wp1 are held back
  // by their parents, and op is left out because its subtask is offered instead.
  EXPECT_EQ(titles(store().next_tasks(g.id, 100)),
            (std::vector<std::string>{"Task waits_on_cancelled", "Task waits_on_done", "Task op1"}));
  EXPECT_TRUE(store().next_tasks(g.id, 0).empty());
  EXPECT_EQ(store().next_tasks(g.id, 1).size(), 1u);
  // Unlike tasks_for_goal, which gives an empty list, naming an unknown goal here is an error.
  EXPECT_EQ(error_of([&] { store().next_tasks(std::string("nosuch"), 5); }), "no goal with id \"nosuch\"");
}

TEST_F(TasksTest, NextTasksPutsWorkInProgressFirst) {
  auto older = make_goal("Older");
  auto newer = make_goal("Newer");
  // Sets the two goals clearly apart in age, so that the order does not hang on two creation times
  // that lie close together.
  sql(db(), "UPDATE goals SET created_at = '2024-01-01 00:00:00+00:00' WHERE id = '" + older.id + "'");
  auto o = plan(older.id, {new_task("o1"), new_task("o2")});
  auto n = plan(newer.id, {new_task("n1"), new_task("n2")});
  store().set_task_status(n["n2"], TaskStatus::in_progress);
  store().set_task_status(o["o2"], TaskStatus::in_progress);
  // Work in progress comes first across goals, and within each group the older goal leads. Hence
  // o2 and n2 stand before o1, although o1 has the lowest position in the older goal.
  EXPECT_EQ(titles(store().next_tasks(std::nullopt, 10)),
            (std::vector<std::string>{"Task o2", "Task n2", "Task o1", "Task n1"}));
  // The limit is applied after the ordering; cutting first would give o1.
  EXPECT_EQ(titles(store().next_tasks(std::nullopt, 1)), (std::vector<std::string>{"Task o2"}));
  // Done and archived goals are left out when no goal is named.
  store().set_goal_status(older.id, model::GoalStatus::archived);
  EXPECT_EQ(titles(store().next_tasks(std::nullopt, 10)), (std::vector<std::string>{"Task n2", "Task n1"}));
  // Naming a goal skips the status filter, so the archived goal still offers both its tasks.
  EXPECT_EQ(store().next_tasks(older.id, 10).size(), 2u);
}

TEST(TaskLists, InProgressFirstIsStable) {
  std::vector<model::Task> tasks = {with("A", TaskStatus::todo), with("B", TaskStatus::in_progress),
                                    with("C", TaskStatus::blocked), with("D", TaskStatus::in_progress)};
  // Reorders the list in place, and the selection below works on the reordered list. The blocked C
  // is not moved ahead or back: it keeps its place behind A.
  store::in_progress_first(tasks);
  std::vector<std::string> order;
  for (const auto& t : tasks) order.push_back(t.title);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "D", "A", "C"}));

  // The result follows the order of the list, not of the ids: A and D are asked for, D and A come
  // back.
  auto picked = store::only_new_tasks(tasks, {"A", "D"});
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].title, "D");
  EXPECT_EQ(picked[1].title, "A");
  EXPECT_TRUE(store::only_new_tasks(tasks, {}).empty());
}

namespace {

// next_tasks written out plainly over goals_with and tasks_for_goal: a
// dependency or parent counts only within the task's own goal.
std::vector<model::Task> reference_next(store::Store& s, const std::optional<std::string>& goal_id, std::size_t limit) {
  // A named goal is taken whatever its status; without a name, done and archived goals are left
  // out. An unknown name throws inside goal().
  auto chosen = goal_id ? std::vector<model::Goal>{s.goal(*goal_id)} : s.goals_with(false, false);
  std::vector<model::Task> ready;
  for (const auto& g : chosen) {
    const auto tasks = s.tasks_for_goal(g.id);
    // Returns null for a task outside this goal, which is how links across goals drop out of the
    // checks below. The pointers stay valid because tasks is not changed during the iteration.
    auto find = [&](const std::string& id) -> const model::Task* {
      for (const auto& t : tasks)
        if (t.id == id) return &t;
      return nullptr;
    };
    auto waits = [&](const model::Task& t) {
      return std::any_of(t.depends_on.begin(), t.depends_on.end(), [&](const std::string& d) {
        const auto* dep = find(d);
        return dep && dep->status != TaskStatus::done && dep->status != TaskStatus::cancelled;
      });
    };
    for (const auto& t : tasks) {
      // Looks for subtasks of whatever status, so a parent is skipped even when they are all done
      // or cancelled.
      bool is_parent =
          std::any_of(tasks.begin(), tasks.end(), [&](const model::Task& c) { return c.parent_id == t.id; });
      if (is_parent || (t.status != TaskStatus::todo && t.status != TaskStatus::in_progress) || waits(t)) continue;
      // Only the direct parent is checked, one level up. A blocked grandparent does not hold a
      // task back, and a loop of parent links cannot make this run forever.
      const auto* parent = t.parent_id ? find(*t.parent_id) : nullptr;
      if (parent &&
          (parent->status == TaskStatus::blocked || parent->status == TaskStatus::cancelled || waits(*parent)))
        continue;
      ready.push_back(t);
    }
  }
  std::stable_partition(ready.begin(), ready.end(),
                        [](const model::Task& t) { return t.status == TaskStatus::in_progress; });
  if (ready.size() > limit) ready.resize(limit);
  return ready;
}

// Every field of each task, as its JSON text.
std::vector<std::string> forms(const std::vector<model::Task>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(json::write(json::Value(t)));
  return out;
}

}  // namespace

// Random stores: goals of every status, some created at the same moment;
// nested subtasks; dependencies within a batch, across goals and on parents;
// tasks of every status; parents in another goal; repeated positions.
TEST_F(TasksTest, NextTasksAndListingMatchAPlainReading) {
  const std::vector<std::string> goal_statuses = {"open", "planned", "planned", "done", "archived"};
  const std::vector<std::string> task_statuses = {"todo", "todo", "in_progress", "blocked", "done", "cancelled"};
  // With three moments for up to eight goals, equal creation times are common. The last two differ
  // by half a second, so an order that ignored fractions would show.
  const std::vector<std::string> moments = {"2024-01-01 00:00:00+00:00", "2024-01-02 00:00:00+00:00",
                                            "2024-01-02 00:00:00.500+00:00"};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    // Names the seed in a failure message, so the failing round can be found and run again.
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // n must not be zero, since it is the divisor. The callers keep to this: pick(i) runs only for
    // i above 0, and picks among task_ids happen inside loops over that list.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Each seed starts from an empty store, so reads over all goals see only this round's data.
    sql(db(), "DELETE FROM goals");

    std::vector<std::string> goal_ids, task_ids;
    const auto goals = 1 + pick(8);
    for (std::size_t gi = 0; gi < goals; ++gi) {
      auto g = make_goal("Goal " + std::to_string(gi));
      goal_ids.push_back(g.id);
      std::vector<store::NewTask> batch;
      // Between 0 and 8 tasks, so goals without tasks occur as well.
      const auto n = pick(9);
      for (std::size_t i = 0; i < n; ++i) {
        auto t = new_task("k" + std::to_string(i));
        // The parent is drawn from the keys before this one, because a batch that lists a parent
        // after its subtask is refused.
        if (i > 0 && pick(3) == 0) t.parent_key = "k" + std::to_string(pick(i));
        // Dependencies may point forward or back and can form loops; only a task's own key is left
        // out.
        for (std::size_t j = 0; j < n; ++j)
          if (j != i && pick(5) == 0) t.depends_on.push_back("k" + std::to_string(j));
        for (std::size_t c = pick(3); c > 0; --c) t.criteria.push_back("check " + std::to_string(c));
        batch.push_back(t);
      }
      for (const auto& t : store().insert_tasks(g.id, batch)) task_ids.push_back(t.id);
      // Comes after the insert, which would otherwise set the goal to planned again. Plain SQL
      // also allows a done goal with open tasks.
      sql(db(), "UPDATE goals SET status = '" + goal_statuses[pick(goal_statuses.size())] + "', created_at = '" +
                    moments[pick(moments.size())] + "' WHERE id = '" + g.id + "'");
    }
    for (const auto& id : task_ids) {
      // Bypasses the store's rules on purpose, so that states such as a done parent over an open
      // subtask are covered too.
      sql(db(),
          "UPDATE tasks SET status = '" + task_statuses[pick(task_statuses.size())] + "' WHERE id = '" + id + "'");
      if (pick(4) == 0)
        sql(db(), "UPDATE criteria SET met = " + std::to_string(pick(2)) + " WHERE task_id = '" + id + "'");
    }
    // Links made outside a batch, to tasks of any goal (its own included).
    for (const auto& a : task_ids) {
      const auto& b = task_ids[pick(task_ids.size())];
      // The same pair may already exist from the batch, so a repeated row is ignored instead of
      // failing.
      if (a != b && pick(2) == 0) sql(db(), "INSERT OR IGNORE INTO task_deps VALUES ('" + a + "', '" + b + "')");
      const auto& c = task_ids[pick(task_ids.size())];
      // One task in eight gets a new parent, three in eight get a repeated position, and half are
      // left alone.
      switch (pick(8)) {
        case 0:
          // The new parent may belong to another goal or be a subtask of this very task.
          if (a != c) sql(db(), "UPDATE tasks SET parent_id = '" + c + "' WHERE id = '" + a + "'");
          break;
        case 1:
        case 2:
        case 3:
          // Gives the task the lowest position in its goal, so several tasks can share it. Both
          // ways of reading must then settle the tie alike. Inside the subquery, tasks.goal_id
          // means the row being updated.
          sql(db(),
              "UPDATE tasks SET position = (SELECT MIN(position) FROM tasks t WHERE t.goal_id = tasks.goal_id) "
              "WHERE id = '" +
                  a + "'");
          break;
        default:
          break;
      }
    }

    std::vector<std::optional<std::string>> scopes = {std::nullopt};
    scopes.insert(scopes.end(), goal_ids.begin(), goal_ids.end());
    // There are at most 8 goals with 8 tasks each, so a limit of 1000 never cuts the list, while
    // the small ones test the cut and 0 must give nothing.
    for (const auto& scope : scopes)
      for (std::size_t limit : {0u, 1u, 2u, 5u, 1000u})
        EXPECT_EQ(forms(store().next_tasks(scope, limit)), forms(reference_next(store(), scope, limit)))
            << scope.value_or("all goals") << ", limit " << limit;

    for (bool done : {false, true})
      for (bool archived : {false, true}) {
        auto listed = store().goals_with_tasks(done, archived);
        auto outline = store().goals_with_tasks(done, archived, tr_core::store::TaskDetail::rows);
        std::vector<tr_core::store::GoalTasks> visited;
        // The visitor receives only a view of the tasks, so they are copied into a vector that can
        // be compared after the call has returned.
        store().each_goal_with_task_rows(
            done, archived, [&](const tr_core::model::Goal& g, std::span<const tr_core::model::Task> tasks) {
              visited.push_back({g, {tasks.begin(), tasks.end()}});
            });
        auto goals_read = store().goals_with(done, archived);
        // These stop the test on a mismatch, because the loop below uses one index for all four
        // lists.
        ASSERT_EQ(listed.size(), goals_read.size());
        ASSERT_EQ(outline.size(), goals_read.size());
        ASSERT_EQ(visited.size(), goals_read.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
          EXPECT_EQ(listed[i].goal, goals_read[i]);
          auto tasks = store().tasks_for_goal(goals_read[i].id);
          // Must come before the loop that clears criteria and dependencies, since that loop
          // changes tasks in place.
          EXPECT_EQ(forms(listed[i].tasks), forms(tasks));
          // The outline is the same rows without criteria and dependencies.
          for (auto& t : tasks) {
            t.criteria.clear();
            t.depends_on.clear();
          }
          EXPECT_EQ(outline[i].goal, goals_read[i]);
          EXPECT_EQ(forms(outline[i].tasks), forms(tasks));
          EXPECT_EQ(visited[i].goal, goals_read[i]);
          EXPECT_EQ(forms(visited[i].tasks), forms(tasks));
        }
      }
  }
}
