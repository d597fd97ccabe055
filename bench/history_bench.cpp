// The history search over Claude transcripts in a folder of its own:
//   BM_ScanMiss        one transcript read to its end without a match (every line only
//                      byte-tested), bytes per second;
//   BM_ScanRareHits    the same transcript where one line in 100 holds the word in a
//                      tool's output, so it passes the byte test, is parsed and gives no
//                      match;
//   BM_SearchTitles    a search over many candidates whose titles alone match;
//   BM_SearchFiles     a search over 64 transcripts of which only the last holds the word.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_session/agents/history_search.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace hs = tr_session::history_search;
using Json = nlohmann::json;

// `lines` transcript lines of about 1 KiB each; every `every`-th one (0: none) holds
// "zebra" inside a tool result, which never matches.
std::string transcript(int lines, int every) {
  const std::string filler(900, 'x');
  std::string out;
  for (int i = 0; i < lines; ++i) {
    Json line;
    if (every > 0 && i % every == 0)
      line = {
          {"type", "user"},
          {"message",
           {{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}, {"content", "zebra " + filler}}})}}}};
    else
      line = {{"type", i % 2 ? "assistant" : "user"},
              {"message", {{"content", Json::array({{{"type", "text"}, {"text", "words " + filler}}})}}}};
    out += line.dump() + "\n";
  }
  return out;
}

void scan(benchmark::State& state, int every) {
  tr_test::TempDir dir;
  const fs::path p = dir / "t.jsonl";
  const std::string text = transcript(static_cast<int>(state.range(0)), every);
  tr_test::write_file(p, text);
  std::atomic<bool> stop{false};
  for (auto _ : state)
    benchmark::DoNotOptimize(hs::scan_file(p, tr_session::cli::Engine::claude, "zebra", "zebra", stop));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_ScanMiss(benchmark::State& state) { scan(state, 0); }
BENCHMARK(BM_ScanMiss)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ScanRareHits(benchmark::State& state) { scan(state, 100); }
BENCHMARK(BM_ScanRareHits)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_SearchTitles(benchmark::State& state) {
  std::vector<hs::Candidate> candidates(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].id = "s" + std::to_string(i);
    candidates[i].title = "session about the zebra " + std::to_string(i);
  }
  for (auto _ : state) benchmark::DoNotOptimize(hs::search(candidates, "Zebra", 100));
}
BENCHMARK(BM_SearchTitles)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_SearchFiles(benchmark::State& state) {
  tr_test::TempDir dir;
  std::vector<hs::Candidate> candidates(64);
  const std::string plain = transcript(static_cast<int>(state.range(0)), 0);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    candidates[i].id = "s" + std::to_string(i);
    candidates[i].title = "session " + std::to_string(i);
    candidates[i].path = dir / ("t" + std::to_string(i) + ".jsonl");
    tr_test::write_file(*candidates[i].path,
                        i + 1 < candidates.size()
                            ? plain
                            : plain + Json{{"type", "user"}, {"message", {{"content", "a zebra"}}}}.dump() + "\n");
  }
  for (auto _ : state) {
    const hs::Results r = hs::search(candidates, "zebra", 30);
    if (r.hits.size() != 1) state.SkipWithError("the hit was not found");
  }
}
BENCHMARK(BM_SearchFiles)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
