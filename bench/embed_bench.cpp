// Speed of the sentence embedder and the reranker on a generated model of the
// shipped shapes (6 layers, hidden 384). Texts per second are reported as
// items_per_second; with several threads each thread calls the shared model.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "test_model.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/rerank.hpp"
#include "tr_test.hpp"

namespace {

const char* kShort[] = {
    "Add exponential backoff retries to the flaky upload step before the release",
    "Fix the race between the session watcher and the terminal resize handler today",
    "Write a migration that moves learned patterns into the new vector table safely",
    "Explain why the planner keeps splitting small goals into far too many tasks",
};

// Makes the model once per process and points the process-wide slots at it;
// with TR_MODELS_DIR already set, the model files there are used instead.
void ensure_model() {
  static tr_test::TempDir* dir = [] {
    tr_test::TempDir* d = nullptr;
    const char* given = std::getenv("TR_MODELS_DIR");
    if (!given || !*given) {
      d = new tr_test::TempDir();
      tr_test::write_test_model(d->path(), 6, true);
      ::setenv("TR_MODELS_DIR", d->path().c_str(), 1);
    }
    tr_core::embed::embedder();
    tr_core::rerank::score("warm", {"up"});
    return d;
  }();
  (void)dir;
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

void BM_EmbedOneShortText(benchmark::State& state) {
  ensure_model();
  std::string text = kShort[state.thread_index() % 4];
  for (auto _ : state) benchmark::DoNotOptimize(tr_core::embed::embed(text));
  state.SetItemsProcessed(state.iterations());
}

void BM_EmbedBatch32Short(benchmark::State& state) {
  ensure_model();
  const auto& model = tr_core::embed::embedder();
  auto texts = short_texts(32);
  for (auto _ : state) benchmark::DoNotOptimize(model.embed(texts));
  state.SetItemsProcessed(state.iterations() * 32);
}

void BM_EmbedBatch8Long(benchmark::State& state) {
  ensure_model();
  const auto& model = tr_core::embed::embedder();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 8; ++i) texts.push_back(long_text(i));
  for (auto _ : state) benchmark::DoNotOptimize(model.embed(texts));
  state.SetItemsProcessed(state.iterations() * 8);
}

void BM_Rerank20Passages(benchmark::State& state) {
  ensure_model();
  std::vector<std::string> passages;
  for (std::size_t i = 0; i < 20; ++i)
    passages.push_back(kShort[i % 4] + std::string(". ") + kShort[(i + 1) % 4] + ". " + kShort[(i + 2) % 4]);
  for (auto _ : state) benchmark::DoNotOptimize(tr_core::rerank::score("how do I retry a flaky upload?", passages));
  state.SetItemsProcessed(state.iterations() * 20);
}

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_EmbedOneShortText)->Threads(1)->Threads(kCores)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbedBatch32Short)->Threads(1)->Threads(kCores)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmbedBatch8Long)->Threads(1)->Threads(kCores)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rerank20Passages)->Threads(1)->Threads(kCores)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
