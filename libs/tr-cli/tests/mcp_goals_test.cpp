// The goal and task tools against a real store file.
#include <string>
#include <vector>

#include "mcp_fake_llm.hpp"
#include "mcp_fixture.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/model.hpp"

namespace {

using mcp_test::Json;
using mcp_test::McpTest;
using tr_core::store::NewTask;

class McpGoals : public McpTest {
 protected:
  McpGoals() : McpTest(true) {}
  // A goal with the given tasks stored under it; returns the stored tasks.
  std::vector<tr_core::model::Task> goal_with(const std::vector<NewTask>& batch, const std::string& title = "Login") {
    auto goal = store().create_goal(title, "", context_);
    goal_id_ = goal.id;
    return store().insert_tasks(goal.id, batch);
  }
  static NewTask task(std::string key, std::string title, std::optional<std::string> parent = std::nullopt,
                      std::vector<std::string> depends_on = {}) {
    NewTask t;
    t.key = std::move(key);
    t.title = std::move(title);
    t.description = "about " + t.title;
    t.parent_key = std::move(parent);
    t.depends_on = std::move(depends_on);
    t.criteria = {"it works"};
    return t;
  }
  // The store's own message for an id that names no record (passed through unchanged).
  template <class F>
  static std::string store_error(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return tr_core::Error::from(e).chain();
    }
    return "(no error)";
  }
  std::string no_task(const std::string& id) {
    return store_error([&] { store().task(id); });
  }
  std::string no_goal(const std::string& id) {
    return store_error([&] { store().goal(id); });
  }

  std::string goal_id_;
};

TEST_F(McpGoals, CreateGoalStoresTheProjectContext) {
  Json v = value("create_goal", {{"title", "Ship the login page"}, {"description", "with a form"}});
  ASSERT_EQ(v.size(), 1u);
  const Json& goal = v["goal"];
  EXPECT_EQ(goal["title"], "Ship the login page");
  EXPECT_EQ(goal["description"], "with a form");
  EXPECT_EQ(goal["status"], "open");
  EXPECT_EQ(goal["repo"], "demo-app");
  EXPECT_EQ(goal["languages"], Json({"typescript"}));
  EXPECT_EQ(goal["planned_by"], nullptr);
  EXPECT_EQ(Json(store().goal(goal["id"].get<std::string>())), goal);
}

TEST_F(McpGoals, CreateGoalKeepsTheGoalWhenPlanIsNotABoolean) {
  EXPECT_EQ(failure("create_goal", {{"title", "Ship it"}, {"plan", "yes"}}), "argument \"plan\" must be a boolean");
  Json goals = value("list_goals")["goals"];
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(goals[0]["goal"]["title"], "Ship it");
  EXPECT_EQ(goals[0]["tasks"], Json::array());
  EXPECT_EQ(failure("create_goal", {{"title", " \t"}}), "missing required argument \"title\"");
}

TEST_F(McpGoals, CreateGoalWithPlanAnswersTheGoalBeforePlanningAndThePlan) {
  tr_test::FakeModelService llm{mcp_test::no_answer()};
  llm.answer(mcp_test::two_task_plan());
  mcp_test::configure(llm, home());
  restart(configured_router(), context_);

  Json v = value("create_goal", {{"title", "Ship the login page"}, {"plan", true}});
  EXPECT_EQ(v["goal"]["status"], "open");
  EXPECT_EQ(v["backend"], "local");
  EXPECT_EQ(v["model"], "test-model");
  EXPECT_EQ(v["escalations"], Json::array());
  EXPECT_EQ(v["from_goal"], nullptr);
  ASSERT_EQ(v["tasks"].size(), 2u);
  EXPECT_EQ(v["tasks"][0]["title"], "Build the form");
  EXPECT_EQ(v["tasks"][1]["depends_on"], Json({v["tasks"][0]["id"]}));

  const std::string id = v["goal"]["id"];
  EXPECT_EQ(store().goal(id).planned_by, "local");
  EXPECT_EQ(Json(store().tasks_for_goal(id)), v["tasks"]);

  // Planning again without replace is refused by the planner.
  EXPECT_EQ(failure("plan_goal", {{"goal_id", id}}),
            "goal " + id + " already has tasks; use --replace to replan the unfinished ones");
}

TEST_F(McpGoals, PlanGoalReplaceKeepsFinishedWorkAndLearns) {
  tr_test::FakeModelService llm{mcp_test::no_answer()};
  llm.answer(mcp_test::two_task_plan());
  mcp_test::configure(llm, home());
  restart(configured_router(), context_);
  Json created = value("create_goal", {{"title", "Ship the login page"}, {"plan", true}});
  const std::string goal = created["goal"]["id"], first = created["tasks"][0]["id"];
  value("complete_task", {{"task_id", first}, {"result", "pass"}});

  llm.answer(mcp_test::two_task_plan("Add the password reset", "Email the reset link"));
  Json v = value("plan_goal", {{"goal_id", goal}, {"replace", true}});
  ASSERT_EQ(v["tasks"].size(), 2u);
  EXPECT_EQ(v["tasks"][0]["title"], "Add the password reset");
  EXPECT_EQ(v["backend"], "local");
  EXPECT_TRUE(v["learning"]["episode_id"].is_number_integer());
  EXPECT_TRUE(v["learning"]["patterns"].is_array());

  std::vector<std::string> titles;
  for (const auto& t : store().tasks_for_goal(goal)) titles.push_back(t.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Build the form", "Add the password reset", "Email the reset link"}));
  EXPECT_EQ(failure("plan_goal", {{"goal_id", goal}, {"replace", true}, {"reason", 5}}),
            "argument \"reason\" must be a string");
}

TEST_F(McpGoals, AFailedPlanLeavesTheGoalWithoutTasks) {
  // The model answers with no plan: planning fails and the goal stays.
  tr_test::FakeModelService llm{mcp_test::no_answer()};
  llm.answer("not a plan");
  mcp_test::configure(llm, home());
  restart(configured_router(), context_);
  std::string error = failure("create_goal", {{"title", "Ship it"}, {"plan", true}});
  EXPECT_EQ(error.rfind("all LLM backends failed for plan:", 0), 0u) << error;
  EXPECT_NE(error.find("local: "), std::string::npos) << error;
  auto goals = store().goals(true);
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_TRUE(store().tasks_for_goal(goals[0].id).empty());
  EXPECT_EQ(failure("plan_goal", {{"goal_id", "zzzzzz"}}), no_goal("zzzzzz"));
}

TEST_F(McpGoals, ListGoalsLeavesOutDoneAndArchivedGoals) {
  auto open = store().create_goal("Open one", "", context_);
  auto done = store().create_goal("Done one", "", context_);
  auto archived = store().create_goal("Archived one", "", context_);
  store().set_goal_status(done.id, tr_core::model::GoalStatus::done);
  store().set_goal_status(archived.id, tr_core::model::GoalStatus::archived);
  auto titles = [&](Json args) {
    std::vector<std::string> out;
    Json goals = value("list_goals", std::move(args))["goals"];
    for (const auto& item : goals) out.push_back(item["goal"]["title"]);
    return out;
  };
  EXPECT_EQ(titles(Json::object()), std::vector<std::string>{"Open one"});
  EXPECT_EQ(titles({{"include_done", true}}), (std::vector<std::string>{"Open one", "Done one"}));
  EXPECT_EQ(failure("list_goals", {{"include_done", 1}}), "argument \"include_done\" must be a boolean");
}

TEST_F(McpGoals, GetNextTaskCountsAndCaps) {
  std::vector<NewTask> batch;
  for (int i = 0; i < 22; ++i) batch.push_back(task("t" + std::to_string(i), "Task " + std::to_string(i)));
  goal_with(batch);

  Json one = value("get_next_task");
  EXPECT_EQ(one["tasks"].size(), 1u);
  EXPECT_TRUE(one["learnings"].is_array());
  EXPECT_EQ(value("get_next_task", {{"count", 3}})["tasks"].size(), 3u);
  EXPECT_EQ(value("get_next_task", {{"count", 50}})["tasks"].size(), 20u);
  EXPECT_EQ(value("get_next_task", {{"count", 2}, {"goal_id", goal_id_}})["tasks"].size(), 2u);

  for (const char* bad : {"0", "-1", "2.5", "\"3\"", "null"})
    EXPECT_EQ(failure("get_next_task", tr_core::json::parse(std::string(R"({"count":)") + bad + "}")),
              "count must be a positive integer")
        << bad;
  EXPECT_EQ(failure("get_next_task", {{"goal_id", "nope42"}}), no_goal("nope42"));
}

TEST_F(McpGoals, GetNextTaskWithNothingActionable) {
  auto tasks = goal_with({task("a", "Blocked on b", std::nullopt, {"b"}), task("b", "Blocked too")});
  store().set_task_status(tasks[1].id, tr_core::model::TaskStatus::blocked);
  EXPECT_EQ(value("get_next_task"), Json::parse(R"({"learnings":[],"tasks":[]})"));
}

TEST_F(McpGoals, GetNextTaskPutsTasksInProgressFirst) {
  auto tasks = goal_with({task("a", "First"), task("b", "Second")});
  store().set_task_status(tasks[1].id, tr_core::model::TaskStatus::in_progress);
  EXPECT_EQ(value("get_next_task")["tasks"][0]["id"], tasks[1].id);
}

TEST_F(McpGoals, GetTask) {
  auto tasks = goal_with({task("a", "First")});
  EXPECT_EQ(value("get_task", {{"task_id", tasks[0].id}}), Json({{"task", Json(store().task(tasks[0].id))}}));
  EXPECT_EQ(failure("get_task", {{"task_id", "nope42"}}), no_task("nope42"));
  EXPECT_EQ(failure("get_task", {{"task_id", 12}}), "argument \"task_id\" must be a string");
}

TEST_F(McpGoals, SetTaskStatusChecksTheStatusFirst) {
  auto tasks = goal_with({task("a", "First")});
  const std::string id = tasks[0].id;
  EXPECT_EQ(failure("set_task_status", {{"status", "done"}}), "use complete_task to finish a task");
  EXPECT_EQ(failure("set_task_status", {{"status", "Done"}, {"task_id", id}}), "invalid TaskStatus: Done");
  EXPECT_EQ(failure("set_task_status", {{"task_id", id}}), "missing required argument \"status\"");
  EXPECT_EQ(failure("set_task_status", {{"status", "blocked"}}), "missing required argument \"task_id\"");

  Json v = value("set_task_status", {{"task_id", id}, {"status", "in_progress"}, {"context", "half done, see a.ts"}});
  EXPECT_EQ(v["task"]["status"], "in_progress");
  EXPECT_EQ(v["task"]["description"], "half done, see a.ts");
  EXPECT_NE(v["task"]["started_at"], nullptr);
  EXPECT_EQ(v["task"], Json(store().task(id)));

  // An empty context empties the description.
  v = value("set_task_status", {{"task_id", id}, {"status", "blocked"}, {"context", ""}});
  EXPECT_EQ(v["task"]["description"], "");
  EXPECT_EQ(v["task"]["status"], "blocked");

  EXPECT_EQ(failure("set_task_status", {{"task_id", "nope42"}, {"status", "todo"}, {"context", "x"}}),
            no_task("nope42"));
}

TEST_F(McpGoals, CompleteTaskReadsTheResultBeforeTheTask) {
  EXPECT_EQ(failure("complete_task", {{"result", "PASS"}, {"task_id", "nope42"}}), "invalid Outcome: PASS");
  EXPECT_EQ(failure("complete_task", {{"result", "pass"}, {"task_id", "nope42"}}), no_task("nope42"));
  EXPECT_EQ(failure("complete_task", {{"result", "fail"}, {"notes", 3}, {"task_id", "x"}}),
            "argument \"notes\" must be a string");
}

TEST_F(McpGoals, CompleteTaskPassClosesTheParentAndTheGoal) {
  auto tasks = goal_with({task("p", "Parent"), task("c1", "Child one", "p"), task("c2", "Child two", "p")});
  const std::string parent = tasks[0].id, c1 = tasks[1].id, c2 = tasks[2].id;

  // A task with open subtasks cannot be completed, and nothing is recorded.
  EXPECT_EQ(failure("complete_task", {{"task_id", parent}, {"result", "pass"}}),
            "task " + parent + " still has 2 open subtask(s)");
  EXPECT_TRUE(store().attempts(parent).empty());

  Json first = value("complete_task", {{"task_id", c1}, {"result", "pass"}, {"notes", "done"}});
  EXPECT_EQ(first["task"]["status"], "done");
  EXPECT_EQ(first["attempt_number"], 1);
  EXPECT_EQ(first["parent_closed"], nullptr);
  EXPECT_EQ(first["goal_closed"], false);
  ASSERT_EQ(first["next"].size(), 1u);
  EXPECT_EQ(first["next"][0]["id"], c2);
  EXPECT_TRUE(first["learning"]["episode_id"].is_number_integer());
  EXPECT_TRUE(first["learning"]["patterns"].is_array());
  EXPECT_TRUE(first["learning"].contains("reflect_error"));

  Json last = value("complete_task", {{"task_id", c2}, {"result", "pass"}});
  EXPECT_EQ(last["parent_closed"], parent);
  EXPECT_EQ(last["goal_closed"], true);
  EXPECT_EQ(last["next"], Json::array());
  EXPECT_EQ(store().goal(goal_id_).status, tr_core::model::GoalStatus::done);
  EXPECT_EQ(store().task(parent).status, tr_core::model::TaskStatus::done);
}

TEST_F(McpGoals, CompleteTaskFailPutsTheTaskBack) {
  auto tasks = goal_with({task("a", "Only")});
  const std::string id = tasks[0].id;
  Json first = value("complete_task", {{"task_id", id}, {"result", "fail"}, {"notes", "tests fail"}});
  EXPECT_EQ(first["task"]["status"], "todo");
  EXPECT_EQ(first["parent_closed"], nullptr);
  EXPECT_EQ(first["goal_closed"], false);
  EXPECT_EQ(first["attempt_number"], 1);
  ASSERT_EQ(first["next"].size(), 1u);
  EXPECT_EQ(first["next"][0]["id"], id);

  Json second = value("complete_task", {{"task_id", id}, {"result", "fail"}});
  EXPECT_EQ(second["attempt_number"], 2);
  auto attempts = store().attempts(id);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].notes, "tests fail");
}

}  // namespace
