// The store's frequent operations on a store of 10,000 planned goals and 10,000 patterns.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/time.hpp"
#include "tr_core/learn/pattern.hpp"
#include "tr_core/model.hpp"
#include "tr_core/store.hpp"
#include "tr_test.hpp"

namespace {

constexpr int kGoals = 10000;
constexpr int kTasksPerGoal = 8;
constexpr int kPatterns = 10000;
constexpr int kDim = 384;

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "error";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

struct Stmt {
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(st); }
  void text(int i, const std::string& s) { sqlite3_bind_text(st, i, s.c_str(), -1, SQLITE_TRANSIENT); }
  void run() {
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(st)));
    sqlite3_reset(st);
  }
  sqlite3_stmt* st = nullptr;
};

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
  tr_test::TempDir home;
  std::optional<tr_core::store::Store> store;
  std::vector<std::string> goal_ids;
  std::mt19937 rng{42};

  Fixture() {
    store.emplace(tr_core::store::Store::open(home.path() / "tallowreach.db"));
    sqlite3* db = store->handle();
    auto now = tr_core::time::format_store(tr_core::time::now());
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
    if (i % 5 != 0) t.parent_key = fmt::format("k{}", i - i % 5);
    if (i >= 5) t.depends_on = {fmt::format("k{}", i - 5)};
    t.criteria = {"first check", "second check"};
    t.estimate_minutes = 15;
    plan.push_back(t);
  }
  for (auto _ : state) {
    state.PauseTiming();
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
    auto tasks = f.store->next_tasks(f.goal_ids[(i++ * 7919) % f.goal_ids.size()], 10);
    benchmark::DoNotOptimize(tasks);
  }
}
BENCHMARK(BM_NextTasksOfAGoal)->Unit(benchmark::kMillisecond);

void BM_Nearest10Patterns(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 16; ++i) queries.push_back(unit_vector(f.rng));
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = f.store->nearest_patterns(queries[i++ % queries.size()], 10);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Nearest10Patterns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
