// The process-wide embedder and reranker slots when the model files are
// missing: the failure is kept and reported on every later call.
#include <gtest/gtest.h>

#include "test_model.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/error.hpp"
#include "tr_core/rerank.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const tr_core::Error& e) {
    return e.chain();
  }
  return "no error";
}

std::string looked_in(const fs::path& first) {
  const fs::path exe = fs::canonical(fs::read_symlink("/proc/self/exe")).parent_path();
  return first.string() + ", " + (exe / "../Resources/models").string() + ", " + (exe / "models").string() + ", " +
         TR_MODELS_BUILD_DIR;
}

TEST(EmbedSlot, AFailedLoadIsKeptForTheProcess) {
  tr_test::TempDir dir;
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  const std::string want =
      "loading embedding model: model file config.json not found (looked in " + looked_in(dir.path()) + ")";
  EXPECT_EQ(error_of([] { tr_core::embed::embed("hello"); }), want);
  // The files appearing later change nothing in this process.
  tr_test::write_test_model(dir.path(), 1, false);
  EXPECT_EQ(error_of([] { tr_core::embed::embed("hello"); }), want);
  EXPECT_EQ(error_of([] { tr_core::embed::embedder(); }), want);
}

TEST(EmbedSlot, AFailedRerankerLoadIsKeptEvenForNoPassages) {
  tr_test::TempDir dir;
  tr_test::write_test_model(dir.path(), 1, true);
  fs::remove(dir / "rerank" / "tokenizer.json");
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  const std::string want = "loading reranking model: model file rerank/tokenizer.json not found (looked in " +
                           looked_in(dir.path()) + ")";
  EXPECT_EQ(error_of([] { tr_core::rerank::score("q", {}); }), want);
  tr_test::write_file(dir / "rerank" / "tokenizer.json", tr_test::test_tokenizer_json(320));
  EXPECT_EQ(error_of([] { tr_core::rerank::score("q", {"a passage"}); }), want);
}

}  // namespace
