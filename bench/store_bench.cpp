// The store's frequent operations on a store of 10,000 planned goals and 10,000 patterns,
// and next tasks and listing on stores of 1,000 and 10,000 goals of 10 tasks.
//
//   store_bench [Google Benchmark flags]
//   store_bench --generate <home folder> <goals>   writes such a store for the scripts
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/time.hpp"
#include "tr_core/home.hpp"
#include "tr_core/learn/pattern.hpp"
#include "tr_core/model.hpp"
#include "tr_core/store.hpp"
#include "tr_test.hpp"

namespace {

constexpr int kGoals = 10000;
constexpr int kTasksPerGoal = 8;
constexpr int kPatterns = 10000;
// Floats in one embedding; at 4 bytes each, the blob bound for a pattern is 1,536 bytes.
constexpr int kDim = 384;

void exec(sqlite3* db, const std::string& sql) {
  // SQLite allocates the message and the caller frees it, so it is copied into msg before the free
  // and the throw. With no message set, err stays null and the fallback text is used.
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

// A prepared statement for many rows: bind, run(), bind again. Bound values survive the reset in
// run(), so each parameter keeps its last value until it is bound anew.
struct Stmt {
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(st); }
  // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers pass temporaries such as
  // fmt::format results, which are gone before run() uses them.
  void text(int i, const std::string& s) { sqlite3_bind_text(st, i, s.c_str(), -1, SQLITE_TRANSIENT); }
  // Clears what an earlier row bound: without it, t3 in fill_goals would keep t0, the parent bound
  // for t2.
  void null(int i) { sqlite3_bind_null(st, i); }
  // For statements that return no rows, as a result row would give SQLITE_ROW and throw. The reset
  // must come before the next bind, because SQLite refuses to bind to a statement that was stepped
  // and not reset.
  void run() {
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(st)));
    sqlite3_reset(st);
  }
  sqlite3_stmt* st = nullptr;
};

// Draws each component from a normal distribution, which favours no direction, then divides by the
// length. In two dimensions, (3, 4) has length 5 and would become (0.6, 0.8).
std::vector<float> unit_vector(std::mt19937& rng) {
  std::normal_distribution<float> n;
  std::vector<float> v(kDim);
  double norm = 0;
  for (auto& f : v) {
    f = n(rng);
    norm += double(f) * f;
  }
  for (auto& f : v) f = static_cast<float>(f / std::sqrt(norm));
  return v;
}

// One store for the whole run, filled directly in one transaction for speed.
struct Fixture {
  // Declared before store and so destroyed after it: the store goes while its folder object still
  // exists.
  tr_test::TempDir home;
  std::optional<tr_core::store::Store> store;
  std::vector<std::string> goal_ids;
  // The fixed seed repeats the same draws in each run. BM_Nearest10Patterns goes on drawing from
  // this generator, after the vectors of the patterns.
  std::mt19937 rng{42};

  Fixture() {
    store.emplace(tr_core::store::Store::open(home.path() / "tallowreach.db"));
    sqlite3* db = store->handle();
    auto now = tr_core::time::format_store(tr_core::time::now());
    // Goals go in before their tasks, and tasks before what refers to them. An exception ahead of
    // the COMMIT leaves no partial fill, since SQLite rolls back an open transaction when the
    // connection closes.
    exec(db, "BEGIN");
    Stmt goal(db, "INSERT INTO goals (id, title, status, created_at, updated_at) VALUES (?1, ?2, 'planned', ?3, ?3)");
    Stmt task(db,
              "INSERT INTO tasks (id, goal_id, parent_id, title, status, position, created_at, updated_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)");
    Stmt dep(db, "INSERT INTO task_deps (task_id, depends_on) VALUES (?1, ?2)");
    Stmt crit(db, "INSERT INTO criteria (task_id, position, text) VALUES (?1, 0, 'it works')");
    for (int g = 0; g < kGoals; ++g) {
      auto gid = fmt::format("g{}", g);
      goal_ids.push_back(gid);
      goal.text(1, gid);
      goal.text(2, fmt::format("Goal {}", g));
      goal.text(3, now);
      goal.run();
      for (int t = 0; t < kTasksPerGoal; ++t) {
        auto tid = fmt::format("{}t{}", gid, t);
        task.text(1, tid);
        task.text(2, gid);
        // Tasks 1 and 2 are subtasks of task 0; every third task is done.
        if (t == 1 || t == 2)
          task.text(3, fmt::format("{}t0", gid));
        else
          sqlite3_bind_null(task.st, 3);
        task.text(4, fmt::format("Task {}", t));
        task.text(5, t % 3 == 0 && t != 0 ? "done" : (t == 4 ? "in_progress" : "todo"));
        sqlite3_bind_int(task.st, 6, t);
        task.text(7, now);
        task.run();
        crit.text(1, tid);
        crit.run();
        if (t >= 4) {
          dep.text(1, tid);
          // Task 4 waits on 2, 5 on 3, 6 on 4 and 7 on 5. So the one dependency of task 5 is done,
          // while that of task 7 is not.
          dep.text(2, fmt::format("{}t{}", gid, t - 2));
          dep.run();
        }
      }
    }
    Stmt pattern(
        db,
        "INSERT INTO patterns (seq, id, trigger, guidance, scope, confidence, status, origin, last_decay_at, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, 'do this', 'global', 0.5, 'approved', 'learned', ?4, ?4, ?4)");
    Stmt vec(db, "INSERT INTO pattern_vec (rowid, embedding) VALUES (?1, ?2)");
    for (int p = 1; p <= kPatterns; ++p) {
      // The same p is the pattern's seq here and the rowid of its vector below, which pairs the
      // two rows.
      sqlite3_bind_int(pattern.st, 1, p);
      pattern.text(2, fmt::format("p{}", p));
      pattern.text(3, fmt::format("situation {}", p));
      pattern.text(4, now);
      pattern.run();
      auto v = unit_vector(rng);
      sqlite3_bind_int(vec.st, 1, p);
      sqlite3_bind_blob(vec.st, 2, v.data(), kDim * sizeof(float), SQLITE_TRANSIENT);
      vec.run();
    }
    exec(db, "COMMIT");
    // Runs after the fill, so that the query planner's statistics describe the full tables.
    exec(db, "ANALYZE");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_InsertPlanOf50Tasks(benchmark::State& state) {
  auto& f = fixture();
  std::vector<tr_core::store::NewTask> plan;
  for (int i = 0; i < 50; ++i) {
    tr_core::store::NewTask t;
    t.key = fmt::format("k{}", i);
    t.title = fmt::format("Step {}", i);
    t.description = fmt::format("Do step {}", i);
    // Gives ten top-level tasks with four subtasks each. For i = 7 the parent is k5 and the
    // dependency k2; both kinds of reference point to keys earlier in the plan.
    if (i % 5 != 0) t.parent_key = fmt::format("k{}", i - i % 5);
    if (i >= 5) t.depends_on = {fmt::format("k{}", i - 5)};
    t.criteria = {"first check", "second check"};
    t.estimate_minutes = 15;
    plan.push_back(t);
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Made outside the timing, so that only insert_tasks is measured. The goals and their tasks
    // stay in the shared store, which grows with each iteration; goal_ids does not list them.
    auto g = f.store->create_goal("Benchmark goal", "", {});
    state.ResumeTiming();
    auto tasks = f.store->insert_tasks(g.id, plan);
    benchmark::DoNotOptimize(tasks);
  }
}
BENCHMARK(BM_InsertPlanOf50Tasks)->Unit(benchmark::kMillisecond);

void BM_NextTasksOfAGoal(benchmark::State& state) {
  auto& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    // Steps through the goals out of order: 0, 7919, 5838 and so on. As 7919 and 10,000 share no
    // factor, each goal comes up once before one repeats.
    auto tasks = f.store->next_tasks(f.goal_ids[(i++ * 7919) % f.goal_ids.size()], 10);
    benchmark::DoNotOptimize(tasks);
  }
}
BENCHMARK(BM_NextTasksOfAGoal)->Unit(benchmark::kMillisecond);

// ---- Goals of ten tasks ----------------------------------------------------------

constexpr int kTasksOfTen = 10;

// Adds `goals` goals of ten tasks each, oldest first, in one transaction. Every
// tenth goal is done with all its tasks; in the others t0 is the parent of t1
// and t2, t3, t6 and t9 are done, t2 is blocked in every fifth goal, t4 is in
// progress in every seventh, and from t4 on each task waits on the one two
// before it (t4 on t3). With `nothing_ready` every unfinished task is blocked.
void fill_goals(sqlite3* db, int goals, bool nothing_ready) {
  using namespace std::chrono_literals;
  // Starts a year back and gives each goal the next second, so 10,000 goals span less than three
  // hours and all lie in the past.
  const auto start = tr_core::time::now() - std::chrono::hours(24 * 365);
  exec(db, "BEGIN");
  Stmt goal(db,
            "INSERT INTO goals (id, title, description, status, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
  Stmt task(db,
            "INSERT INTO tasks (id, goal_id, parent_id, title, description, status, position, estimate_minutes, "
            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 30, ?8, ?8)");
  Stmt dep(db, "INSERT INTO task_deps (task_id, depends_on) VALUES (?1, ?2)");
  Stmt crit(db, "INSERT INTO criteria (task_id, position, text) VALUES (?1, ?2, ?3)");
  for (int g = 0; g < goals; ++g) {
    const bool goal_done = g % 10 == 0;
    // Padding to five digits makes the order of the ids as text match the order of the numbers, up
    // to goal 99,999.
    const auto gid = fmt::format("g{:05}", g);
    const auto at = tr_core::time::format_store(start + g * 1s);
    goal.text(1, gid);
    goal.text(2, fmt::format("Goal {}: ship part {} of the service", g, g));
    goal.text(3, "A goal made for measuring: its tasks have subtasks, dependencies and criteria.");
    goal.text(4, goal_done ? "done" : "planned");
    goal.text(5, at);
    goal.run();
    for (int t = 0; t < kTasksOfTen; ++t) {
      const auto tid = fmt::format("{}t{}", gid, t);
      std::string status = "todo";
      // The order of the tests decides. Goal 70 is a multiple of 5 and 7 but is done, so all its
      // tasks are done; goal 35 has t2 blocked and t4 in progress. With nothing_ready, t4 is
      // blocked before the test for in progress is reached.
      if (goal_done || t == 3 || t == 6 || t == 9)
        status = "done";
      else if (nothing_ready || (t == 2 && g % 5 == 0))
        status = "blocked";
      else if (t == 4 && g % 7 == 0)
        status = "in_progress";
      task.text(1, tid);
      task.text(2, gid);
      if (t == 1 || t == 2)
        task.text(3, gid + "t0");
      else
        task.null(3);
      task.text(4, fmt::format("Task {} of goal {}", t, g));
      task.text(5, fmt::format("Step {} of the plan, with enough words to look like a description.", t));
      task.text(6, status);
      sqlite3_bind_int(task.st, 7, t);
      task.text(8, at);
      task.run();
      for (int c = 0; c < 2; ++c) {
        crit.text(1, tid);
        sqlite3_bind_int(crit.st, 2, c);
        crit.text(3, c == 0 ? "the tests pass" : "the change is documented");
        crit.run();
      }
      if (t >= 4) {
        dep.text(1, tid);
        // t4 waits on t3, which is done in every goal, and not on t2, which may be blocked. From
        // t5 on the distance is two: t7 waits on t5.
        dep.text(2, fmt::format("{}t{}", gid, t == 4 ? 3 : t - 2));
        dep.run();
      }
    }
  }
  exec(db, "COMMIT");
}

struct GoalStore {
  tr_test::TempDir home;
  std::optional<tr_core::store::Store> store;
  GoalStore(int goals, bool nothing_ready) {
    store.emplace(tr_core::store::Store::open(home.path() / "tallowreach.db"));
    fill_goals(store->handle(), goals, nothing_ready);
  }
};

GoalStore& goal_store(int goals, bool nothing_ready = false) {
  // Keeps one store for each pair of arguments until the program ends. Benchmarks that ask for the
  // same pair share it, so they must only read. If a fill throws, the entry stays null and the
  // next call tries again.
  static std::map<std::pair<int, bool>, std::unique_ptr<GoalStore>> stores;
  auto& s = stores[{goals, nothing_ready}];
  if (!s) s = std::make_unique<GoalStore>(goals, nothing_ready);
  return *s;
}

// Next tasks of all open goals: (goals, limit).
void BM_NextTasksAcrossGoals(benchmark::State& state) {
  // The first request for a size fills the store here, ahead of the timed loop. Of 1,000 goals,
  // 900 are open.
  auto& s = *goal_store(static_cast<int>(state.range(0))).store;
  for (auto _ : state) {
    auto tasks = s.next_tasks(std::nullopt, static_cast<std::size_t>(state.range(1)));
    benchmark::DoNotOptimize(tasks);
  }
}
BENCHMARK(BM_NextTasksAcrossGoals)->Args({1000, 1})->Args({10000, 1})->Args({10000, 20})->Unit(benchmark::kMillisecond);

// The same when no task of any open goal can be taken: every task is looked at.
void BM_NextTasksNothingReady(benchmark::State& state) {
  auto& s = *goal_store(static_cast<int>(state.range(0)), true).store;
  for (auto _ : state) {
    auto tasks = s.next_tasks(std::nullopt, 1);
    benchmark::DoNotOptimize(tasks);
  }
}
BENCHMARK(BM_NextTasksNothingReady)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Every goal that is not archived with its tasks, as `tr list --all` reads them.
void BM_ListGoalsWithTasks(benchmark::State& state) {
  auto& s = *goal_store(static_cast<int>(state.range(0))).store;
  for (auto _ : state) {
    auto listed = s.goals_with_tasks(true, false);
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListGoalsWithTasks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Nearest10Patterns(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::vector<float>> queries;
  // The queries are drawn ahead, so their cost is not timed, and the loop goes round the 16 of
  // them.
  for (int i = 0; i < 16; ++i) queries.push_back(unit_vector(f.rng));
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = f.store->nearest_patterns(queries[i++ % queries.size()], 10);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Nearest10Patterns)->Unit(benchmark::kMillisecond);

// Writes a store of `goals` goals of ten tasks at home/tallowreach.db.
int generate(const char* home, const char* goals_text) {
  // Text that does not start with a number leaves this at 0 and so gets the same message as zero
  // or a negative number. A bad argument returns 2, a failure in the work 1.
  int goals = 0;
  try {
    goals = std::stoi(goals_text);
  } catch (const std::exception&) {
  }
  if (goals <= 0) {
    std::fprintf(stderr, "store_bench: the number of goals must be a positive number, not %s\n", goals_text);
    return 2;
  }
  try {
    auto store = tr_core::store::Store::open_default(tr_core::Home::at(home));
    // The lambda ends the life of the statement, so the query is finalized before the fill begins.
    // A second run on the same home stops here, as it would use the same ids again, from g00000
    // on.
    const bool has_goals = [&] {
      Stmt any(store.handle(), "SELECT EXISTS (SELECT 1 FROM goals)");
      return sqlite3_step(any.st) == SQLITE_ROW && sqlite3_column_int(any.st, 0) != 0;
    }();
    if (has_goals) {
      std::fprintf(stderr, "store_bench: the store in %s already holds goals\n", home);
      return 1;
    }
    fill_goals(store.handle(), goals, false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before the benchmark library reads the arguments, which would report --generate as
  // unrecognized.
  if (argc >= 2 && std::string_view(argv[1]) == "--generate") {
    if (argc != 4) {
      std::fprintf(stderr, "usage: store_bench --generate <home folder> <goals>\n");
      return 2;
    }
    return generate(argv[2], argv[3]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
