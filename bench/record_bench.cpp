// `tr memory record` as a whole process on an empty ledger and on one of 10,000 learnings
// (no model files: the built-in lexical embedder), side by side; the first is the baseline
// the second is held to. The ledger is indexed and upkept before the timed runs, as a
// memory home in use is; every run records a learning of its own. Upkeep/10000 times
// `tr memory maintain` on the 10,000 learnings, the worker's upkeep step.
//
// Counters: p50_ms, p95_ms over the timed runs (each one iteration). TR_BIN_DIR names
// the folder of another build's `tr` to time instead.
//
//   record_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "learnings.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 60;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

struct Home {
  tr_test::TempDir dir;
  tr_test::TempDir models;  // no model files
  tr_test::RunOptions opts;
};

void make_home(Home& h, int learnings) {
  const tr_test::TempDir& dir = h.dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "tr" / "memory");
  if (learnings > 0) bench_learnings::fill_ledger(dir / "tr" / "memory", learnings);
  h.opts.env = {{"HOME", (dir / "home").string()},
                {"TALLOWREACH_HOME", (dir / "tr").string()},
                {"TR_MEMORY_HOME", std::nullopt},
                {"EG_MEMORY_HOME", std::nullopt},
                {"TR_MEMORY_ENV", std::nullopt},
                {"TR_MODELS_DIR", h.models.path().string()},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"DBUS_SESSION_BUS_ADDRESS", tr_test::kNoSessionBus}};
}

void run_case(benchmark::State& state, int learnings) {
  Home h;
  make_home(h, learnings);
  const auto& opts = h.opts;
  tr_test::RunOptions first = opts;
  first.timeout_secs = 3600;  // indexes every learning
  const auto upkeep = tr_test::run_tr({"memory", "maintain"}, first);
  if (upkeep.status != 0) {
    state.SkipWithError(fmt::format("the upkeep failed: {}", upkeep.err).c_str());
    return;
  }
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    ++i;
    const std::string text =
        fmt::format("The bench learning number {} keeps the {} out of the image", i, bench_learnings::kThings[i % 18]);
    const auto start = Clock::now();
    const auto r = tr_test::run_tr({"memory", "record", text, "--kind", "note", "--project", "shopfront"}, opts);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    if (r.status != 0) {
      state.SkipWithError(fmt::format("record ended with status {}: {}", r.status, r.err).c_str());
      return;
    }
    ms.push_back(elapsed * 1000.0);
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}

void BM_UpkeepTenThousand(benchmark::State& state) {
  Home h;
  make_home(h, 10000);
  std::vector<double> ms;
  tr_test::RunOptions opts = h.opts;
  opts.timeout_secs = 3600;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto r = tr_test::run_tr({"memory", "maintain"}, opts);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    if (r.status != 0) {
      state.SkipWithError(fmt::format("the upkeep ended with status {}: {}", r.status, r.err).c_str());
      return;
    }
    ms.push_back(elapsed * 1000.0);
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}

void BM_RecordEmpty(benchmark::State& state) { run_case(state, 0); }
void BM_RecordTenThousand(benchmark::State& state) { run_case(state, 10000); }

BENCHMARK(BM_RecordEmpty)->Name("Record/empty")->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordTenThousand)
    ->Name("Record/10000")
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpkeepTenThousand)->Name("Upkeep/10000")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
