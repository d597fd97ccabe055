// The process-wide embedder and reranker slots when the model files are
// missing: the failure is kept and reported on every later call.
#include <gtest/gtest.h>

#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/rerank.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;

// Builds the folder list as the error text spells it, in search order. The two executable folders
// are joined on after canonical() has run, so the ".." stays in the string, and comparing whole
// messages depends on that spelling.
std::string looked_in(const fs::path& first) {
  const fs::path exe = fs::canonical(fs::read_symlink("/proc/self/exe")).parent_path();
  return first.string() + ", " + (exe / "../Resources/models").string() + ", " + (exe / "models").string() + ", " +
         TR_MODELS_BUILD_DIR;
}

// The slot keeps its first outcome for the life of the process, so this test and the lexical one
// below can't both pass in one process: whichever runs first decides what embed() does.
TEST(EmbedSlot, AFailedLoadIsKeptForTheProcess) {
  tr_test::TempDir dir;
  tr_test::write_test_model(dir.path(), 1, false);
  // The other model files stay in place. A partly present model is an error, while a folder with
  // none of the files falls back to the lexical embedder, as the next test shows.
  fs::remove(dir / "config.json");
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  const std::string want =
      "loading embedding model: model file config.json not found (looked in " + looked_in(dir.path()) + ")";
  EXPECT_EQ(tr_test::error_of([] { tr_core::embed::embed("hello"); }), want);
  // The file appearing later changes nothing in this process.
  tr_test::write_test_model(dir.path(), 1, false);
  EXPECT_EQ(tr_test::error_of([] { tr_core::embed::embed("hello"); }), want);
  // embed() and embedder() share one slot, so the kept message comes back word for word through
  // either of them.
  EXPECT_EQ(tr_test::error_of([] { tr_core::embed::embedder(); }), want);
}

TEST(EmbedSlot, WithoutModelFilesTheLexicalEmbedderServesTheProcess) {
  tr_test::TempDir dir;
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  EXPECT_EQ(tr_core::embed::embed("hello"), tr_core::embed::Embedder::lexical().embed({"hello"})[0]);
  // The files come after the first embed() call, so the lexical id below shows that the choice
  // isn't made again.
  tr_test::write_test_model(dir.path(), 1, false);
  EXPECT_EQ(tr_core::embed::embedder().id(), "lexical-v2");
  EXPECT_EQ(tr_core::embed::embedder().description(), "lexical (no model files in " + looked_in(dir.path()) + ")");
}

TEST(EmbedSlot, WithoutRerankerFilesThereAreNoScores) {
  tr_test::TempDir dir;
  tr_test::write_test_model(dir.path(), 1, false);
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  EXPECT_EQ(tr_core::rerank::score_if_installed("q", {"a passage"}), std::nullopt);
  // Asked for scores regardless, it says what is missing.
  EXPECT_EQ(tr_test::error_of([] {
              // A match of rfind from position 0 can only be at the start, so 0 means "begins
              // with" and the folder list stays unchecked.
              tr_core::rerank::score("q", {"a passage"});
            }).rfind("loading reranking model: model file rerank/config.json not found", 0),
            0u);
}

TEST(EmbedSlot, ABrokenRerankerIsAnErrorEvenWhenOptional) {
  tr_test::TempDir dir;
  tr_test::write_test_model(dir.path(), 1, true);
  // The file exists but has no fields, so the reranker counts as installed and its load error is
  // thrown instead of giving nullopt.
  tr_test::write_file(dir / "rerank" / "config.json", "{}");
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  EXPECT_EQ(tr_test::error_of([] {
              tr_core::rerank::score_if_installed("q", {"a passage"});
            }).rfind("loading reranking model: ", 0),
            0u);
}

TEST(EmbedSlot, AnInstalledRerankerScoresWhenOptional) {
  tr_test::TempDir dir;
  tr_test::write_test_model(dir.path(), 1, true);
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  const std::vector<std::string> passages = {"a passage", "another one"};
  auto scores = tr_core::rerank::score_if_installed("q", passages);
  ASSERT_TRUE(scores);
  // A freshly loaded reranker must give the same floats exactly; no tolerance is allowed.
  EXPECT_EQ(*scores, tr_core::rerank::Reranker::load().score("q", passages));
}

TEST(EmbedSlot, AFailedRerankerLoadIsKeptEvenForNoPassages) {
  tr_test::TempDir dir;
  tr_test::write_test_model(dir.path(), 1, true);
  fs::remove(dir / "rerank" / "tokenizer.json");
  tr_test::EnvGuard env("TR_MODELS_DIR", dir.path().string());
  const std::string want =
      "loading reranking model: model file rerank/tokenizer.json not found (looked in " + looked_in(dir.path()) + ")";
  // Even with nothing to score the model is loaded first, so the failure is met and kept here.
  EXPECT_EQ(tr_test::error_of([] { tr_core::rerank::score("q", {}); }), want);
  tr_test::write_file(dir / "rerank" / "tokenizer.json", tr_test::test_tokenizer_json(320));
  EXPECT_EQ(tr_test::error_of([] { tr_core::rerank::score("q", {"a passage"}); }), want);
}

}  // namespace
