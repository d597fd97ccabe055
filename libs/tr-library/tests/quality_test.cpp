// Search quality on the hand-marked fixture: recall@10 and MRR of the text side alone, the
// meaning side alone and the fused search, with the lexical embedder and the generated test
// model, and with real weights when TR_LIBRARY_QUALITY_MODELS names their folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "build.hpp"
#include "fixture.hpp"
#include "search.hpp"
#include "test_model.hpp"
#include "tr_core/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using tr_library::search::Sides;

// Sums while measure runs, means over the queries once it returns.
struct Scores {
  // Share of queries with at least one relevant file among the first ten hits, not the share of
  // relevant files found.
  double recall_at_10 = 0;
  // Mean of 1/rank of the first relevant hit; a query without one adds 0.
  double mrr = 0;
};

// Only the first relevant hit of a query counts. With relevant files at ranks 4 and 6, the query
// adds 1 to the recall sum and 0.25 to the MRR sum, and the loop stops.
Scores measure(tr_library::Library& lib, const tr_core::json::Value& queries, const tr_core::embed::Embedder& e,
               Sides sides) {
  Scores s;
  for (const auto& q : queries) {
    // Path matches are turned off for the meaning side, so that its figures come from the vectors
    // alone.
    auto hits = tr_library::search::search(lib, q["query"].get<std::string>(), 10, std::nullopt,
                                           {.embedder = &e, .sides = sides, .path_hits = sides != Sides::meaning});
    const auto& relevant = q["relevant"];
    for (std::size_t r = 0; r < hits.size(); ++r) {
      if (std::find(relevant.begin(), relevant.end(), hits[r].path) == relevant.end()) continue;
      s.recall_at_10 += 1;
      s.mrr += 1.0 / static_cast<double>(r + 1);
      break;
    }
  }
  // The queries must not be empty: 0/0 would give NaN, which fails the comparisons in the tests.
  s.recall_at_10 /= static_cast<double>(queries.size());
  s.mrr /= static_cast<double>(queries.size());
  return s;
}

struct Row {
  Scores text, meaning, fused;
};

// Indexes the folder once in a library of its own and measures the three sides on that same index,
// so they differ in the search alone. The relevant paths in the queries must be relative to this
// folder, as the hits are.
Row run_folder(const fs::path& folder, const tr_core::json::Value& queries, const tr_core::embed::Embedder& e) {
  tr_library_test::LibraryDir d;
  tr_library::build::add(d.lib, folder.string(), {.id = "fixture", .embedder = &e});
  return {measure(d.lib, queries, e, Sides::text), measure(d.lib, queries, e, Sides::meaning),
          measure(d.lib, queries, e, Sides::both)};
}

// Writes the documents out as real files, since the build reads a folder. The temporary folder has
// to live until run_folder has returned.
Row run_fixture(const tr_core::json::Value& fixture, const tr_core::embed::Embedder& e) {
  tr_test::TempDir docs;
  for (const auto& [path, text] : fixture["documents"].items())
    tr_library_test::put(docs / "docs" / path, text.get<std::string>());
  return run_folder(docs / "docs", fixture["queries"], e);
}

void print(const char* name, const Row& r) {
  std::printf("| %-22s | %5.3f / %5.3f | %5.3f / %5.3f | %5.3f / %5.3f |\n", name, r.text.recall_at_10, r.text.mrr,
              r.meaning.recall_at_10, r.meaning.mrr, r.fused.recall_at_10, r.fused.mrr);
}

TEST(SearchQuality, FusedIsAtLeastAsGoodAsTheWeakerSideAlone) {
  auto fixture = tr_core::json::parse(tr_test::read_file(TR_LIBRARY_QUALITY_FIXTURE));
  ASSERT_GE(fixture["documents"].size(), 300u);
  ASSERT_GE(fixture["queries"].size(), 40u);
  std::printf("| embedder               | text R@10 / MRR | meaning R@10 / MRR | fused R@10 / MRR |\n");
  std::vector<std::pair<std::string, Row>> rows;
  rows.emplace_back("lexical", run_fixture(fixture, tr_library_test::lexical()));
  // Declared outside the block so that the model's files outlive the guard that points to them.
  tr_test::TempDir models;
  tr_test::write_test_model(models.path(), 1, false);
  {
    // The variable must be set before load() runs; the block ends the guard before the real
    // weights set the same variable.
    tr_test::EnvGuard env("TR_MODELS_DIR", models.path().string());
    rows.emplace_back("generated test model", run_fixture(fixture, tr_core::embed::Embedder::load()));
  }
  // Unset and empty both mean no real weights, and the row is left out.
  if (const char* real = std::getenv("TR_LIBRARY_QUALITY_MODELS"); real && *real) {  // NOLINT(concurrency-mt-unsafe)
    tr_test::EnvGuard env("TR_MODELS_DIR", std::string(real));
    rows.emplace_back("real weights", run_fixture(fixture, tr_core::embed::Embedder::load()));
  }
  for (const auto& [name, r] : rows) print(name.c_str(), r);
  // Taken after the last emplace_back, since a growing vector would leave the reference dangling.
  const Row& lexical = rows[0].second;
  // If neither side found anything, both bounds would be 0 and the checks below would pass for any
  // fused result.
  ASSERT_GT(std::max(lexical.text.recall_at_10, lexical.meaning.recall_at_10), 0.0);
  for (const auto& [name, r] : rows) {
    // The bar is the weaker side: with text at 0.9 and meaning at 0.6, fused must reach 0.6.
    EXPECT_GE(r.fused.recall_at_10, std::min(r.text.recall_at_10, r.meaning.recall_at_10)) << name;
    EXPECT_GE(r.fused.mrr, std::min(r.text.mrr, r.meaning.mrr)) << name;
  }
}

// Fused with the words, the lexical embedder's side ranks no worse than the words alone: on the
// fixture, and on a set of real files kept out of tuning, git's release notes as Debian installs
// them (where they are installed).
TEST(SearchQuality, FusedWithTheLexicalEmbedderIsAtLeastAsGoodAsTheTextSideAlone) {
  std::vector<std::pair<std::string, Row>> rows;
  rows.emplace_back("fixture", run_fixture(tr_core::json::parse(tr_test::read_file(TR_LIBRARY_QUALITY_FIXTURE)),
                                           tr_library_test::lexical()));
  // This file holds just a folder and the marked queries; the documents are read from where they
  // are installed.
  const auto notes = tr_core::json::parse(
      tr_test::read_file(tr_test::source_dir() / "libs/tr-library/tests/fixtures/quality_git_release_notes.json"));
  const fs::path folder = notes["folder"].get<std::string>();
  // Checked before looking for the folder, so a damaged query file fails on machines without the
  // documents too.
  ASSERT_GE(notes["queries"].size(), 25u);
  if (fs::is_directory(folder))
    rows.emplace_back("git release notes", run_folder(folder, notes["queries"], tr_library_test::lexical()));
  else
    std::printf("%s is not installed: the fixture alone\n", folder.c_str());
  std::printf("| documents              | text R@10 / MRR | meaning R@10 / MRR | fused R@10 / MRR |\n");
  for (const auto& [name, r] : rows) print(name.c_str(), r);
  for (const auto& [name, r] : rows) {
    // A higher bar than in the test above: with text at 0.9 and meaning at 0.6, fused must reach
    // 0.9.
    EXPECT_GE(r.fused.recall_at_10, r.text.recall_at_10) << name;
    EXPECT_GE(r.fused.mrr, r.text.mrr) << name;
  }
}

}  // namespace
