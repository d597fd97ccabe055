// The credential finder's cost by text length: learnings of ordinary prose,
// and texts of many assignments to credential keys whose values never qualify
// (each value runs to the end of the text).
//
//   secrets_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <string>

#include "tr_memory/common/credentials.hpp"

namespace {

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

void BM_Prose(benchmark::State& state) {
  const std::string text =
      repeated("Run the migrations with make migrate before the tests; the staging host is db-stage, port 5432. ",
               static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tr_memory::credentials::find(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Prose)->RangeMultiplier(8)->Range(1 << 10, 1 << 20);

void BM_ChainedAssignments(benchmark::State& state) {
  const std::string text = repeated("token:your:", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tr_memory::credentials::find(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChainedAssignments)->RangeMultiplier(8)->Range(1 << 10, 1 << 20);

}  // namespace

BENCHMARK_MAIN();
