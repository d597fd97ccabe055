// Speed of the sentence embedder and the reranker on a generated model of the
// shipped shapes (6 layers, hidden 384). Texts per second are reported as
// items_per_second; with several threads each thread calls the shared model.
// The "cores" argument caps the threads one call may use (1: the call runs on
// its own thread); "cpu/wall" is the process's CPU time over the wall time of
// the measured loop, so a machine busy with other work shows as a low figure.
//
//   embed_bench --export DIR   writes the model into DIR/model and the token ids
//                              and results of the measured calls into
//                              DIR/inputs.json, for running them elsewhere
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/parallel.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/embed/tokenizer.hpp"
#include "tr_core/home.hpp"
#include "tr_core/rerank.hpp"
#include "tr_test.hpp"

namespace {

const char* kShort[] = {
    "Add exponential backoff retries to the flaky upload step before the release",
    "Fix the race between the session watcher and the terminal resize handler today",
    "Write a migration that moves learned patterns into the new vector table safely",
    "Explain why the planner keeps splitting small goals into far too many tasks",
};
const char* kQuery = "how do I retry a flaky upload?";

// Makes the model once per process and points the process-wide slots at it;
// with TR_MODELS_DIR already set, the model files there are used instead.
void ensure_model() {
  // Removed at exit, with the model made in it.
  static std::optional<tr_test::TempDir> dir;
  static const bool ready = [] {
    const char* given = std::getenv("TR_MODELS_DIR");
    if (!given || !*given) {
      dir.emplace();
      tr_test::write_test_model(dir->path(), 6, true);
      ::setenv("TR_MODELS_DIR", dir->path().c_str(), 1);
      tr_test::use_process_environment();
    }
    tr_core::embed::embedder();
    tr_core::rerank::score("warm", {"up"});
    return true;
  }();
  (void)ready;
}

std::vector<std::string> short_texts(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kShort[i % 4] + std::string(" ") + std::to_string(i));
  return out;
}

// 254 one-piece words: 256 tokens with [CLS] and [SEP].
std::string long_text(std::size_t seed) {
  static const char* kWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"};
  std::string s;
  for (std::size_t i = 0; i < 254; ++i) s += std::string(i ? " " : "") + kWords[(i + seed) % 8];
  return s;
}

std::vector<std::string> passages20() {
  std::vector<std::string> passages;
  for (std::size_t i = 0; i < 20; ++i)
    passages.push_back(kShort[i % 4] + std::string(". ") + kShort[(i + 1) % 4] + ". " + kShort[(i + 2) % 4]);
  return passages;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Runs the measured loop under the thread cap given as the first argument and
// reports the process's CPU time over wall time.
template <class F>
void measure(benchmark::State& state, std::size_t items, F&& call) {
  ensure_model();
  tr_core::parallel::Limit limit(static_cast<std::size_t>(state.range(0)));
  const double cpu0 = cpu_seconds();
  const auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) call();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall0;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
  state.counters["cpu/wall"] =
      benchmark::Counter((cpu_seconds() - cpu0) / wall.count(), benchmark::Counter::kAvgThreads);
}

void BM_EmbedOneShortText(benchmark::State& state) {
  std::string text = kShort[state.thread_index() % 4];
  measure(state, 1, [&] { benchmark::DoNotOptimize(tr_core::embed::embed(text)); });
}

void BM_EmbedBatch32Short(benchmark::State& state) {
  auto texts = short_texts(32);
  measure(state, 32, [&] { benchmark::DoNotOptimize(tr_core::embed::embedder().embed(texts)); });
}

void BM_EmbedBatch8Long(benchmark::State& state) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 8; ++i) texts.push_back(long_text(i));
  measure(state, 8, [&] { benchmark::DoNotOptimize(tr_core::embed::embedder().embed(texts)); });
}

void BM_Rerank20Passages(benchmark::State& state) {
  const auto passages = passages20();
  measure(state, 20, [&] { benchmark::DoNotOptimize(tr_core::rerank::score(kQuery, passages)); });
}

const int kCores = static_cast<int>(tr_core::parallel::cores());

// The thread caps one call is measured at: 1, 4, 8 and all cores.
std::vector<int> caps() {
  std::vector<int> out;
  for (int c : {1, 4, 8})
    if (c < kCores) out.push_back(c);
  out.push_back(kCores);
  return out;
}

// One call under each cap, then as many callers as cores.
void shapes(benchmark::internal::Benchmark* b) {
  b->ArgName("cores");
  for (int c : caps()) b->Arg(c);
  b->Threads(1)->Threads(kCores)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_EmbedOneShortText)->Apply(shapes);
BENCHMARK(BM_EmbedBatch32Short)->Apply(shapes);
BENCHMARK(BM_EmbedBatch8Long)->Apply(shapes);
BENCHMARK(BM_Rerank20Passages)->Apply(shapes);

nlohmann::json ids_of(const std::vector<tr_core::embed::detail::Encoding>& encodings) {
  nlohmann::json ids = nlohmann::json::array(), types = nlohmann::json::array();
  for (const auto& e : encodings) {
    ids.push_back(e.ids);
    types.push_back(e.type_ids);
  }
  return {{"ids", ids}, {"type_ids", types}};
}

// The model, the token ids of the measured calls and their results, for a
// baseline run of the same model on the same inputs.
void export_inputs(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const fs::path model = dir / "model";
  tr_test::write_test_model(model, 6, true);
  ::setenv("TR_MODELS_DIR", model.c_str(), 1);
  tr_test::use_process_environment();
  using tr_core::embed::detail::Tokenizer;
  auto sentence = Tokenizer::from_json(tr_test::read_file(model / "tokenizer.json"));
  auto cross = Tokenizer::from_json(tr_test::read_file(model / "rerank" / "tokenizer.json"));
  const auto passages = passages20();
  nlohmann::json out;
  out["cores"] = kCores;
  out["caps"] = caps();
  out["embed"] = ids_of({sentence.encode(kShort[0])});
  out["embed"]["expected"] = tr_core::embed::embed(kShort[0]);
  out["rerank"] = ids_of(cross.encode_pair_batch(kQuery, passages));
  out["rerank"]["expected"] = tr_core::rerank::score(kQuery, passages);
  tr_test::write_file(dir / "inputs.json", out.dump());
  std::printf("wrote %s and %s\n", model.c_str(), (dir / "inputs.json").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--export") == 0) {
    if (argc != 3) {
      std::fprintf(stderr, "usage: embed_bench --export DIR\n");
      return 2;
    }
    try {
      export_inputs(argv[2]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "embed_bench: %s\n", tr_core::Error::from(e).chain().c_str());
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
