// The cross-encoder reranker on a generated model of the shipped shapes.
#include "tr_core/rerank.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/parallel.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using tr_core::rerank::Reranker;

std::string repeated(const std::string& w, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + w;
  return s;
}

class RerankModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tr_test::TempDir();
    tr_test::write_test_model(dir_->path(), 6, true);
    tr_test::EnvGuard env("TR_MODELS_DIR", dir_->path().string());
    model_ = new Reranker(Reranker::load());
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }
  static tr_test::TempDir* dir_;
  static Reranker* model_;
};
tr_test::TempDir* RerankModel::dir_ = nullptr;
Reranker* RerankModel::model_ = nullptr;

TEST_F(RerankModel, OneScorePerPassageInTheirOrder) {
  EXPECT_TRUE(model_->score("query", {}).empty());
  const std::vector<std::string> passages = {"retry the upload", "", "retry the upload", "bake a cake"};
  auto scores = model_->score("how to retry an upload", passages);
  ASSERT_EQ(scores.size(), 4u);
  for (float s : scores) EXPECT_TRUE(std::isfinite(s));
  EXPECT_NEAR(scores[0], scores[2], 1e-5);
  EXPECT_NE(scores[0], scores[3]);
  // Each pair alone scores as it does in the batch; reversed order, reversed scores.
  for (std::size_t i = 0; i < passages.size(); ++i) {
    auto alone = model_->score("how to retry an upload", {passages[i]});
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_NEAR(alone[0], scores[i], 1e-5) << i;
  }
  auto reversed = model_->score("how to retry an upload", {passages.rbegin(), passages.rend()});
  for (std::size_t i = 0; i < passages.size(); ++i) EXPECT_NEAR(reversed[3 - i], scores[i], 1e-5);
}

TEST_F(RerankModel, LongPassagesAreCutTo320Tokens) {
  // Only the first 307 passage tokens count beside a query of 10.
  const std::string query = "a b c d e f g h i j";
  auto scores = model_->score(query, {repeated("word", 1000), repeated("word", 307), repeated("word", 306), "x"});
  EXPECT_EQ(scores[0], scores[1]);
  EXPECT_NE(scores[1], scores[2]);
  EXPECT_NEAR(scores[3], model_->score(query, {"x"})[0], 1e-5);
  // An empty query is scored like any other.
  EXPECT_TRUE(std::isfinite(model_->score("", {"x"})[0]));
}

TEST_F(RerankModel, AllCoresGiveTheScoresOfOneCore) {
  std::vector<std::string> passages;
  for (std::size_t i = 0; i < 20; ++i) passages.push_back(repeated(i % 2 ? "upload" : "retry", 5 + 13 * i));
  std::vector<float> one;
  {
    tr_core::parallel::Limit limit(1);
    one = model_->score("how to retry an upload", passages);
  }
  EXPECT_EQ(model_->score("how to retry an upload", passages), one);
  // Fewer threads than pairs: whole pairs on each thread, those left over spread over the threads.
  for (std::size_t cap : {2, 3, 4, 6}) {
    tr_core::parallel::Limit limit(cap);
    EXPECT_EQ(model_->score("how to retry an upload", passages), one) << cap;
  }
  // The batch is long enough to be taken in several groups of pairs: each pair
  // still attends to its own tokens only.
  for (std::size_t i = 0; i < passages.size(); ++i)
    EXPECT_NEAR(model_->score("how to retry an upload", {passages[i]})[0], one[i], 1e-5) << i;
}

TEST_F(RerankModel, ProcessWideReranker) {
  tr_test::EnvGuard env("TR_MODELS_DIR", dir_->path().string());
  EXPECT_EQ(tr_core::rerank::score("q", {"a", "b"}), model_->score("q", {"a", "b"}));
  EXPECT_TRUE(tr_core::rerank::score("q", {}).empty());
}

TEST(RerankLoad, WrongHeadsFailTheLoad) {
  tr_test::TempDir dir;
  tr_test::write_test_model(dir.path(), 1, true);
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  // The sentence model's weights have neither the prefixed pooler nor the classifier.
  fs::copy_file(dir / "minilm.f16.safetensors", dir / "rerank" / "model.f16.safetensors",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(tr_test::error_of([] { Reranker::load(); }), "cannot find tensor bert.pooler.dense.weight");
  // A classifier with two outputs is refused by its shape (same size, so the
  // file itself stays well-formed).
  tr_test::write_test_model(dir.path(), 1, true);
  auto weights = tr_test::read_file(dir / "rerank" / "model.f16.safetensors");
  const std::string entry = "\"classifier.weight\":{\"dtype\":\"F16\",\"shape\":[1,384]";
  auto at = weights.find(entry);
  ASSERT_NE(at, std::string::npos);
  weights.replace(at + entry.size() - 7, 7, "[2,192]");
  tr_test::write_file(dir / "rerank" / "model.f16.safetensors", weights);
  EXPECT_EQ(tr_test::error_of([] { Reranker::load(); }),
            "shape mismatch for classifier.weight: expected [1, 384], got [2, 192]");
  fs::remove(dir / "rerank" / "config.json");
  EXPECT_EQ(tr_test::error_of([] { Reranker::load(); }).rfind("model file rerank/config.json not found (looked in ", 0),
            0u);
}

}  // namespace
