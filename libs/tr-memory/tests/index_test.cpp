// The learning index: every learning's vector and full-text row, brought up to
// date by whoever reads them first.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "broken_model.hpp"
#include "test_model.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/search.hpp"
#include "tr_test.hpp"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Space;
using tr_memory::ledger::Ledger;
using tr_memory::search::index_pending;

Episode learning(std::string text, std::string created_at) {
  Episode e = Episode::make("dev", Space::private_, Kind::worked, std::string("app"), text);
  e.created_at = std::move(created_at);
  return e;
}

std::int64_t count(const Ledger& l, const std::string& sql) {
  SQLite::Statement st(l.db(), sql);
  st.executeStep();
  return st.getColumn(0).getInt64();
}

// uuid -> (embedder, vector) of every stored vector.
std::map<std::string, std::pair<std::string, std::vector<float>>> stored_vectors(const Ledger& l) {
  std::map<std::string, std::pair<std::string, std::vector<float>>> out;
  SQLite::Statement st(l.db(), "SELECT uuid, embedder, vec FROM vectors");
  while (st.executeStep()) {
    auto col = st.getColumn(2);
    auto* data = static_cast<const std::uint8_t*>(col.getBlob());
    out[st.getColumn(0).getString()] = {st.getColumn(1).getString(),
                                        tr_core::db::blob_floats({data, static_cast<std::size_t>(col.getBytes())})};
  }
  return out;
}

// uuid -> texts of its full-text rows.
std::map<std::string, std::vector<std::string>> text_rows(const Ledger& l) {
  std::map<std::string, std::vector<std::string>> out;
  SQLite::Statement st(l.db(), "SELECT uuid, text FROM episodes_fts ORDER BY rowid");
  while (st.executeStep()) out[st.getColumn(0).getString()].push_back(st.getColumn(1).getString());
  return out;
}

struct LearningIndex : testing::Test {
  void SetUp() override { tr_test::use_test_model(); }
  const std::string& current() const { return tr_core::embed::embedder().id(); }
  std::vector<float> embedding(const Episode& e) const { return tr_core::embed::embedder().embed({e.full_text()})[0]; }

  tr_test::TempDir dir;
  Ledger ledger = Ledger::open(dir / "ledger.db");
};

TEST_F(LearningIndex, FillsEveryLearningOnceOnFirstRead) {
  // 70 learnings: more than two batches of the embedder, recorded out of time order.
  std::vector<Episode> all;
  for (int i = 0; i < 70; ++i) {
    Episode e = learning(fmt::format("Learning number {} about the build", i),
                         fmt::format("2025-03-{:02}T10:{:02}:00Z", 1 + (i * 7) % 28, i % 60));
    if (i % 5 == 0) e = std::move(e).with_reason(tr_memory::Reason::make("the cache was cold", "warm it first"));
    tr_memory::learnlog::insert(ledger, e, false);
    all.push_back(e);
  }
  EXPECT_EQ(count(ledger, "SELECT COUNT(*) FROM vectors"), 0);
  EXPECT_EQ(count(ledger, "SELECT COUNT(*) FROM episodes_fts"), 0);

  EXPECT_EQ(index_pending(ledger), 70u);
  auto vectors = stored_vectors(ledger);
  auto rows = text_rows(ledger);
  ASSERT_EQ(vectors.size(), 70u);
  for (const auto& e : all) {
    EXPECT_EQ(vectors[e.uuid].first, current()) << e.text;
    EXPECT_EQ(vectors[e.uuid].second, embedding(e)) << e.text;
    EXPECT_THAT(rows[e.uuid], ElementsAre(e.full_text())) << e.text;
  }
  // Nothing new: nothing to do.
  EXPECT_EQ(index_pending(ledger), 0u);
  EXPECT_EQ(count(ledger, "SELECT COUNT(*) FROM episodes_fts"), 70);

  // A word of a why part alone finds its learning.
  auto cold = ledger.text_matches("cold", " OR ", 100);
  EXPECT_EQ(cold.size(), 14u);
}

TEST_F(LearningIndex, OneLearningRecordedLaterIsTheOnlyOnePending) {
  Episode a = learning("Run the migrations before the tests", "2025-01-01T00:00:00Z");
  tr_memory::learnlog::insert(ledger, a, false);
  EXPECT_EQ(index_pending(ledger), 1u);
  Episode b = learning("The staging server needs the VPN", "2025-01-02T00:00:00Z");
  tr_memory::learnlog::insert(ledger, b, false);
  EXPECT_EQ(index_pending(ledger), 1u);
  EXPECT_THAT(ledger.text_matches("staging", " OR ", 10), ElementsAre(b.uuid));
  EXPECT_EQ(index_pending(ledger), 0u);
}

TEST_F(LearningIndex, VectorsOfAnotherEmbedderAreMadeAgain) {
  Episode e = learning("Pin the compiler version in the toolchain file", "2025-01-01T00:00:00Z");
  tr_memory::learnlog::insert(ledger, e, false);
  // Indexed earlier by another embedder, with a full-text row of its own.
  ledger.index(e, std::vector<float>(384, 0.05f), "other-embedder");
  ASSERT_THAT(ledger.vectors(current()), IsEmpty());

  EXPECT_EQ(index_pending(ledger), 1u);
  auto vectors = stored_vectors(ledger);
  ASSERT_EQ(vectors.size(), 1u);
  EXPECT_EQ(vectors[e.uuid], std::make_pair(current(), embedding(e)));
  EXPECT_THAT(ledger.vectors("other-embedder"), IsEmpty());
  EXPECT_THAT(text_rows(ledger)[e.uuid], ElementsAre(e.full_text()));
  EXPECT_EQ(index_pending(ledger), 0u);
}

TEST_F(LearningIndex, AChangedTextIsIndexedAgain) {
  Episode e = learning("Use the ninja generator for local builds", "2025-01-01T00:00:00Z");
  tr_memory::learnlog::insert(ledger, e, false);
  index_pending(ledger);

  // A change outside the full text keeps the index as it is.
  Episode signed_copy = e;
  signed_copy.sig = "signature";
  ledger.update(signed_copy);
  EXPECT_EQ(index_pending(ledger), 0u);

  Episode changed = e;
  changed.text = "Use the make generator for release builds";
  ledger.update(changed);
  EXPECT_EQ(index_pending(ledger), 1u);
  EXPECT_THAT(ledger.text_matches("ninja", " OR ", 10), IsEmpty());
  EXPECT_THAT(ledger.text_matches("release", " OR ", 10), ElementsAre(e.uuid));
  EXPECT_EQ(stored_vectors(ledger)[e.uuid].second, embedding(changed));
  EXPECT_THAT(text_rows(ledger)[e.uuid], ElementsAre(changed.full_text()));
}

TEST_F(LearningIndex, ARemovedLearningIsNotIndexedAgain) {
  Episode a = learning("Clear the module cache after switching branches", "2025-01-01T00:00:00Z");
  Episode b = learning("The linter needs the generated headers", "2025-01-02T00:00:00Z");
  tr_memory::learnlog::insert(ledger, a, false);
  tr_memory::learnlog::insert(ledger, b, false);
  index_pending(ledger);
  ledger.db().exec("DELETE FROM episodes WHERE uuid = '" + a.uuid + "'");
  EXPECT_EQ(index_pending(ledger), 0u);
  ledger.db().exec("DELETE FROM vectors WHERE uuid = '" + a.uuid + "'");
  EXPECT_EQ(index_pending(ledger), 0u);
  EXPECT_EQ(count(ledger, "SELECT COUNT(*) FROM vectors"), 1);
}

TEST_F(LearningIndex, AnUnreadableLearningFailsTheCallAndIndexesNothing) {
  Episode a = learning("Regenerate the lock file after a dependency bump", "2025-01-01T00:00:00Z");
  tr_memory::learnlog::insert(ledger, a, false);
  ledger.db().exec(
      "INSERT INTO episodes (uuid, space, author, created_at, json, origin) VALUES ('bad', 'private', 'dev', "
      "'2025-01-02T00:00:00Z', '{not json', 'local')");
  EXPECT_THROW(index_pending(ledger), tr_core::Error);
  EXPECT_EQ(count(ledger, "SELECT COUNT(*) FROM vectors"), 0);
}

// The checks of the test below, run in its own process: 0 when all held. Its folders are removed before it returns.
int indexing_with_a_broken_model() {
  tr_test::BrokenModelLedger broken;
  Ledger& ledger = broken.ledger;
  int status = 0;
  if (index_pending(ledger) != 0) status = 2;
  // With a learning the embedder is needed, and its failure is the call's.
  tr_memory::learnlog::insert(ledger, learning("Something to index", "2025-01-01T00:00:00Z"), false);
  try {
    index_pending(ledger);
    status = 3;
  } catch (const tr_core::Error& e) {
    if (e.chain().rfind("loading embedding model: ", 0) != 0) status = 4;
  }
  if (count(ledger, "SELECT COUNT(*) FROM vectors") != 0) status = 5;
  std::fprintf(stderr, "status %d\n", status);
  return status;
}

// In a process of its own, so that the embedder is not loaded before.
TEST(LearningIndexSlot, NoLearningsLoadNoEmbedder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(indexing_with_a_broken_model()), testing::ExitedWithCode(0), "status 0");
}

}  // namespace

namespace {

TEST_F(LearningIndex, TwoConnectionsIndexingAtOnceLeaveOneRowPerLearning) {
  for (int i = 0; i < 96; ++i)
    tr_memory::learnlog::insert(
        ledger,
        learning(fmt::format("Concurrent learning {}", i), fmt::format("2025-01-01T00:{:02}:{:02}Z", i / 60, i % 60)),
        false);
  // Both read the same pending learnings before either has written.
  std::latch start(2);
  auto work = [&] {
    Ledger own = Ledger::open(dir / "ledger.db");
    start.arrive_and_wait();
    index_pending(own);
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(count(ledger, "SELECT COUNT(*) FROM vectors"), 96);
  EXPECT_EQ(count(ledger, "SELECT COUNT(*) FROM episodes_fts"), 96);
  EXPECT_EQ(count(ledger, "SELECT COUNT(DISTINCT uuid) FROM episodes_fts"), 96);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Every row of every table but FTS5's own and the full-text rows' index, with its rowid.
std::map<std::string, std::vector<std::vector<std::string>>> contents(const SQLite::Database& db) {
  std::vector<std::string> tables;
  SQLite::Statement names(db,
                          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND "
                          "name NOT LIKE 'episodes_fts_%' ORDER BY name");
  while (names.executeStep()) tables.push_back(names.getColumn(0).getString());
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  for (const auto& t : tables) {
    SQLite::Statement st(db, fmt::format("SELECT rowid, * FROM \"{}\" ORDER BY rowid", t));
    auto& rows = out[t];
    while (st.executeStep()) {
      std::vector<std::string> row;
      for (int i = 0; i < st.getColumnCount(); ++i) row.push_back(st.getColumn(i).getString());
      rows.push_back(std::move(row));
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> pairs(const Ledger& l, const std::string& sql) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  SQLite::Statement st(l.db(), sql);
  while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getInt64());
  return out;
}

// The full-text rows by rowid, and what "episodes_fts_rows" says they are.
void expect_rows_known(const Ledger& l) {
  EXPECT_EQ(pairs(l, "SELECT uuid, row FROM episodes_fts_rows ORDER BY row"),
            pairs(l, "SELECT uuid, rowid FROM episodes_fts ORDER BY rowid"));
}

struct OlderLedger : testing::Test {
  void SetUp() override {
    tr_test::use_test_model();
    // Written by the version before "episodes_fts_rows": three learnings recorded by `tr memory record`.
    fs::copy_file(TR_OLD_LEDGER_FIXTURE, path);
  }
  // Gives the learning a new text and indexes the ledger again.
  void retell(Ledger& l, const std::string& uuid, const std::string& text) {
    auto e = l.get(uuid);
    ASSERT_TRUE(e);
    e->text = text;
    l.update(*e);
    index_pending(l);
  }
  // Each learning has exactly one full-text row, of its full text.
  void expect_one_row_each(const Ledger& l) {
    std::map<std::string, std::vector<std::string>> want;
    for (const auto& e : l.all()) want[e.uuid] = {e.full_text()};
    EXPECT_EQ(text_rows(l), want);
    expect_rows_known(l);
  }

  tr_test::TempDir dir;
  fs::path path = dir / "ledger.db";
};

TEST_F(OlderLedger, OpeningKeepsEveryRowAndKnowsEachFullTextRow) {
  std::map<std::string, std::vector<std::vector<std::string>>> before;
  {
    SQLite::Database raw(path.string(), SQLite::OPEN_READONLY);
    before = contents(raw);
  }
  ASSERT_EQ(before["episodes"].size(), 3u);
  ASSERT_EQ(before["events"].size(), 3u);
  Ledger l = Ledger::open(path);
  // Opening adds the table of change counts and changes no row of the tables there.
  auto after = contents(l.db());
  EXPECT_EQ(after.erase("index_changes"), 1u);
  EXPECT_EQ(after, before);
  ASSERT_EQ(count(l, "SELECT COUNT(*) FROM episodes_fts_rows"), 3);
  expect_rows_known(l);
  // The fixture's vectors are another embedder's: every learning is indexed again, in place.
  EXPECT_EQ(index_pending(l), 3u);
  expect_one_row_each(l);
  const std::string uuid = l.text_matches("lockfile", " OR ", 10).at(0);
  retell(l, uuid, "We keep the generated schema out of version control");
  expect_one_row_each(l);
  EXPECT_THAT(l.text_matches("lockfile", " OR ", 10), IsEmpty());
  EXPECT_THAT(l.text_matches("generated", " OR ", 10), ElementsAre(uuid));
}

// What an earlier version, still running, writes after the upgrade.
TEST_F(OlderLedger, RowsThatAnEarlierVersionWritesAfterTheUpgradeAreFoundToo) {
  const struct {
    const char* name;
    bool reversed;  // the last two learnings, in the other order
    bool delete_first;
  } cases[] = {
      {"indexes a learning again", false, true},
      {"adds a second row for a learning", false, false},
      {"indexes the last two again in the other order", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_test::TempDir own;
    fs::copy_file(TR_OLD_LEDGER_FIXTURE, own / "ledger.db");
    Ledger l = Ledger::open(own / "ledger.db");
    index_pending(l);
    auto rows = pairs(l, "SELECT uuid, rowid FROM episodes_fts ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3u);
    std::vector<std::string> written{rows[2].first};
    if (c.reversed) written = {rows[2].first, rows[1].first};
    for (const auto& uuid : written) {
      if (!c.delete_first) continue;
      SQLite::Statement del(l.db(), "DELETE FROM episodes_fts WHERE uuid = ?1");
      del.bind(1, uuid);
      del.exec();
    }
    for (const auto& uuid : written) {
      SQLite::Statement add(l.db(), "INSERT INTO episodes_fts (uuid, text) VALUES (?1, ?2)");
      add.bind(1, uuid);
      add.bind(2, l.get(uuid)->full_text());
      add.exec();
    }
    for (const auto& uuid : written) retell(l, uuid, fmt::format("Told again: {}", uuid));
    expect_one_row_each(l);
  }
}

}  // namespace

namespace {

// What changes behind the back of the last indexing, and how many learnings are pending after it.
TEST_F(LearningIndex, ALearningThatLostItsVectorAfterTheLastIndexingIsPendingAgain) {
  const struct {
    const char* name;
    const char* sql;  // ?1: the first learning's uuid
    int more;         // learnings recorded afterwards
    std::uint64_t pending;
  } cases[] = {
      {"nothing", "SELECT ?1", 0, 0},
      {"a learning recorded later", "SELECT ?1", 1, 1},
      {"a vector deleted", "DELETE FROM vectors WHERE uuid = ?1", 0, 1},
      {"a vector replaced by another embedder's",
       "INSERT OR REPLACE INTO vectors (uuid, vec, embedder) VALUES (?1, "
       "x'00000000', 'other')",
       0, 1},
      {"the learnings replaced by others", "DELETE FROM episodes WHERE ?1 IS NOT NULL", 4, 4},
      {"the mark unreadable", "UPDATE meta SET v = 'x ' || ?1 WHERE k = 'index:upto'", 0, 0},
      {"the mark unreadable, a vector deleted",
       "DELETE FROM vectors WHERE uuid = ?1; UPDATE meta SET v = 'x' WHERE k = 'index:upto'", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_test::TempDir own;
    Ledger l = Ledger::open(own / "ledger.db");
    std::vector<Episode> kept;
    for (int i = 0; i < 3; ++i) {
      kept.push_back(learning(fmt::format("Kept learning {}", i), fmt::format("2025-02-0{}T00:00:00Z", i + 1)));
      tr_memory::learnlog::insert(l, kept.back(), false);
    }
    ASSERT_EQ(index_pending(l), 3u);
    ASSERT_EQ(index_pending(l), 0u);
    std::string sql = c.sql;
    for (std::size_t at = 0; (at = sql.find(';')) != std::string::npos;) {
      SQLite::Statement st(l.db(), sql.substr(0, at));
      st.bind(1, kept[0].uuid);
      st.exec();
      sql.erase(0, at + 1);
    }
    SQLite::Statement st(l.db(), sql);
    if (st.getBindParameterCount() > 0) st.bind(1, kept[0].uuid);
    st.executeStep();
    for (int i = 0; i < c.more; ++i)
      tr_memory::learnlog::insert(
          l, learning(fmt::format("Later learning {}", i), fmt::format("2025-03-0{}T00:00:00Z", i + 1)), false);
    EXPECT_EQ(index_pending(l), c.pending);
    EXPECT_EQ(index_pending(l), 0u);
    // Every learning has its vector and one full-text row.
    EXPECT_EQ(count(l,
                    "SELECT COUNT(*) FROM episodes WHERE uuid NOT IN (SELECT uuid FROM vectors WHERE embedder = "
                    "(SELECT embedder FROM vectors WHERE uuid = (SELECT uuid FROM episodes LIMIT 1)))"),
              0);
    for (const auto& e : l.all()) EXPECT_EQ(text_rows(l)[e.uuid].size(), 1u) << e.text;
  }
}

}  // namespace
