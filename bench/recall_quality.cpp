// Recall quality of the learning search on the hand-marked fixture
// (libs/tr-memory/tests/fixtures/recall.json, or the one given): recall@3, recall@5 and mean reciprocal
// rank for full text alone, embeddings alone, the fused search without the
// reranker and the fused search with it.
//
//   recall_quality [--queries] [FIXTURE]
//
// --queries also lists, per query, the place of its first expected learning
// in each mode (0 when it is not among the first 50).
//
// Without TR_MODELS_DIR the generated test model (6 layers, random weights,
// with reranker) is written to a temporary folder and used; with TR_MODELS_DIR
// pointing at a folder of real model files, those are used.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "recall_quality.hpp"
#include "test_model.hpp"
#include "tr_core/home.hpp"
#include "tr_core/rerank.hpp"
#include "tr_test.hpp"

int main(int argc, char** argv) {
  try {
    std::filesystem::path fixture = TR_RECALL_FIXTURE;
    bool per_query = false;
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--queries")
        per_query = true;
      else
        fixture = argv[i];
    }
    std::unique_ptr<tr_test::TempDir> models;
    const char* given = std::getenv("TR_MODELS_DIR");
    if (!given || !*given) {
      models = std::make_unique<tr_test::TempDir>();
      tr_test::write_test_model(models->path(), 6, true);
      ::setenv("TR_MODELS_DIR", models->path().c_str(), 1);
      tr_test::use_process_environment();
    }
    auto all = recall_quality::load(fixture);
    tr_test::TempDir dir;
    recall_quality::Bench bench(all, dir / "ledger.db");
    const bool reranker = tr_core::rerank::score_if_installed("warm", {"up"}).has_value();
    std::printf("%zu learnings, %zu queries; embedder: %s; reranker: %s\n", all.learnings.size(), all.queries.size(),
                tr_core::embed::embedder().description().c_str(), reranker ? "installed" : "none");
    const recall_quality::Mode modes[] = {recall_quality::Mode::full_text, recall_quality::Mode::embeddings,
                                          recall_quality::Mode::fused, recall_quality::Mode::fused_reranked};
    if (per_query) {
      std::printf("%6s %6s %6s %6s  query\n", "text", "embed", "fused", "rerank");
      for (const auto& q : all.queries) {
        for (auto mode : modes) {
          auto ranked = bench.ranking(mode, q.text);
          std::size_t place = 0;
          for (std::size_t i = 0; i < ranked.size() && !place; ++i)
            if (std::find(q.expected.begin(), q.expected.end(), ranked[i]) != q.expected.end()) place = i + 1;
          std::printf("%6zu ", place);
        }
        std::printf(" %s\n", q.text.c_str());
      }
    }
    std::printf("%-18s %9s %9s %7s\n", "mode", "recall@3", "recall@5", "MRR");
    for (auto mode : modes) {
      auto s = bench.score(mode);
      std::printf("%-18s %9.3f %9.3f %7.3f\n", recall_quality::name(mode), s.recall_at_3, s.recall_at_5, s.mrr);
    }
    return 0;
  } catch (const tr_core::Error& e) {
    std::fprintf(stderr, "recall_quality: %s\n", e.chain().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recall_quality: %s\n", e.what());
  }
  return 1;
}
