// The full-text ranking beside a match: an OR merged from the rows of its phrases alone is the pass of
// the OR itself, and the scores are the numbers of FTS5's own bm25().
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tr_core/base/bm25.hpp"
#include "tr_core/base/db.hpp"

namespace {

namespace bm25 = tr_core::bm25;
namespace db = tr_core::db;

// The match is the first parameter. The function it calls exists only after register_text_pass has
// run on the same connection.
constexpr db::Sql kPass{"SELECT tr_text_pass(t, ?2) FROM t WHERE t MATCH ?1"};

// Every row's length, from the table's sizes.
struct Lengths final : bm25::Rows {
  // From rowid to number of tokens; empty until read_lengths fills it.
  std::map<std::int64_t, std::int64_t> of;
  bool keep(std::int64_t) const override { return true; }
  std::int64_t tokens(std::int64_t id) const override {
    auto it = of.find(id);
    // A row without a known length answers -1, which cannot be confused with an empty row.
    return it == of.end() ? -1 : it->second;
  }
};

class Bm25 : public ::testing::Test {
 protected:
  db::Database d{":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
  Lengths lengths;

  void SetUp() override {
    // Each test gets its own database in memory, so the table is always new.
    d.exec("CREATE VIRTUAL TABLE t USING fts5(body)");
    bm25::register_text_pass(d, "test");
  }

  void add(std::int64_t id, const std::string& body) {
    auto st = db::prepare(d, "INSERT INTO t (rowid, body) VALUES (?1, ?2)");
    st.bind(1, id);
    st.bind(2, body);
    st.exec();
  }

  // Call it after the last add: rows inserted later would have no length. FTS5 keeps the sizes in
  // its shadow table t_docsize as encoded blobs, which docsize_tokens turns into a number.
  void read_lengths() {
    auto st = db::prepare(d, "SELECT id, sz FROM t_docsize");
    while (st.executeStep()) {
      auto sz = st.getColumn(1);
      lengths.of[st.getColumn(0).getInt64()] = bm25::docsize_tokens(static_cast<const unsigned char*>(sz.getBlob()),
                                                                    static_cast<std::size_t>(sz.getBytes()));
    }
  }

  bm25::TextPass pass_of(const std::string& match) {
    bm25::TextPass pass;
    // The returned pass still points at the fixture's lengths, so it must not outlive the test.
    pass.table = &lengths;
    bm25::run(d, kPass, match, pass);
    return pass;
  }

  // The OR of the phrases, merged from a pass over each alone; false when the merge declined.
  bool merged(const std::vector<std::string>& phrases, bm25::TextPass& out) {
    std::vector<bm25::PhraseRows> rows;
    std::int64_t total_rows = 0;
    std::int64_t total_tokens = 0;
    for (const auto& p : phrases) {
      const bm25::TextPass alone = pass_of(p);
      bm25::PhraseRows r;
      r.ids = alone.ids;
      // A match of one phrase has a single count per row, at phrase index 0.
      for (std::size_t i = 0; i < alone.ids.size(); ++i) r.counts.push_back(alone.count(i, 0));
      // The totals describe the table and not the phrase, so any started pass can supply them. One
      // that never started must not overwrite them.
      if (alone.started) {
        total_rows = alone.rows;
        total_tokens = alone.tokens;
      }
      rows.push_back(std::move(r));
    }
    // Pointers are taken only now that rows has stopped growing; a push_back could move the
    // elements and leave earlier pointers dangling.
    std::vector<const bm25::PhraseRows*> each;
    for (const auto& r : rows) each.push_back(&r);
    out.table = &lengths;
    return bm25::merge_phrases(out, each, total_rows, total_tokens);
  }

  std::vector<std::pair<std::int64_t, double>> fts5_scores(const std::string& match) {
    // Ordered by rowid, so that the pairs line up with the ascending ids of a pass.
    auto st = db::prepare(d, "SELECT rowid, bm25(t) FROM t WHERE t MATCH ?1 ORDER BY rowid");
    st.bind(1, match);
    std::vector<std::pair<std::int64_t, double>> out;
    while (st.executeStep()) out.emplace_back(st.getColumn(0).getInt64(), st.getColumn(1).getDouble());
    return out;
  }
};

std::vector<std::pair<std::int64_t, double>> scored(const bm25::TextPass& pass) {
  const std::vector<double> scores = bm25::bm25_scores(pass);
  std::vector<std::pair<std::int64_t, double>> out;
  // Scores run parallel to ids: the score at place i belongs to the row at place i.
  for (std::size_t i = 0; i < pass.ids.size(); ++i) out.emplace_back(pass.ids[i], scores[i]);
  return out;
}

void expect_same(const bm25::TextPass& merge, const bm25::TextPass& own, const std::string& match) {
  EXPECT_EQ(merge.ids, own.ids) << match;
  EXPECT_EQ(merge.lengths, own.lengths) << match;
  // When nothing matched, only the ids and lengths are compared, as the figures per phrase play no
  // part in an empty result.
  if (own.ids.empty()) return;
  EXPECT_EQ(merge.rows_with, own.rows_with) << match;
  // The sizes must agree before the loops index both sides. A failed ASSERT leaves only this
  // helper, and the calling test goes on.
  ASSERT_EQ(merge.found.size(), own.found.size()) << match;
  for (std::size_t i = 0; i < own.found.size(); ++i) {
    ASSERT_EQ(merge.found[i].size(), own.found[i].size()) << match << ", phrase " << i;
    for (std::size_t k = 0; k < own.found[i].size(); ++k) {
      EXPECT_EQ(merge.found[i][k].row, own.found[i][k].row) << match << ", phrase " << i << " at " << k;
      EXPECT_EQ(merge.found[i][k].count, own.found[i][k].count) << match << ", phrase " << i << " at " << k;
    }
  }
}

class Bm25Rows : public Bm25 {
 protected:
  // Rows of many lengths and gaps between their rowids; "the" in most of them.
  void SetUp() override {
    // Creates the table, so it has to run before the first add.
    Bm25::SetUp();
    const char* const words[] = {"alpha", "beta", "gamma", "delta", "the", "cache"};
    for (int i = 1; i <= 300; ++i) {
      std::string body;
      // Lengths run from 1 to 23 words: i = 1 gives 1 + 7 = 8 and i = 23 gives 1. The words follow
      // from arithmetic, so every run has the same text; row 1 begins "alpha gamma alpha".
      for (int k = 0; k < 1 + (i * 7) % 23; ++k) body += std::string(k ? " " : "") + words[(i * k + k * k + i / 5) % 6];
      // Every third row moves up, 3 to 1051 and 300 to 6100, beyond the other rowids, so the ids
      // have gaps and never collide.
      add(i % 3 == 0 ? 1000 + i * 17 : i, body);
    }
    read_lengths();
  }
};

TEST_F(Bm25Rows, AnOrMergedFromItsPhrasesIsThePassOfTheOr) {
  // Besides plain ORs: a single phrase, a word in no row beside words that are found, the same
  // phrase twice, and a match with no rows at all.
  const std::vector<std::vector<std::string>> queries = {
      {"alpha", "beta", "gamma"}, {"the"}, {"delta", "nothing", "cache"}, {"cache", "cache"}, {"nothing"}};
  for (const auto& q : queries) {
    std::string match;
    for (const auto& p : q) match += (match.empty() ? "" : " OR ") + p;
    bm25::TextPass merge;
    ASSERT_TRUE(merged(q, merge)) << match;
    const bm25::TextPass own = pass_of(match);
    expect_same(merge, own, match);
    if (own.ids.empty()) continue;
    // The doubles are compared exactly, without a tolerance, so a change to the order of the
    // arithmetic in bm25_scores can fail here.
    EXPECT_EQ(scored(merge), fts5_scores(match)) << match;
    EXPECT_EQ(scored(own), fts5_scores(match)) << match;
  }
}

// Rowids far apart are left to the OR itself, which still scores as FTS5 does.
TEST_F(Bm25, RowsFarApartAreNotMergedByPlace) {
  add(1, "alpha beta");
  add(2, "beta beta gamma");
  add(40'000'000, "alpha");
  read_lengths();
  bm25::TextPass merge;
  // The merge reports that it declined instead of returning a partial result; the caller then has
  // to run the OR itself, as the next line does.
  EXPECT_FALSE(merged({"alpha", "beta"}, merge));
  const bm25::TextPass own = pass_of("alpha OR beta");
  EXPECT_EQ(own.ids, (std::vector<std::int64_t>{1, 2, 40'000'000}));
  // Arguments are the place of the row and the place of the phrase: row 2 holds "beta" twice,
  // while the last row, matched through "alpha" alone, counts 0 for it.
  EXPECT_EQ(own.count(1, 1), 2.0);
  EXPECT_EQ(own.count(2, 1), 0.0);
  EXPECT_EQ(scored(own), fts5_scores("alpha OR beta"));
}

}  // namespace
