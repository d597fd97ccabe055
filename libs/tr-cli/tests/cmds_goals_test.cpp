// The goal and task commands, run through the real executable against a
// fresh home folder and a local model server on 127.0.0.1.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmds_fixture.hpp"
#include "mcp_fake_llm.hpp"
#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/config.hpp"
#include "tr_core/context.hpp"
#include "tr_core/model.hpp"
#include "tr_core/store.hpp"
#include "tr_test.hpp"

namespace {

using tr_core::model::Task;
using tr_core::model::TaskStatus;
using tr_core::store::NewTask;
using tr_core::store::Store;

// Runs the goal and task commands as separate processes and compares exit status, stdout and
// stderr with exact text. A test seeds the store or scripts the model server, runs a command, then
// opens the same store file again to read the ids and states that the expected text needs. Ids are
// made when goals and tasks are stored, so expected output is put together after the run or from
// the tasks that seeded_goal returns. Error texts are mostly obtained by making the same failing
// call on the store, which ties the commands to the store's wording without repeating it.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last line feed is left out: "a\nb\n" gives a and b, while "a\nb" gives just a.
  // Output that lacks its final line feed therefore comes back one line short.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// "    YYYY-MM-DD HH:MM" followed by the given tail.
bool is_attempt_line(const std::string& line, const std::string& tail) {
  // A d stands for one decimal digit and the other characters for themselves. Only the shape is
  // checked, as the time of an attempt is not known to the test; an impossible date such as
  // 2024-99-99 would pass.
  const std::string shape = "    dddd-dd-dd dd:dd";
  // The length is compared first, so substr is not reached with a start beyond the end of a short
  // line, which would throw, and the indexing in the loop stays in range.
  if (line.size() != shape.size() + tail.size() || line.substr(shape.size()) != tail) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// Adds a ready-made task tree to the shared fixture. googletest builds a new fixture object for
// each test, so each one starts with its own home folder and model server and an empty goal_id_.
class CmdsGoals : public cmds_test::CmdsFixture {
 protected:
  // A goal whose parent task "Login" holds "Form" and "Session" (after "Form"),
  // followed by a top-level "Docs"; returns the stored tasks in that order.
  std::vector<Task> seeded_goal(const std::string& title = "Ship login") {
    // The store is opened for the length of the lambda and closed before the tasks are returned,
    // so the executable can then open the same file.
    return with_store([&](Store& s) {
      auto goal = s.create_goal(title, "", tr_core::context::ProjectContext{});
      // Kept as a side effect because the returned tasks are what most tests work with. A second
      // call overwrites it, so a test with two goals must save the first id before seeding again.
      goal_id_ = goal.id;
      // The keys p, f, s and d tie the tasks together inside this batch through parent_key and
      // depends_on. Tests use the ids of the returned tasks instead: index 0 is Login, 1 Form, 2
      // Session and 3 Docs.
      std::vector<NewTask> batch(4);
      batch[0].key = "p";
      batch[0].title = "Login";
      batch[0].description = "the whole login";
      batch[1].key = "f";
      batch[1].parent_key = "p";
      batch[1].title = "Form";
      batch[1].description = "email and password";
      batch[1].criteria = {"form renders", "errors show"};
      batch[1].estimate_minutes = 30;
      batch[2].key = "s";
      batch[2].parent_key = "p";
      batch[2].title = "Session";
      batch[2].depends_on = {"f"};
      batch[3].key = "d";
      batch[3].title = "Docs";
      return s.insert_tasks(goal.id, batch);
    });
  }

  // Reads from the store file on each call, so it sees what the last command wrote and not the
  // copies that seeded_goal returned.
  TaskStatus status_of(const std::string& id) {
    return with_store([&](Store& s) { return s.task(id).status; });
  }

  // Id of the goal seeded last; empty until seeded_goal has run.
  std::string goal_id_;
};

TEST_F(CmdsGoals, AddWithoutPlanningPrintsTwoLinesAndAsksNoModel) {
  auto r = tr({"add", "Ship the login page", "-d", "with a form"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto goals = with_store([](Store& s) { return s.goals(true); });
  ASSERT_EQ(goals.size(), 1u);
  const auto& g = goals[0];
  EXPECT_EQ(g.description, "with a form");
  EXPECT_EQ(r.out,
            "Added goal " + g.id + "  Ship the login page\nRun `tr plan " + g.id + "` to break it into tasks.\n");
  EXPECT_EQ(r.err, "");
  // Adding a goal without --plan must work with no model at hand, so the server must not have been
  // asked even once.
  EXPECT_EQ(model_.requests(), 0u);

  // A goal without tasks lists as its own line only.
  auto list = tr({"list"});
  EXPECT_EQ(list.out, g.id + "  Ship the login page  [open]\n");
}

TEST_F(CmdsGoals, AddRefusesAnEmptyTitle) {
  auto r = tr({"add", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: goal title is empty\n");
}

TEST_F(CmdsGoals, AddWithPlanningPrintsThePlan) {
  model_.answer(mcp_test::two_task_plan());
  auto r = tr({"add", "Ship the login page", "--plan"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The progress note goes to stderr, so that stdout holds just the result.
  EXPECT_EQ(r.err, "Planning…\n");
  auto goal = with_store([](Store& s) { return s.goals(true).at(0); });
  auto tasks = with_store([&](Store& s) { return s.tasks_for_goal(goal.id); });
  ASSERT_EQ(tasks.size(), 2u);
  // The dependency appears as the id of the first stored task, so the expected text can be built
  // only after both tasks have been read back.
  EXPECT_EQ(r.out, "Added goal " + goal.id + "  Ship the login page\n" +
                       "Planned 2 tasks with local model (test-model):\n" + "  ○ " + tasks[0].id +
                       "  Build the form\n" + "  ○ " + tasks[1].id + "  Wire the session  after " + tasks[0].id + "\n");
  EXPECT_EQ(model_.requests(), 1u);

  // Planning again without --replace is refused.
  auto again = tr({"plan", goal.id});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  // The progress note comes before the check for existing tasks, so a refusal shows both on stderr
  // and leaves stdout empty.
  EXPECT_EQ(again.err,
            "Planning…\nError: goal " + goal.id + " already has tasks; use --replace to replan the unfinished ones\n");
}

TEST_F(CmdsGoals, PlanBreaksAnAddedGoalAndAFailedPlanKeepsTheGoal) {
  ASSERT_EQ(tr({"add", "Ship it"}).status, 0);
  auto goal = with_store([](Store& s) { return s.goals(true).at(0); });

  // The command must fail on an answer that is no plan, yet the goal has to stay and have no
  // tasks, so that the same id can be planned again below.
  model_.answer("not a plan");
  auto bad = tr({"plan", goal.id});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  // rfind with position 0 can match only at the very start, so this is a prefix test. The rest of
  // the message gives the reason of each backend, which is left open here.
  EXPECT_EQ(bad.err.rfind("Planning…\nError: all LLM backends failed for plan:", 0), 0u) << bad.err;
  EXPECT_TRUE(with_store([&](Store& s) { return s.tasks_for_goal(goal.id).empty(); }));

  model_.answer(mcp_test::two_task_plan("Write it", "Ship it"));
  auto r = tr({"plan", goal.id});
  ASSERT_EQ(r.status, 0) << r.err;
  auto tasks = with_store([&](Store& s) { return s.tasks_for_goal(goal.id); });
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(r.out, "Planned 2 tasks with local model (test-model):\n  ○ " + tasks[0].id + "  Write it\n  ○ " +
                       tasks[1].id + "  Ship it  after " + tasks[0].id + "\n");

  auto missing = tr({"plan", "zzzzzz"});
  EXPECT_EQ(missing.status, 1);
  // store_error makes the same failing lookup through the library, so the expected message follows
  // the store. The progress note is already out when the goal turns out to be unknown.
  EXPECT_EQ(missing.err, "Planning…\nError: " + store_error([](Store& s) { s.goal("zzzzzz"); }) + "\n");
}

TEST_F(CmdsGoals, AStoreThatCannotBeOpenedIsNamed) {
  // A folder where the store's shared-memory file belongs stops the opening,
  // also for root.
  std::filesystem::create_directories(home_.path() / "tallowreach.db-shm");
  auto r = tr({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The outer error names the database file, and the underlying cause follows after a blank line,
  // indented by four spaces. Without the path a user could not tell which store failed to open.
  EXPECT_EQ(r.err, "Error: opening " + (home_.path() / "tallowreach.db").string() +
                       "\n\nCaused by:\n    attempt to write a readonly database\n");
}

TEST_F(CmdsGoals, PlanReplaceThatFailsKeepsTheOpenTasks) {
  auto tasks = seeded_goal();
  model_.answer("not a plan");
  auto r = tr({"plan", goal_id_, "--replace", "--reason", "wrong approach"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Planning…\nError: all LLM backends failed for plan:", 0), 0u) << r.err;
  // One request shows that the command got as far as asking the model, so the comparison that
  // follows covers a failure in the middle of replacing and not an early refusal.
  EXPECT_EQ(model_.requests(), 1u);
  // Compares whole tasks and not just their number: a replan that removed the old tasks and put
  // equal ones back under new ids would fail here.
  EXPECT_EQ(with_store([&](Store& s) { return s.tasks_for_goal(goal_id_); }), tasks);
}

TEST_F(CmdsGoals, PlanReplaceAndPlansCopiedFromAnEarlierGoal) {
  model_.answer(mcp_test::two_task_plan());
  ASSERT_EQ(tr({"add", "Ship the login page", "--plan"}).status, 0);
  auto goal = with_store([](Store& s) { return s.goals(true).at(0); });

  model_.answer(mcp_test::two_task_plan("Add the password reset", "Email the reset link"));
  // The first plan's two tasks are unfinished, so --replace removes them: the goal is expected to
  // hold two tasks afterwards, not four.
  auto replaced = tr({"plan", goal.id, "--replace", "--reason", "wrong approach"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(replaced.err.rfind("Planning…\n", 0), 0u) << replaced.err;
  auto tasks = with_store([&](Store& s) { return s.tasks_for_goal(goal.id); });
  ASSERT_EQ(tasks.size(), 2u);
  // Only the beginning of the output is fixed; text after the task list is allowed.
  EXPECT_EQ(replaced.out.rfind("Planned 2 tasks with local model (test-model):\n  ○ " + tasks[0].id +
                                   "  Add the password reset\n  ○ " + tasks[1].id + "  Email the reset link  after " +
                                   tasks[0].id + "\n",
                               0),
            0u)
      << replaced.out;

  // Once finished, the goal's plan serves the same goal text again without a model.
  for (const auto& t : tasks) ASSERT_EQ(tr({"done", t.id, "--no-reflect"}).status, 0);
  // The server has already answered for the two earlier plans, so the check compares the count
  // before and after instead of expecting zero.
  auto calls = model_.requests();
  auto copied = tr({"add", "Ship the login page", "--plan"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(model_.requests(), calls);
  // Finds the goal that is not the first one. If there is none it returns the first goal, and the
  // ASSERT_NE below then stops the test with a clear message.
  auto second = with_store([&](Store& s) {
    for (const auto& g : s.goals(true))
      if (g.id != goal.id) return g;
    return goal;
  });
  ASSERT_NE(second.id, goal.id);
  auto copies = with_store([&](Store& s) { return s.tasks_for_goal(second.id); });
  ASSERT_EQ(copies.size(), 2u);
  // The copied tasks have ids of their own, and the copied dependency must point at the first
  // copy, not at the task of the earlier goal it came from.
  EXPECT_EQ(copied.out, "Added goal " + second.id + "  Ship the login page\n" +
                            "Planned 2 tasks from an earlier goal like this one: \"Ship the login page\" (100% "
                            "alike), no model needed:\n  ○ " +
                            copies[0].id + "  Add the password reset\n  ○ " + copies[1].id +
                            "  Email the reset link  after " + copies[0].id + "\n");
}

TEST_F(CmdsGoals, NextWithNothingToDo) {
  const std::string nothing = "Nothing to do. Add a goal with `tr add \"...\" --plan`.\n";
  EXPECT_EQ(tr({"next"}).out, nothing);
  // A program reading the JSON gets a valid empty array, not the hint meant for people.
  EXPECT_EQ(tr({"next", "--json"}).out, "[]\n");
  seeded_goal();
  // The store now holds tasks that could be worked on, so the same hint comes from the limit of
  // zero, which is accepted and not an error.
  auto zero = tr({"next", "-n", "0"});
  EXPECT_EQ(zero.status, 0);
  EXPECT_EQ(zero.out, nothing);
}

TEST_F(CmdsGoals, NextPrintsActionableTasksInDetailAndAsJson) {
  auto t = seeded_goal();
  // The store's own selection serves as the expected order, so this test checks how the command
  // passes it on and prints it, not how tasks are chosen.
  auto expected = with_store([&](Store& s) { return s.next_tasks(std::nullopt, 5); });
  ASSERT_FALSE(expected.empty());

  auto json = tr({"next", "-n", "5", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto v = tr_core::json::parse(json.out);
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(v[i]["id"], expected[i].id);
  // Writing the parsed value again must give the same bytes, which pins the indented layout and
  // the single line feed at the end.
  EXPECT_EQ(json.out, tr_core::json::write_pretty(v) + "\n");

  // The form's detail: parent, description, estimate and criteria.
  auto one = tr({"next", "--goal", goal_id_});
  ASSERT_EQ(one.status, 0) << one.err;
  auto first = expected.front();
  ASSERT_EQ(first.id, t[1].id) << "the form is the first actionable task";
  EXPECT_EQ(one.out, "○ " + t[1].id + "  Form\n    goal: Ship login (" + goal_id_ + ")\n    part of: " + t[0].id +
                         "  Login\n    email and password\n    estimate: 30 min\n    ☐ form renders\n"
                         "    ☐ errors show\n");
}

TEST_F(CmdsGoals, DoneWithEachResult) {
  auto t = seeded_goal();
  const auto& form = t[1];
  const auto& session = t[2];

  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = tr({"done", form.id, "--result", "fail", "--notes", "broke", "--no-reflect"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(
                  "✗ " + form.id + "  Form  (attempt " + std::to_string(attempt) + " failed; still in the queue)\n", 0),
              0u)
        << r.out;
    EXPECT_EQ(status_of(form.id), TaskStatus::todo);
  }

  // No --result is given, and the task is expected to end as done, so pass is the default.
  auto pass = tr({"done", form.id, "--no-reflect"});
  ASSERT_EQ(pass.status, 0) << pass.err;
  // Read after the command has run, because finishing Form changes what comes next: Session was
  // waiting for it.
  auto next = with_store([](Store& s) { return s.next_tasks(std::nullopt, 1); });
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(pass.out, "✓ " + form.id + "  Form\nNext: " + next[0].id + "  " + next[0].title + "\n");
  EXPECT_EQ(status_of(form.id), TaskStatus::done);

  // The attempts show under the task, oldest first, with the notes.
  auto show = tr({"show", form.id});
  ASSERT_EQ(show.status, 0) << show.err;
  auto lines = split_lines(show.out);
  // The checks below index back from the end by up to four. With fewer lines the unsigned
  // subtraction would wrap round, so the test has to stop here.
  ASSERT_GE(lines.size(), 4u) << show.out;
  // Two failures with notes and then the pass, which had none and so shows no dash.
  const std::vector<std::string> tails = {" fail — broke", " fail — broke", " pass"};
  // Fourth from the end, just above the three attempts, stands the last criterion. It shows as
  // ticked although no command ticked it: the task is done.
  EXPECT_EQ(lines[lines.size() - 4], "    ☑ errors show");
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& line = lines[lines.size() - 3 + i];
    EXPECT_TRUE(is_attempt_line(line, tails[i])) << line;
  }
  EXPECT_EQ(show.out.rfind("● " + form.id + "  Form\n", 0), 0u) << show.out;

  // The last subtask finishes its parent; the last open task finishes the goal.
  auto last_sub = tr({"done", session.id, "--no-reflect"});
  ASSERT_EQ(last_sub.status, 0) << last_sub.err;
  EXPECT_EQ(last_sub.out.rfind("✓ " + session.id + "  Session\n✓ " + t[0].id + "  Login  (all subtasks done)\n", 0), 0u)
      << last_sub.out;
  // Login is finished along with its last subtask, but Docs is still open, so the goal must not be
  // reported as complete yet.
  EXPECT_EQ(last_sub.out.find("complete."), std::string::npos);

  // Runs without --no-reflect. Should the command ask the model, the fixture's server answers with
  // an empty pattern list, so nothing learned gets in the way.
  auto last = tr({"done", t[3].id});
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.out.rfind("✓ " + t[3].id + "  Docs\nGoal " + goal_id_ + " complete.\n", 0), 0u) << last.out;
  EXPECT_EQ(last.out.find("Next:"), std::string::npos);
}

TEST_F(CmdsGoals, DoneRefusesATaskWithOpenSubtasks) {
  auto t = seeded_goal();
  auto r = tr({"done", t[0].id, "--no-reflect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: " + store_error([&](Store& s) {
                     s.complete_task(t[0].id, tr_core::model::Outcome::pass, "");
                   }) + "\n");
  // The comparison above would also hold if both sides failed for some unrelated reason, so the
  // wording is checked as well.
  EXPECT_NE(r.err.find("open subtask"), std::string::npos) << r.err;
}

TEST_F(CmdsGoals, StatusCommandsPrintTheChangedTask) {
  auto t = seeded_goal();
  const auto& docs = t[3];
  struct Case {
    std::string command;
    std::string mark;
    TaskStatus status;
  };
  // The commands run on one task in this order, so each starts from the state the last one left.
  // In particular, unblock is tried here on a cancelled task.
  for (const Case& c : {Case{"start", "◐", TaskStatus::in_progress}, Case{"block", "⊘", TaskStatus::blocked},
                        Case{"cancel", "✕", TaskStatus::cancelled}, Case{"unblock", "○", TaskStatus::todo}}) {
    auto r = tr({c.command, docs.id});
    ASSERT_EQ(r.status, 0) << c.command << ": " << r.err;
    EXPECT_EQ(r.out, c.mark + " " + docs.id + "  Docs  [" + std::string(tr_core::model::to_string(c.status)) + "]\n");
    EXPECT_EQ(status_of(docs.id), c.status) << c.command;
  }

  // Unblock reopens a finished task.
  ASSERT_EQ(tr({"done", docs.id, "--no-reflect"}).status, 0);
  EXPECT_EQ(tr({"unblock", docs.id}).out, "○ " + docs.id + "  Docs  [todo]\n");
  EXPECT_EQ(status_of(docs.id), TaskStatus::todo);
}

TEST_F(CmdsGoals, UnknownIdsFailWithTheStoreMessage) {
  seeded_goal();
  const std::string no_task = store_error([](Store& s) { s.task("zzzzzz"); });
  // The first entry spells out its type so that the element type of the list can be deduced; the
  // shorter entries then convert to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"show", "zzzzzz"},
                                        {"start", "zzzzzz"},
                                        {"block", "zzzzzz"},
                                        {"unblock", "zzzzzz"},
                                        {"cancel", "zzzzzz"},
                                        {"done", "zzzzzz", "--no-reflect"}}) {
    auto r = tr(args);
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.out, "") << args.front();
    EXPECT_EQ(r.err, "Error: " + no_task + "\n") << args.front();
  }
}

TEST_F(CmdsGoals, ListShowsGoalsWithIndentedTasks) {
  EXPECT_EQ(tr({"list"}).out, "No goals yet. Add one with `tr add \"...\" --plan`.\n");

  auto done_goal = seeded_goal("Finished work");
  // Saved now, because seeding the second goal overwrites goal_id_.
  std::string finished_id = goal_id_;
  // Index 0 is left out: Login closes by itself once Form and Session are done, and with Docs the
  // whole goal is finished. That leads to the second hint, which differs from the one for an empty
  // store.
  for (std::size_t i : {1u, 2u, 3u}) ASSERT_EQ(tr({"done", done_goal[i].id, "--no-reflect"}).status, 0);
  EXPECT_EQ(tr({"list"}).out, "No open goals; finished goals are hidden. Show them with `tr list --all`.\n");
  auto t = seeded_goal("Open work");
  ASSERT_EQ(tr({"start", t[1].id}).status, 0);

  std::string open_lines = goal_id_ + "  Open work  [open]\n  ○ " + t[0].id + "  Login\n      ◐ " + t[1].id +
                           "  Form\n      ○ " + t[2].id + "  Session\n  ○ " + t[3].id + "  Docs\n";
  // Starting a task may or may not change the state of its goal, and this test does not decide
  // that. The expected heading takes over whatever state the store holds, replacing the six
  // characters of [open].
  auto goal_status = with_store([&](Store& s) { return s.goal(goal_id_).status; });
  if (goal_status != tr_core::model::GoalStatus::open) {
    open_lines.replace(open_lines.find("[open]"), 6, "[" + std::string(tr_core::model::to_string(goal_status)) + "]");
  }
  auto list = tr({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, open_lines);

  auto all = tr({"list", "--all"});
  ASSERT_EQ(all.status, 0) << all.err;
  // With --all the finished goal appears too, with filled marks on its tasks. Two searches are
  // used because the order of the two goals is left open.
  EXPECT_NE(all.out.find(finished_id + "  Finished work  [done]\n  ● " + done_goal[0].id + "  Login\n      ● "),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find(open_lines), std::string::npos) << all.out;
}

TEST_F(CmdsGoals, ShowOfABareTaskPrintsTwoLines) {
  auto t = seeded_goal();
  auto r = tr({"show", t[3].id});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without a parent, description, estimate, criteria or attempts, just the heading and the goal
  // are left; empty fields must not print empty lines.
  EXPECT_EQ(r.out, "○ " + t[3].id + "  Docs\n    goal: Ship login (" + goal_id_ + ")\n");
}

TEST_F(CmdsGoals, StoredControlCharactersPrintEscaped) {
  // OSC 52 sets the clipboard; CSI (C1, as UTF-8) clears the screen; CR and DEL rewrite the line.
  const std::string title = "Ship \x1b]52;c;cm0gLXJmIH4=\x07it";
  // The doubled backslashes make this plain visible text: the reader sees the four characters \x1b
  // where the stored title has one escape byte.
  const std::string shown = "Ship \\x1b]52;c;cm0gLXJmIH4=\\x07it";
  // The literal is split because a hex escape takes in as many hex digits as follow: written
  // together, \x9B2 would be read as one number too large for a char.
  const std::string form =
      "Form \xC2\x9B"
      "2J";
  const std::string session = "Session\r\x7f";
  model_.answer(mcp_test::two_task_plan(form, session));
  auto add = tr({"add", title, "--plan"});
  ASSERT_EQ(add.status, 0) << add.err;
  auto goal = with_store([](Store& s) { return s.goals(true).at(0); });
  auto tasks = with_store([&](Store& s) { return s.tasks_for_goal(goal.id); });
  ASSERT_EQ(tasks.size(), 2u);
  // Stored as given.
  EXPECT_EQ(goal.title, title);
  // Titles are kept byte for byte, so escaping belongs to printing. Escaping on the way in would
  // change the data and show doubled escapes later.
  EXPECT_EQ(tasks[0].title, form);
  EXPECT_EQ(tasks[1].title, session);

  const std::string form_line = tasks[0].id + "  Form \\u009b2J";
  const std::string session_line = tasks[1].id + "  Session\\x0d\\x7f";
  EXPECT_EQ(add.out, "Added goal " + goal.id + "  " + shown + "\nPlanned 2 tasks with local model (test-model):\n  ○ " +
                         form_line + "\n  ○ " + session_line + "  after " + tasks[0].id + "\n");

  auto list = tr({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string status(tr_core::model::to_string(with_store([&](Store& s) { return s.goal(goal.id).status; })));
  EXPECT_EQ(list.out, goal.id + "  " + shown + "  [" + status + "]\n  ○ " + form_line + "\n  ○ " + session_line + "\n");

  auto next = tr({"next"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out.rfind("○ " + form_line + "\n    goal: " + shown + " (" + goal.id + ")\n", 0), 0u) << next.out;

  auto show = tr({"show", tasks[1].id});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out.rfind("○ " + session_line + "\n    goal: " + shown + " (" + goal.id + ")\n", 0), 0u) << show.out;

  auto done = tr({"done", tasks[0].id, "--no-reflect", "--notes", "ok \x1b[31m"});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "✓ " + form_line + "\nNext: " + session_line + "\n");
  auto attempts = tr({"show", tasks[0].id});
  EXPECT_NE(attempts.out.find(" pass — ok \\x1b[31m\n"), std::string::npos) << attempts.out;

  // JSON output escapes them the JSON way and reads back as stored.
  auto json = tr({"next", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The first task is done by now, so Session heads the list. Parsing must give back the raw
  // carriage return and DEL, not the visible escapes of the text output.
  EXPECT_EQ(tr_core::json::parse(json.out).at(0)["title"], session);

  // The JSON run is held to the same rule. JSON itself lets DEL and the C1 controls stand
  // unescaped in strings, so the writer has to escape more than the format demands.
  for (const auto* r : {&add, &list, &next, &show, &done, &attempts, &json}) {
    EXPECT_TRUE(cmds_test::terminal_safe(r->out)) << r->out;
  }
}

}  // namespace
