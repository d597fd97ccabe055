// The fused search on a part of the recall fixture: never worse than the
// weaker of its two rankings alone.
#include <gtest/gtest.h>

#include <algorithm>

#include "recall_quality.hpp"
#include "test_model.hpp"
#include "tr_test.hpp"

namespace {

using recall_quality::Mode;

TEST(RecallQuality, FusedIsAtLeastAsGoodAsTheWeakerRankingAlone) {
  tr_test::use_test_model();
  auto all = recall_quality::load(TR_RECALL_FIXTURE);
  ASSERT_GE(all.learnings.size(), 200u);
  ASSERT_GE(all.queries.size(), 30u);
  auto part = all.subset(12, 4);
  tr_test::TempDir dir;
  recall_quality::Bench bench(part, dir / "ledger.db");
  auto words = bench.score(Mode::full_text);
  auto meaning = bench.score(Mode::embeddings);
  auto fused = bench.score(Mode::fused_reranked);
  SCOPED_TRACE(
      fmt::format("recall@5 / MRR: full text {:.3f} / {:.3f}, embeddings {:.3f} / {:.3f}, fused {:.3f} / {:.3f}",
                  words.recall_at_5, words.mrr, meaning.recall_at_5, meaning.mrr, fused.recall_at_5, fused.mrr));
  // Something to compare: the queries share words with what they expect.
  ASSERT_GT(std::max(words.recall_at_5, meaning.recall_at_5), 0.0);
  EXPECT_GE(fused.recall_at_5, std::min(words.recall_at_5, meaning.recall_at_5));
  EXPECT_GE(fused.mrr, std::min(words.mrr, meaning.mrr));
}

}  // namespace
