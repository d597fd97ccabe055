/*
 * Checks what a search returns and in which order, on small libraries built for each test. Files
 * are written to a temporary folder, build::add indexes them as a collection, and search then
 * ranks by words, by vectors or by both fused, with path matches added. Document and query need
 * the same embedder, because vectors are compared only under the embedder's id; the helpers
 * therefore use the lexical one throughout. The test of exact cosine ranking goes round the build
 * and puts vectors straight into the store.
 */
#include "search.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <span>

#include "build.hpp"
#include "fixture.hpp"
#include "test_model.hpp"
#include "tr_core/base/json.hpp"

namespace {

namespace fs = std::filesystem;
using tr_library::search::Hit;
using tr_library::search::Options;
using tr_library::search::Sides;
using tr_library_test::lexical;
using tr_library_test::LibraryDir;
using tr_library_test::put;

// GoogleTest makes a new object for each test, so each starts with an empty library.
struct SearchTest : ::testing::Test {
  LibraryDir d;
  // No id is passed, so the collection takes the folder's name; the expected "c/..." strings rest
  // on that.
  void folder(const std::string& id, const std::map<std::string, std::string>& files) {
    for (const auto& [p, text] : files) put(d / id / p, text);
    tr_library::build::add(d.lib, (d / id).string(), {.embedder = &lexical()});
  }
  // Replaces whatever embedder the options carry, so a test that needs another one has to call
  // search itself.
  std::vector<Hit> find(std::string_view q, std::size_t limit = 10, const std::optional<std::string>& c = std::nullopt,
                        Options o = {}) {
    o.embedder = &lexical();
    return tr_library::search::search(d.lib, q, limit, c, o);
  }
  static std::vector<std::string> where(const std::vector<Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.collection + "/" + h.path + ":" + std::to_string(h.start_line));
    return out;
  }
};

TEST_F(SearchTest, BlankQueriesAndEmptyLibraries) {
  EXPECT_TRUE(find("anything").empty());
  folder("c", {{"a.md", "some text about rivers"}});
  EXPECT_TRUE(find(" \t\n").empty());
  EXPECT_TRUE(find("rivers", 0).empty());
  // The words match nothing, yet the meaning side still lists its nearest file: there is no lowest
  // score a hit must reach.
  auto unrelated = find("zzzz qqqq");
  ASSERT_EQ(unrelated.size(), 1u);
  EXPECT_EQ(unrelated[0].path, "a.md");
}

TEST_F(SearchTest, FusedScoresAndPathHits) {
  folder("c",
         {{"guide/deploy.md", "how to deploy the service to production"}, {"other.md", "a note on cooking pasta"}});
  auto hits = find("deploy service");
  ASSERT_GE(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "guide/deploy.md");
  EXPECT_EQ(hits[0].start_line, 1u);
  // Each side adds 1/(60 + rank), and the file is first on both: 1/61 + 1/61. The path match adds
  // nothing on top.
  EXPECT_FLOAT_EQ(hits[0].score, 2.0f / 61.0f);
  EXPECT_EQ(hits[0].snippet, "how to deploy the service to production");
  // The path matches too, but the file is listed once, with its lines.
  EXPECT_EQ(std::count_if(hits.begin(), hits.end(), [](const Hit& h) { return h.path == "guide/deploy.md"; }), 1);

  // Two letters are too few for a match, though "guide" contains them; "uid" has three and finds
  // the path.
  auto two_letters = find("gu", 10, std::nullopt, {.sides = Sides::text});
  EXPECT_TRUE(two_letters.empty());
  auto path_only = find("uid", 10, std::nullopt, {.sides = Sides::text});
  ASSERT_EQ(path_only.size(), 1u);
  EXPECT_EQ(path_only[0].start_line, 0u);
  EXPECT_EQ(path_only[0].snippet, "");
  // These are the bits of the float nearest 1/61, first place on one list alone. Comparing bits
  // pins the score exactly, where EXPECT_FLOAT_EQ would allow it to be a few steps off.
  std::uint32_t bits;
  std::memcpy(&bits, &path_only[0].score, 4);
  EXPECT_EQ(bits, 0x3C864B8Au);
}

// In an SQL LIKE pattern % and _ are wildcards: unescaped, "0%." would find 1000.md too, and "a_b"
// would find axb.md.
TEST_F(SearchTest, LiteralPathPieces) {
  folder("c", {{"100%.md", "x"}, {"1000.md", "y"}, {"a_b.md", "z"}, {"axb.md", "w"}});
  EXPECT_EQ(where(find("0%.", 10, std::nullopt, {.sides = Sides::text})), std::vector<std::string>{"c/100%.md:0"});
  EXPECT_EQ(where(find("a_b", 10, std::nullopt, {.sides = Sides::text})), std::vector<std::string>{"c/a_b.md:0"});
}

// The three files have identical text and so one hash, but each place is a hit of its own, listed
// by collection and then path.
TEST_F(SearchTest, OneHitPerCollectionAndPath) {
  folder("one", {{"a.md", "shared words about glaciers"}, {"b.md", "shared words about glaciers"}});
  folder("two", {{"c.md", "shared words about glaciers"}});
  EXPECT_EQ(where(find("glaciers")), (std::vector<std::string>{"one/a.md:1", "one/b.md:1", "two/c.md:1"}));
  EXPECT_EQ(where(find("glaciers", 10, std::string("two"))), std::vector<std::string>{"two/c.md:1"});
  // The limit counts files, not distinct contents: one content in three places is cut to two hits.
  EXPECT_EQ(where(find("glaciers", 2)).size(), 2u);
}

// The 80 big files repeat the word and would outrank the small one. If candidates were cut before
// the collection filter, they could crowd out its single match.
TEST_F(SearchTest, SmallCollectionKeepsItsWordMatches) {
  std::map<std::string, std::string> big;
  for (int i = 0; i < 80; ++i)
    big["f" + std::to_string(i) + ".md"] = "kubernetes kubernetes cluster notes " + std::to_string(i);
  folder("big", big);
  folder("small", {{"k.md", "a single mention of kubernetes among many other words here"}});
  auto hits = find("kubernetes", 10, std::string("small"), {.sides = Sides::text, .path_hits = false});
  EXPECT_EQ(where(hits), std::vector<std::string>{"small/k.md:1"});
}

TEST_F(SearchTest, SnippetsOfSixHundredCharacters) {
  // 300 two-byte letters and 300 one-byte ones make 600 characters in 900 bytes, so a limit
  // counted in bytes would cut the first file as well.
  std::string exact;
  for (int i = 0; i < 300; ++i) exact += "é";  // two bytes each
  exact += std::string(300, 'e');
  folder("c", {{"600.md", exact}, {"601.md", exact + "x"}});
  std::map<std::string, std::string> snippets;
  // Keyed by path, so the rank of the two files doesn't matter; a file not found would leave an
  // empty snippet and fail.
  for (const auto& h : find("eee", 10, std::nullopt, {.path_hits = false})) snippets[h.path] = h.snippet;
  EXPECT_EQ(snippets["600.md"], exact);
  EXPECT_EQ(snippets["601.md"], exact + "\u2026");
}

// Vectors from different embedders have no common meaning, so a cosine between them would be
// noise. The same query "zzzz" finds nothing with the lexical embedder and one file with the model
// that indexed it.
TEST_F(SearchTest, VectorsOfAnotherEmbedderAreNotCompared) {
  tr_test::TempDir models;
  tr_test::write_test_model(models.path(), 1, false);
  tr_test::EnvGuard env("TR_MODELS_DIR", models.path().string());
  auto model = tr_core::embed::Embedder::load();
  ASSERT_NE(model.id(), lexical().id());
  put(d / "m" / "a.md", "alpha beta gamma");
  tr_library::build::add(d.lib, (d / "m").string(), {.embedder = &model});
  // The model's vectors are not compared with a lexical query: only words and paths find them.
  EXPECT_TRUE(find("zzzz", 10, std::nullopt, {.sides = Sides::meaning}).empty());
  EXPECT_EQ(find("alpha").size(), 1u);
  auto by_model =
      tr_library::search::search(d.lib, "zzzz", 10, std::nullopt, {.embedder = &model, .sides = Sides::meaning});
  EXPECT_EQ(by_model.size(), 1u);
}

// The search before each change matters: vectors held in memory from it would give a stale answer
// to the next one, missing d or still listing c.
TEST_F(SearchTest, KeptVectorsFollowChanges) {
  folder("c", {{"a.md", "first file about owls"}});
  EXPECT_EQ(find("owls", 10, std::nullopt, {.sides = Sides::meaning}).size(), 1u);
  folder("d", {{"b.md", "second file about owls"}});
  EXPECT_EQ(find("owls", 10, std::nullopt, {.sides = Sides::meaning}).size(), 2u);
  tr_library::build::remove(d.lib, "c");
  EXPECT_EQ(where(find("owls", 10, std::nullopt, {.sides = Sides::meaning})), std::vector<std::string>{"d/b.md:1"});
}

// Recomputes the ranking the plain way, with one cosine per stored vector and a full sort, and
// expects the search to give the same files in the same order.
TEST_F(SearchTest, MeaningSideIsTheExactCosineRanking) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;  // of the stored vectors, one content each
    std::optional<std::string> collection;
  };
  // The counts and lengths are meant to vary how the vectors fall into groups; the last case mixes
  // in three of length 300, which must rank as tr_core's cosines rank them.
  const std::vector<Case> cases = {
      {"blocks and a part", std::vector<std::size_t>(75, tr_core::embed::kDimension), std::nullopt},
      {"whole blocks", std::vector<std::size_t>(16, tr_core::embed::kDimension), std::nullopt},
      {"within a collection", std::vector<std::size_t>(75, tr_core::embed::kDimension), "odd"},
      {"vectors of two lengths", {384, 300, 384, 384, 300, 384, 384, 384, 384, 300, 384}, std::nullopt},
  };
  const std::string query = "rivers and glaciers of the north";
  auto qv = lexical().embed({query}).at(0);
  for (const auto& c : cases) {
    LibraryDir lib;
    auto& st = lib.lib.store;
    std::mt19937 rng(7);  // NOLINT(bugprone-random-generator-seed): the same vectors every run
    std::normal_distribution<float> normal;
    std::vector<tr_library::FileEntry> all_files, odd_files;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      std::vector<float> v(c.lengths[i]);
      for (auto& x : v) x = normal(rng);
      std::string sha = tr_library::sha256_hex("content " + std::to_string(i));
      // The random vectors are filed under the lexical embedder's id, or a lexical query would
      // pass them over.
      st.put_chunks(sha, {{{0, 1, 1, "t" + std::to_string(i)}, v}}, lexical().id());
      tr_library::FileEntry f{"f" + std::to_string(i) + ".md", sha, 1, true};
      all_files.push_back(f);
      // Odd contents belong to both collections: of 75, "all" lists 75 and "odd" 37, sharing the
      // stored chunks.
      if (i % 2 == 1) odd_files.push_back(f);
    }
    st.put_collection({.collection = "all", .title = "T", .author = "a", .files = all_files}, std::nullopt, true,
                      std::nullopt);
    st.put_collection({.collection = "odd", .title = "T", .author = "a", .files = odd_files}, std::nullopt, true,
                      std::nullopt);

    // tr_core's cosines over the stored vectors, the better first and the earlier among equals.
    auto stored = st.all_embeddings(c.collection, lexical().id());
    std::vector<std::span<const float>> spans;
    for (const auto& v : stored) spans.emplace_back(v.embedding);
    auto sims = tr_core::embed::cosines(qv, spans);
    std::vector<std::size_t> idx(stored.size());
    std::iota(idx.begin(), idx.end(), 0);
    // strong_order is a total order even with NaN, where a plain > would break the sort's rules.
    // The stable sort keeps equal cosines in stored order.
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::size_t a, std::size_t b) { return std::strong_order(sims[a], sims[b]) > 0; });
    idx.resize(std::min<std::size_t>(idx.size(), tr_library::search::kCandidates));
    std::vector<std::string> expected;
    // Each content has the same file name in both collections, so the first location will do.
    for (auto i : idx) expected.push_back(st.locations(stored[i].sha256, c.collection).at(0).path);

    std::vector<std::string> got;
    // At most 75 + 37 hits can come back, so the limit of 1000 cuts nothing. Without a collection
    // filter, odd contents appear twice, and the copies in "odd" are dropped.
    for (const auto& h : tr_library::search::search(
             lib.lib, query, 1000, c.collection, {.embedder = &lexical(), .sides = Sides::meaning, .path_hits = false}))
      if (h.collection == c.collection.value_or("all")) got.push_back(h.path);
    EXPECT_EQ(got, expected) << c.name;
  }
}

// A query that is a file's title (its first line, Markdown marks aside) or its name, with or
// without the extension, finds that file first, whatever the other files' words.
TEST_F(SearchTest, AnExactTitleOrFileNameRanksFirst) {
  std::map<std::string, std::string> files = {
      {"notes/2.39.0.txt", "Git v2.39 Release Notes\n=======================\n\n * grep learned to stop early.\n"},
      {"notes/2.39.1.txt", "Git v2.39.1 Release Notes\n=========================\n\nFixes since v2.39\n"},
      {"guide.md", "# Deploying the Service\n\nBuild the image, then roll it out.\n"},
      {"docs/password-rules.md", "Passwords need twelve characters.\n"},
      {"docs/old-password-rules.md", "password rules, the password rules of last year: password rules\n"},
  };
  // Thirty files full of the titles' words, which would win on word counts alone.
  for (int i = 0; i < 30; ++i)
    files["talk/" + std::to_string(i) + ".md"] =
        "git release notes v2 39 git release notes, deploying the service, deploying the service again\n";
  folder("c", files);
  // Letter case and doubled spaces don't matter. In "2.39.1" the last dot begins no extension: the
  // name matched is 2.39.1.txt without .txt.
  const std::pair<const char*, const char*> cases[] = {
      {"Git v2.39 Release Notes", "notes/2.39.0.txt"}, {"git  v2.39 release NOTES", "notes/2.39.0.txt"},
      {"Deploying the Service", "guide.md"},           {"password-rules", "docs/password-rules.md"},
      {"password-rules.md", "docs/password-rules.md"}, {"2.39.1", "notes/2.39.1.txt"},
  };
  for (const auto& [query, first] : cases) {
    for (const Sides sides : {Sides::both, Sides::text}) {
      auto hits = find(query, 5, std::nullopt, {.sides = sides});
      ASSERT_FALSE(hits.empty()) << query;
      EXPECT_EQ(hits[0].path, first) << query;
      // The lift must show in the score as well as the position, so that scores never rise down
      // the list.
      for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score) << query;
    }
  }
  // A title match is shown with its lines.
  EXPECT_EQ(where(find("Deploying the Service", 1)), std::vector<std::string>{"c/guide.md:1"});
}

// Keys are in alphabetical order. The score is a float widened to double, so 0.1f prints as
// 0.10000000149011612.
TEST_F(SearchTest, HitJsonKeyOrder) {
  Hit h{"c", "p", 1, 2, "s", 0.1f};
  EXPECT_EQ(tr_core::json::write(tr_library::search::to_json(h)),
            R"({"collection":"c","end_line":2,"path":"p","score":0.10000000149011612,"snippet":"s","start_line":1})");
}

}  // namespace
