// Several processes writing one store file at once.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <set>

#include "store_fixture.hpp"

using namespace store_test;
using namespace tr_core;

namespace {

// Starts one child process per job; all start working together once forked.
// Gives each child's exit status (0 when its job returned without error).
std::vector<int> run_children(const std::vector<std::function<void()>>& jobs) {
  int gate[2];
  if (::pipe(gate) != 0) throw std::runtime_error("pipe");
  std::vector<pid_t> pids;
  for (const auto& job : jobs) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) > 0) {
      }
      int status = 0;
      try {
        job();
      } catch (const std::exception& e) {
        std::cerr << "child " << ::getpid() << ": " << e.what() << std::endl;
        status = 1;
      }
      ::_exit(status);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // releases every child at once
  std::vector<int> statuses;
  for (auto pid : pids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    statuses.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
  }
  return statuses;
}

class ConcurrencyTest : public StoreTest {};

}  // namespace

TEST_F(ConcurrencyTest, ProcessesCreatingANewStoreTogetherAllSucceed) {
  auto path = db_path();
  // Half only read, as `tr list` does; half write a goal.
  constexpr int kChildren = 8;
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < kChildren; ++i) {
    jobs.push_back([path, i] {
      auto s = store::Store::open(path);
      if (i % 2 == 0)
        s.create_goal("From a child", "", {});
      else
        s.goals(true);
    });
  }
  EXPECT_EQ(run_children(jobs), std::vector<int>(kChildren, 0));
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM goals"), std::to_string(kChildren / 2));
  EXPECT_EQ(value(db(), "PRAGMA user_version"), "8");
  EXPECT_EQ(value(db(), "PRAGMA journal_mode"), "wal");
}

TEST_F(ConcurrencyTest, TwoWritersLoseNothing) {
  auto shared = make_goal("Shared");
  store_.reset();
  constexpr int kRounds = 40;
  auto path = db_path();
  auto job = [path, shared_id = shared.id] {
    auto s = store::Store::open(path);
    for (int i = 0; i < kRounds; ++i) {
      auto g = s.create_goal("Goal " + std::to_string(i), "", {});
      std::vector<store::NewTask> batch;
      for (int k = 0; k < 5; ++k) {
        store::NewTask t;
        t.key = std::to_string(k);
        t.title = "T" + std::to_string(k);
        t.criteria = {"c"};
        if (k > 0) t.depends_on = {std::to_string(k - 1)};
        batch.push_back(t);
      }
      auto tasks = s.insert_tasks(g.id, batch);
      // Both writers add to the same goal: positions are read, then written.
      auto mine = s.insert_tasks(shared_id, {batch[0], batch[1]});
      s.complete_task(mine[0].id, model::Outcome::pass, "");
      s.complete_task(tasks[0].id, i % 2 ? model::Outcome::pass : model::Outcome::fail, "try");
      s.delete_open_tasks(g.id);
    }
  };
  EXPECT_EQ(run_children({job, job}), (std::vector<int>{0, 0}));

  auto& s = store();
  EXPECT_EQ(s.goals_with(true, true).size(), 1u + 2 * kRounds);
  auto shared_tasks = s.tasks_for_goal(shared.id);
  ASSERT_EQ(shared_tasks.size(), 4u * kRounds);
  std::set<std::int64_t> positions;
  for (const auto& t : shared_tasks) positions.insert(t.position);
  EXPECT_EQ(positions.size(), shared_tasks.size()) << "no two tasks share a position";
  EXPECT_EQ(*positions.rbegin(), 4 * kRounds - 1);
  // Of each 5-task plan, the first task stays when it passed; a failed one is
  // deleted with its attempt.
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM attempts WHERE outcome = 'pass'"), std::to_string(3 * kRounds));
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM attempts"), std::to_string(3 * kRounds));
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM tasks WHERE goal_id <> '" + shared.id + "'"), std::to_string(kRounds));
  EXPECT_EQ(value(db(), "PRAGMA integrity_check"), "ok");
}

TEST_F(ConcurrencyTest, AWriterWaitingTooLongGetsTheBusyError) {
  auto g = make_goal();
  Raw other(db_path());
  sql(other, "BEGIN IMMEDIATE");
  EXPECT_EQ(store_test::error_of([&] { store().insert_tasks(g.id, {new_task("a")}); }), "database is locked");
  sql(other, "ROLLBACK");
  EXPECT_EQ(store().insert_tasks(g.id, {new_task("a")}).size(), 1u);
}
