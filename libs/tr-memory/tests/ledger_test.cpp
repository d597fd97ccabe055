/*
 * Opens ledgers that are new, older, unusable or held by another connection, then checks what a
 * ledger does with episodes, search, vectors, named values, uploads and queues. Most tests store
 * an episode with learnlog::insert first and then hand its text and vector to index, which fills
 * the search tables. Expected values often come from SQL on the tables or from FTS5's own ranking,
 * so a method is not judged by itself alone. Some tests write through a second connection to the
 * same file, because whatever a ledger remembers between calls must not outlive a change made
 * elsewhere.
 */
#include "tr_memory/ledger.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger/projects.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Space;
using tr_memory::ledger::Ingest;
using tr_memory::ledger::Ledger;

using tr_test::error_of;

// The time is set after make, so a test decides the order of its episodes instead of the clock.
// Without a space or project given, the episode is private and belongs to no project.
Episode learning(const std::string& text, std::string created_at, Space space = Space::private_,
                 std::optional<std::string> project = std::nullopt) {
  Episode e = Episode::make("dev", space, Kind::worked, std::move(project), text);
  e.created_at = std::move(created_at);
  return e;
}

// Keeps the order of the list, so comparing the short texts also checks the sorting.
std::vector<std::string> texts(const std::vector<Episode>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.text);
  return out;
}

// Reads one value past the ledger's own methods, with separate words for no row and for null.
std::string scalar(const Ledger& l, const char* sql) {
  SQLite::Statement st(l.db(), sql);
  if (!st.executeStep()) return "(none)";
  return st.getColumn(0).isNull() ? "NULL" : st.getColumn(0).getString();
}

// Leaves out SQLite's internal objects, such as the automatic indexes behind text primary keys,
// which no schema statement names.
std::set<std::string> names_of(const Ledger& l, const char* type) {
  std::set<std::string> out;
  SQLite::Statement st(l.db(), "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  st.bind(1, type);
  while (st.executeStep()) out.insert(st.getColumn(0).getString());
  return out;
}

// The "memory" folder is not created beforehand; open has to make it. The ledger is declared last
// so that it closes before its folder goes.
struct LedgerOps : testing::Test {
  tr_test::TempDir dir;
  Ledger ledger = Ledger::open(dir / "memory" / "ledger.db");
};

TEST(LedgerOpen, CreatesTheWholeSchema) {
  tr_test::TempDir dir;
  // Neither parent folder exists yet, so this also covers creating several levels at once.
  Ledger l = Ledger::open(dir / "a" / "b" / "ledger.db");
  EXPECT_TRUE(fs::exists(dir / "a" / "b" / "ledger.db"));
  std::set<std::string> tables = names_of(l, "table");
  // Erasing does two jobs: it returns 0 for a missing table, and what remains afterwards must
  // belong to the full-text index. A new table in the schema fails the second check until it is
  // listed here.
  for (const char* t : {"episodes", "batches", "seen_objects", "sessions", "meta", "vectors", "episodes_fts",
                        "research", "research_uses", "events", "learning_vecs", "episode_meta", "episode_uses",
                        "projects", "vector_deletions", "index_changes"})
    EXPECT_TRUE(tables.erase(t)) << t;
  for (const auto& t : tables) EXPECT_TRUE(t.starts_with("episodes_fts_")) << t;  // FTS5's own tables
  EXPECT_THAT(names_of(l, "index"), UnorderedElementsAre("episodes_batch", "episodes_project", "events_learning",
                                                         "events_ref", "events_type_at", "episode_uses_uuid"));
  // In WAL mode readers go on while another connection writes, which the tests with two
  // connections depend on.
  EXPECT_EQ(scalar(l, "PRAGMA journal_mode"), "wal");
  std::vector<std::string> columns;
  SQLite::Statement st(l.db(), "SELECT name FROM pragma_table_info('episodes') ORDER BY cid");
  while (st.executeStep()) columns.push_back(st.getColumn(0).getString());
  // The order counts as well as the names. ingest_at stands last because SQLite appends added
  // columns, so new and upgraded ledgers end alike.
  EXPECT_THAT(columns, ElementsAre("uuid", "space", "author", "created_at", "project", "json", "origin", "session_id",
                                   "ingest", "batch", "ingest_at"));
}

TEST(LedgerOpen, ReopeningChangesNothing) {
  tr_test::TempDir dir;
  auto path = dir / "ledger.db";
  std::string schema;
  {
    Ledger l = Ledger::open(path);
    tr_memory::learnlog::insert(l, learning("kept", "2025-01-01T00:00:00Z"), false);
    // Joins the SQL of all schema objects into one string, so a single comparison after reopening
    // finds any table, column or index that open changed.
    schema = scalar(l, "SELECT group_concat(sql, ';') FROM sqlite_master");
  }
  Ledger again = Ledger::open(path);
  EXPECT_EQ(scalar(again, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  EXPECT_EQ(again.count(), 1);
}

TEST(LedgerOpen, UpgradesAnOlderLedgerKeepingItsRows) {
  tr_test::TempDir dir;
  auto path = dir / "ledger.db";
  Episode old = learning("from before", "2024-05-01T10:00:00Z", Space::team, "web");
  {
    // Opened with SQLite directly, because Ledger::open would already create the present schema.
    // The block closes this connection before the ledger opens the file.
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // This episodes table has no ingest_at column, and the event tables do not exist yet; open has
    // to add both around the stored rows.
    db.exec(
        "CREATE TABLE episodes (uuid TEXT PRIMARY KEY, space TEXT NOT NULL, author TEXT NOT NULL, created_at TEXT NOT "
        "NULL, project TEXT, json TEXT NOT NULL, origin TEXT NOT NULL, session_id TEXT, ingest TEXT NOT NULL DEFAULT "
        "'pending', batch TEXT);"
        "CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
        "INSERT INTO meta VALUES ('shares_refused', '4');");
    SQLite::Statement st(db,
                         "INSERT INTO episodes (uuid, space, author, created_at, project, json, origin, ingest) "
                         "VALUES (?1, 'team', 'dev', ?2, 'web', ?3, 'pulled', 'done')");
    st.bind(1, old.uuid);
    st.bind(2, old.created_at);
    st.bind(3, old.to_json());
    st.exec();
  }
  Ledger l = Ledger::open(path);
  EXPECT_EQ(scalar(l, "SELECT name FROM pragma_table_info('episodes') ORDER BY cid DESC LIMIT 1"), "ingest_at");
  // The old row keeps its "done" and gets null for the new column, so an unknown time of attempt
  // is not filled with an invented one. ifnull is needed because joining with null would make the
  // whole result null.
  EXPECT_EQ(scalar(l, "SELECT ingest || '|' || ifnull(ingest_at, 'NULL') FROM episodes"), "done|NULL");
  EXPECT_EQ(l.get(old.uuid), old);
  EXPECT_EQ(l.get_meta("shares_refused"), "4");
  EXPECT_TRUE(names_of(l, "table").contains("events"));
}

TEST(LedgerOpen, VectorsStoredBeforeTheMarksCountAsTheModels) {
  tr_test::TempDir dir;
  auto path = dir / "ledger.db";
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Neither table has an embedder column. The blobs are single little-endian floats: 0000803F is
    // 0x3F800000, which is 1.0, and 00000040 is 2.0.
    db.exec(
        "CREATE TABLE vectors (uuid TEXT PRIMARY KEY, vec BLOB NOT NULL);"
        "CREATE TABLE learning_vecs (learning TEXT PRIMARY KEY, vec BLOB NOT NULL);"
        "INSERT INTO vectors VALUES ('u1', x'0000803F');"
        "INSERT INTO learning_vecs VALUES ('L', x'00000040');");
  }
  Ledger l = Ledger::open(path);
  // Rows without a mark are taken as "minilm" vectors. Under the lexical id they must stay hidden,
  // since vectors of different embedders cannot be compared.
  EXPECT_EQ(l.vectors("minilm"), (std::vector<std::pair<std::string, std::vector<float>>>{{"u1", {1.0f}}}));
  EXPECT_TRUE(l.vectors("lexical-v1").empty());
  EXPECT_EQ(tr_memory::learnlog::vec_of(l, "L", "minilm"), (std::vector<float>{2.0f}));
  EXPECT_FALSE(tr_memory::learnlog::vec_of(l, "L", "lexical-v1"));
  // Opening again changes nothing.
  Ledger again = Ledger::open(path);
  EXPECT_EQ(again.vectors("minilm").size(), 1u);
}

TEST(LedgerOpen, Failures) {
  tr_test::TempDir dir;
  // A full page of x has no SQLite header, so the content is refused, not the path.
  tr_test::write_file(dir / "junk.db", std::string(4096, 'x'));
  std::string msg = error_of([&] { Ledger::open(dir / "junk.db"); });
  EXPECT_EQ(msg, "opening " + (dir / "junk.db").string() + ": file is not a database");
  // A folder where the ledger needs a file of its own fails for root too.
  fs::create_directories(dir / "ledger.db-shm");
  // SQLite needs the -shm file beside the database for WAL mode. With a folder in its place it
  // cannot write there, and the message reports a read-only database.
  EXPECT_EQ(error_of([&] { Ledger::open(dir / "ledger.db"); }),
            "opening " + (dir / "ledger.db").string() + ": attempt to write a readonly database");
  // Opening also takes a lock file next to the ledger. The message nests both paths, so a reader
  // sees that the lock failed and not the database.
  fs::create_directories(dir / "locked.db.lock");
  EXPECT_EQ(error_of([&] { Ledger::open(dir / "locked.db"); }), "opening " + (dir / "locked.db").string() +
                                                                    ": locking " + (dir / "locked.db.lock").string() +
                                                                    ": Is a directory");
  // A plain file stands where a parent folder is needed. Only the fact of an error is checked, not
  // its wording.
  tr_test::write_file(dir / "file", "x");
  EXPECT_NE(error_of([&] { Ledger::open(dir / "file" / "ledger.db"); }), "(no error)");
  // The ledger path is itself a folder. This failure starts with "open ledger" where the ones
  // above start with "opening", so code that compares messages must know both.
  fs::create_directories(dir / "adir.db");
  EXPECT_THAT(error_of([&] { Ledger::open(dir / "adir.db"); }),
              testing::StartsWith("open ledger " + (dir / "adir.db").string() + ": "));
}

TEST_F(LedgerOps, InsertStoresOnceWithItsLearnedEvent) {
  Episode e = learning("Use pnpm", "2025-01-01T00:00:00Z", Space::team, "web");
  EXPECT_TRUE(tr_memory::learnlog::insert(ledger, e, false, "session-1"));
  // Same uuid, other text: the uuid alone decides whether an episode is already stored.
  Episode changed = e;
  changed.text = "something else";
  // The refused insert changes nothing: the text, the "local" origin and the single event all
  // stay, although this call gave other text and said pulled.
  EXPECT_FALSE(tr_memory::learnlog::insert(ledger, changed, true));
  EXPECT_EQ(ledger.get(e.uuid), e);
  EXPECT_EQ(scalar(ledger, "SELECT count(*) FROM events"), "1");
  EXPECT_EQ(scalar(ledger, "SELECT origin || '|' || session_id || '|' || project || '|' || space FROM episodes"),
            "local|session-1|web|team");
  EXPECT_EQ(tr_memory::learnlog::learning_of_episode(ledger, e.uuid),
            scalar(ledger, "SELECT id FROM events WHERE type = 'learned'"));

  // Without a session argument and a project both columns hold null, not empty text. The origin
  // follows the flag: true means pulled.
  Episode pulled = learning("pulled one", "2025-01-02T00:00:00Z");
  EXPECT_TRUE(tr_memory::learnlog::insert(ledger, pulled, true));
  EXPECT_EQ(scalar(ledger,
                   "SELECT origin || '|' || ifnull(session_id, 'NULL') || '|' || ifnull(project, 'NULL') "
                   "FROM episodes WHERE created_at = '2025-01-02T00:00:00Z'"),
            "pulled|NULL|NULL");
}

TEST_F(LedgerOps, ReadsCountsAndRewrites) {
  // Stored as b, a, c, so the sorted lists below must come from created_at and not from insertion.
  tr_memory::learnlog::insert(ledger, learning("b", "2025-01-02T00:00:00Z", Space::team), false);
  tr_memory::learnlog::insert(ledger, learning("a", "2025-01-01T00:00:00Z"), false);
  tr_memory::learnlog::insert(ledger, learning("c", "2025-01-03T00:00:00Z", Space::team), true);
  EXPECT_THAT(texts(ledger.all()), ElementsAre("a", "b", "c"));
  EXPECT_THAT(texts(ledger.all(Space::team)), ElementsAre("b", "c"));
  EXPECT_EQ(ledger.count(), 3);
  EXPECT_EQ(ledger.count(Space::private_), 1);
  // "c" is a team episode too, but it was pulled; only team episodes recorded here count as local.
  EXPECT_THAT(texts(ledger.local_team()), ElementsAre("b"));
  EXPECT_FALSE(ledger.get("no-such-uuid"));

  Episode b = ledger.all(Space::team).front();
  b.team = "blue";
  b.sig = "signature";
  b.space = Space::private_;  // only the JSON changes, not the copied columns
  ledger.update(b);
  EXPECT_EQ(ledger.get(b.uuid), b);
  // Counting goes by the space column, which update left at team, while get reads the JSON, which
  // now says private. The two may differ after an update, so a selection by column does not
  // reflect a changed space.
  EXPECT_EQ(ledger.count(Space::team), 2);
  // Updating a uuid that is not stored neither fails nor adds a row.
  Episode stray = learning("never stored", "2025-01-04T00:00:00Z");
  EXPECT_NO_THROW(ledger.update(stray));
  EXPECT_EQ(ledger.count(), 3);
}

TEST_F(LedgerOps, SelectionsAndTheirFailures) {
  Episode e = learning("x", "2025-01-01T00:00:00Z");
  tr_memory::learnlog::insert(ledger, e, false, "s1");
  // The caller writes the condition and the order as SQL and passes the values separately for the
  // numbered parameters.
  EXPECT_THAT(texts(ledger.select_episodes_with("session_id = ?1 ORDER BY created_at", {"s1"})), ElementsAre("x"));
  // Too few values are refused, and below too many as well. A parameter left unbound would be
  // null, match nothing and look like an empty result.
  EXPECT_THAT(error_of([&] { ledger.select_episodes_with("session_id = ?1", {}); }),
              testing::HasSubstr("wrong number of parameters"));
  EXPECT_THAT(error_of([&] { ledger.select_episodes_with("1", {"extra"}); }),
              testing::HasSubstr("wrong number of parameters"));
  EXPECT_THAT(texts(ledger.recorded_since("none", "2000")), ElementsAre());
  // The insert goes round the ledger, so nothing checks the JSON before it is stored.
  ledger.db().exec(
      "INSERT INTO episodes (uuid, space, author, created_at, json, origin) "
      "VALUES ('bad', 'private', 'x', '2025-02-01T00:00:00Z', '{not json', 'local')");
  // Here one unreadable episode fails the whole read, unlike the event log, which skips rows it
  // cannot read. The row is also pending by default, so to_ingest meets it too.
  EXPECT_NE(error_of([&] { ledger.all(); }), "(no error)");
  EXPECT_NE(error_of([&] { ledger.to_ingest(); }), "(no error)");
  EXPECT_EQ(ledger.get(e.uuid), e);  // a selection that does not reach the row still works
}

TEST_F(LedgerOps, RecordedSinceIsLocalAndExact) {
  // Four episodes, with one reason each to be in or out: too old, matching, pulled, and in a
  // project whose name merely begins with "app".
  tr_memory::learnlog::insert(ledger, learning("old", "2025-01-01T00:00:00Z", Space::private_, "app"), false);
  tr_memory::learnlog::insert(ledger, learning("new", "2025-01-03T00:00:00Z", Space::private_, "app"), false);
  tr_memory::learnlog::insert(ledger, learning("pulled", "2025-01-04T00:00:00Z", Space::private_, "app"), true);
  tr_memory::learnlog::insert(ledger, learning("other", "2025-01-05T00:00:00Z", Space::private_, "app-2"), false);
  EXPECT_THAT(texts(ledger.recorded_since("app", "2025-01-02T00:00:00Z")), ElementsAre("new"));
  // The limit is inclusive: an episode recorded at exactly the given instant is returned.
  EXPECT_THAT(texts(ledger.recorded_since("app", "2025-01-03T00:00:00Z")), ElementsAre("new"));
}

TEST_F(LedgerOps, RecentForProjectAcrossFolderNames) {
  // Two clones of one repository under different folder names, and an unrelated one.
  for (const char* name : {"app", "app-2", "other"}) {
    // A folder with a .git/config is enough to be seen as a repository; no real clone is needed.
    fs::create_directories(dir / name / ".git");
    // "app" and "app-2" get the same remote address, and that ties them together under different
    // folder names. The name is turned into a std::string because comparing the bare pointers
    // would not compare the characters.
    tr_test::write_file(dir / name / ".git" / "config", std::string("[remote \"origin\"]\n\turl = git@githost:team/") +
                                                            (std::string(name) == "other" ? "other" : "app") +
                                                            ".git\n");
    // Records the folder in the ledger; the queries below then find the shared remote by project
    // name alone.
    tr_memory::projects::saw(ledger, dir / name);
  }
  tr_memory::learnlog::insert(ledger, learning("app one", "2025-01-01T00:00:00Z", Space::private_, "app"), false);
  tr_memory::learnlog::insert(ledger, learning("clone", "2025-01-02T00:00:00Z", Space::private_, "app-2"), false);
  tr_memory::learnlog::insert(ledger, learning("no project", "2025-01-03T00:00:00Z"), false);
  tr_memory::learnlog::insert(ledger, learning("unrelated", "2025-01-04T00:00:00Z", Space::private_, "other"), false);
  tr_memory::learnlog::insert(ledger, learning("app two", "2025-01-05T00:00:00Z", Space::private_, "app"), false);
  // The answer joins the learnings of both clones with those that have no project, newest first.
  // Asking for "app-2" gives the same list, cut to two after sorting.
  EXPECT_THAT(texts(ledger.recent_for_project("app", 10)), ElementsAre("app two", "no project", "clone", "app one"));
  EXPECT_THAT(texts(ledger.recent_for_project("app-2", 2)), ElementsAre("app two", "no project"));
  EXPECT_THAT(texts(ledger.recent_for_project("other", 10)), ElementsAre("unrelated", "no project"));
  // The name is handled as a value, so the SQL inside it is not run. An unknown project still gets
  // the learnings that belong to no project.
  EXPECT_THAT(texts(ledger.recent_for_project("unknown'); DROP TABLE episodes; --", 10)), ElementsAre("no project"));
}

TEST_F(LedgerOps, RecentForProjectPutsTheLaterOfTwoLearningsOfOneInstantFirst) {
  // All three share one created_at, so time alone cannot order them; insertion does, latest first.
  // With a limit of 2 the earliest drops out, which would otherwise be left to chance.
  tr_memory::learnlog::insert(ledger, learning("first", "2025-01-01T00:00:00Z", Space::private_, "app"), false);
  tr_memory::learnlog::insert(ledger, learning("second", "2025-01-01T00:00:00Z", Space::private_, "app"), false);
  tr_memory::learnlog::insert(ledger, learning("third", "2025-01-01T00:00:00Z", Space::private_, "app"), false);
  EXPECT_THAT(texts(ledger.recent_for_project("app", 2)), ElementsAre("third", "second"));
}

TEST_F(LedgerOps, FullTextIndex) {
  Episode a = learning("Fix the build cache before deploying", "2025-01-01T00:00:00Z");
  // The word "stale" occurs in this field alone, so finding it shows that more than the main text
  // is indexed.
  a.why = "stale artifacts";
  Episode b = learning("The build needs node 20", "2025-01-02T00:00:00Z");
  Episode c = learning("Caf\xC3\xA9_2 menu is in the wiki", "2025-01-03T00:00:00Z");
  for (auto* e : {&a, &b, &c}) {
    tr_memory::learnlog::insert(ledger, *e, false);
    ledger.index(*e, std::vector<float>{1.0f, 2.0f}, "lexical-v1");
  }
  EXPECT_THAT(ledger.text_matches("build", " OR ", 50), UnorderedElementsAre(a.uuid, b.uuid));
  // Both episodes contain "build", but AND also asks for "cache", which the first alone has.
  EXPECT_THAT(ledger.text_matches("build cache", " AND ", 50), ElementsAre(a.uuid));
  EXPECT_THAT(ledger.text_matches("stale", " AND ", 50), ElementsAre(a.uuid));  // the full text is indexed
  EXPECT_THAT(ledger.text_matches("build", " OR ", 1), testing::SizeIs(1));
  // The single letter x is dropped from the question. If it were kept, AND would demand it and
  // find nothing.
  EXPECT_THAT(ledger.text_matches("caf\xC3\xA9_2 x", " AND ", 50), ElementsAre(c.uuid));
  // Quotes, the star and the bracket are FTS5 syntax. The words are taken out and quoted one by
  // one, so a question typed by a user cannot break the expression.
  EXPECT_THAT(ledger.text_matches("\"build\" OR * NEAR(", " OR ", 50), UnorderedElementsAre(a.uuid, b.uuid));
  // Both words have one letter, so none is left to search for. The result is empty, where an empty
  // expression passed to FTS5 would be a syntax error.
  EXPECT_TRUE(ledger.text_matches("a b", " AND ", 50).empty());
  // Re-indexing replaces the full-text row instead of adding one.
  ledger.index(a, std::vector<float>{3.0f}, "lexical-v1");
  EXPECT_EQ(scalar(ledger, "SELECT count(*) FROM episodes_fts"), "3");

  // Punctuation goes, but the underscore stays inside its word, so identifiers are searched whole.
  // The star asks for a word beginning with what is quoted.
  EXPECT_EQ(tr_memory::ledger::fts_expression("fix the, build_cache again", " OR "),
            "\"fix\" OR \"the\" OR \"build_cache\" OR \"again\"*");
  // Formatted is cut to "format" and zones to "zone", each matching by its beginning. The stem
  // "happi" is not how happy begins, so the word itself stands beside it. The brackets are needed
  // because AND binds tighter than OR in FTS5.
  EXPECT_EQ(tr_memory::ledger::fts_expression("Formatted happy zones", " AND "),
            "\"format\"* AND (\"happy\" OR \"happi\"*) AND \"zone\"*");
  EXPECT_EQ(tr_memory::ledger::fts_expression("caf\xC3\xA9_2 x", " AND "), "\"caf\xC3\xA9_2\"");
  // A lone é, two bytes in UTF-8, is kept where the single letter z is dropped.
  EXPECT_EQ(tr_memory::ledger::fts_expression("\xC3\xA9 z", " AND "), "\"\xC3\xA9\"");
}

// A question in other forms of the stored words finds the learning by words.
TEST_F(LedgerOps, FullTextFindsOtherFormsOfTheWords) {
  // None of the questions below uses exactly the stored forms: format, stored and zone are asked
  // for as formatted, storing and zones.
  Episode black = learning("We format Python code with black at 100 columns", "2025-01-01T00:00:00Z");
  Episode zones = learning("The user's time zone is stored as an IANA name", "2025-01-02T00:00:00Z");
  // "Formal" shares its first four letters with format; it guards against cutting words so short
  // that unrelated ones match.
  Episode other = learning("Formal review for every release", "2025-01-03T00:00:00Z");
  for (auto* e : {&black, &zones, &other}) {
    tr_memory::learnlog::insert(ledger, *e, false);
    ledger.index(*e, std::vector<float>{1.0f}, "lexical-v2");
  }
  EXPECT_THAT(ledger.text_matches("formatting", " OR ", 50), ElementsAre(black.uuid));
  EXPECT_THAT(ledger.text_matches("Python formatted", " AND ", 50), ElementsAre(black.uuid));
  // With AND each word must match through its own stem, so storing has to reach "stored" and zones
  // has to reach "zone".
  EXPECT_THAT(ledger.text_matches("storing time zones", " AND ", 50), ElementsAre(zones.uuid));
  // Joined by OR, the common words of the question may bring in other learnings, so only the first
  // place is fixed.
  EXPECT_THAT(ledger.text_matches("how should python be formatted", " OR ", 50).front(), black.uuid);
}

// The full-text ranking as FTS5's own query gives it.
std::vector<std::string> bm25_order(const Ledger& l, std::string_view query, std::string_view joiner,
                                    std::int64_t limit) {
  // bm25 gives lower numbers for better matches, so ascending order puts the best first. A limit
  // of -1 means no limit in SQLite.
  SQLite::Statement q(l.db(),
                      "SELECT uuid FROM episodes_fts WHERE episodes_fts MATCH ?1 ORDER BY bm25(episodes_fts) LIMIT ?2");
  // Uses the same expression as text_matches, so a difference can only come from the ranking and
  // not from the choice of words.
  q.bind(1, tr_memory::ledger::fts_expression(query, joiner));
  q.bind(2, static_cast<std::int64_t>(limit));
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// Generated learnings of many lengths (some of more than 127 and of more than 16,383 words,
// whose sizes take two and three bytes in the index): common words repeated, rarer words in
// runs of learnings, several forms of a word.
TEST_F(LedgerOps, FullTextRankingIsFts5Bm25) {
  // The common words turn up in many texts and the rarer ones in fewer, which gives the scores a
  // range of word frequencies. "builds", "building" and "failed" are further forms of common
  // words.
  const char* const common[] = {"the", "with", "build", "cache", "fails", "changes", "install", "timeout"};
  const char* const rarer[] = {"cmake", "builds", "building", "linker", "flags",    "failed", "fixtures", "docker",
                               "proxy", "ninja",  "ccache",   "faster", "lockfile", "hooks",  "twice",    "redis"};
  auto text_of = [&](int i, int salt) {
    std::string t;
    // When 37 divides i the text gets 140 + i words, otherwise 3 to 21. For i = 1 and salt 0 that
    // is 3 + 7 = 10 words, beginning "with build changes linker": each fourth word comes from the
    // rarer list. Another salt changes the words and most of the short lengths, and no random
    // numbers are used, so a failure can be repeated.
    const int n = i % 37 == 0 ? 140 + i : 3 + (i * 7 + salt) % 19;
    for (int k = 0; k < n; ++k)
      t += std::string(k ? " " : "") +
           (k % 4 == 3 ? rarer[(i * 3 + k / 4 + salt) % 16] : common[(i + k * k + salt) % 8]);
    return t;
  };
  std::vector<Episode> all;
  for (int i = 0; i < 400; ++i) {
    all.push_back(learning(text_of(i, 0), fmt::format("2025-01-01T00:{:02}:{:02}Z", i / 60, i % 60)));
    tr_memory::learnlog::insert(ledger, all.back(), false);
  }
  std::string huge = "redis";
  // 16,401 words with the first one. FTS5 stores sizes with seven bits to a byte, so anything
  // above 16,383 needs a third byte.
  for (int i = 0; i < 16400; ++i) huge += " pad";
  all.push_back(learning(huge, "2025-01-02T00:00:00Z"));
  tr_memory::learnlog::insert(ledger, all.back(), false);
  std::vector<Ledger::Indexed> indexed;
  const std::vector<float> vec{1.0f};
  // All share one vector, because text search does not look at it. They are indexed in list order,
  // which gives the huge text the last full-text row.
  for (const auto& e : all) indexed.push_back({e, vec});
  ledger.index(indexed, "lexical-v1");

  // Besides whole questions the list has a single rare word, a word that many texts contain, and
  // "nothing here", whose words occur in no text.
  const std::vector<std::string> queries = {"The cmake build fails with the linker flags, can you fix it?",
                                            "Speed up the ninja build with ccache and tell me how much faster it got",
                                            "why do the git hooks run twice",
                                            "redis",
                                            "failing docker proxy",
                                            "the",
                                            "nothing here",
                                            "cache building lockfile changes install timeout fixtures"};
  // Eight queries, two joiners and three limits make 48 comparisons a call. The lists must be
  // equal in order, so learnings with the same score have to come out as FTS5 puts them.
  auto check_all = [&](const Ledger& l, const std::string& when) {
    for (const auto& q : queries)
      for (const std::string_view joiner : {" OR ", " AND "})
        for (std::int64_t limit : {50, 3, -1})
          EXPECT_EQ(l.text_matches(q, joiner, limit), bm25_order(l, q, joiner, limit))
              << when << ": " << q << " joined by" << joiner << "limit " << limit;
  };
  check_all(ledger, "first");
  // Makes sure that the limit of 50 really cuts a longer list; with fewer matches the limited
  // comparisons would prove nothing.
  ASSERT_GT(ledger.text_matches("the", " OR ", -1).size(), 50u);

  // New texts of other lengths, written by another connection, change every count the scores
  // use; the last row's text takes its row again.
  {
    // The first ledger has already searched and stays open. It has to notice by itself that
    // another connection changed the index.
    Ledger other = Ledger::open(dir / "memory" / "ledger.db");
    std::vector<Episode> changed;
    // Takes 134 texts, each third one from 0 to 399. With salt 11 the text for i = 3 grows from 5
    // words to 16, so the average length changes along with the word counts.
    for (int i = 0; i < 400; i += 3) {
      changed.push_back(all[static_cast<std::size_t>(i)]);
      changed.back().text = text_of(i, 11);
    }
    all.back().text = "redis twice";
    other.index(all.back(), vec, "lexical-v1");
    // The replaced text was in the last row, and its new row gets the number 401 again. The
    // highest row number therefore cannot tell a reader that the index has changed.
    ASSERT_EQ(scalar(other, "SELECT max(rowid) FROM episodes_fts"), "401");
    std::vector<Ledger::Indexed> again;
    for (const auto& e : changed) again.push_back({e, vec});
    other.index(again, "lexical-v1");
  }
  check_all(ledger, "after new texts");
  // "redis" was one word in 16,401 and is now one of two; bm25 favours short texts, so this
  // learning moves to the top.
  EXPECT_EQ(ledger.text_matches("redis", " OR ", 1), std::vector<std::string>{all.back().uuid});
}

// Words matched once are matched again by the learnings' texts as they are now: another
// connection that writes new text into the same full-text row changes what is found.
TEST_F(LedgerOps, FullTextMatchesFollowATextWrittenIntoTheSameRow) {
  Episode a = learning("gamma only", "2025-01-01T00:00:00Z");
  Episode b = learning("alpha and beta", "2025-01-02T00:00:00Z");
  for (auto* e : {&a, &b}) {
    tr_memory::learnlog::insert(ledger, *e, false);
    ledger.index(*e, std::vector<float>{1.0f}, "lexical-v1");
  }
  // These searches must come before the change: they give the ledger the chance to remember
  // matches that are about to go stale.
  ASSERT_THAT(ledger.text_matches("alpha", " OR ", 50), ElementsAre(b.uuid));
  ASSERT_THAT(ledger.text_matches("gamma", " OR ", 50), ElementsAre(a.uuid));
  const std::string row = scalar(ledger, "SELECT max(rowid) FROM episodes_fts");
  {
    Ledger other = Ledger::open(dir / "memory" / "ledger.db");
    // Only the index gets the new text; the stored episode is not updated, so the search must
    // follow the full-text row.
    b.text = "gamma gamma delta";
    other.index(b, std::vector<float>{1.0f}, "lexical-v1");
  }
  // Confirms the case the test is about: the rewritten text has the same row number as before.
  // With a new number the change would be easy to notice.
  ASSERT_EQ(scalar(ledger, "SELECT max(rowid) FROM episodes_fts"), row);
  EXPECT_TRUE(ledger.text_matches("alpha", " OR ", 50).empty());
  // "gamma" twice in three words ranks above once in two, so the rewritten learning comes first.
  EXPECT_THAT(ledger.text_matches("gamma", " OR ", 50), ElementsAre(b.uuid, a.uuid));
  EXPECT_EQ(ledger.text_matches("alpha gamma delta", " OR ", 50), bm25_order(ledger, "alpha gamma delta", " OR ", 50));
}

TEST_F(LedgerOps, VectorsAreLittleEndianBlobs) {
  Episode e = learning("v", "2025-01-01T00:00:00Z");
  tr_memory::learnlog::insert(ledger, e, false);
  std::vector<float> v(384);
  // Steps of a quarter starting at -3.0 are exact in binary, so the vector read back can be
  // compared for equality without a tolerance.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.25f - 3.0f;
  ledger.index(e, v, "lexical-v1");
  SQLite::Statement st(ledger.db(), "SELECT vec FROM vectors");
  ASSERT_TRUE(st.executeStep());
  // 384 floats of four bytes each.
  ASSERT_EQ(st.getColumn(0).getBytes(), 1536);
  const auto* bytes = static_cast<const unsigned char*>(st.getColumn(0).getBlob());
  float first = -3.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &first, 4);
  // -3.0 has the bits 0xC0400000, so the first stored byte must be 0x00 and the fourth 0xC0.
  // Masking and shifting the number gives the same answer on a machine of either byte order.
  EXPECT_EQ(bytes[0], bits & 0xFF);
  EXPECT_EQ(bytes[3], bits >> 24);
  auto all = ledger.vectors("lexical-v1");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, e.uuid);
  EXPECT_EQ(all[0].second, v);

  // 1538 bytes read as 384 floats; fewer than 4 bytes as none.
  std::vector<unsigned char> blob(1538, 0);
  SQLite::Statement put(ledger.db(),
                        "INSERT OR REPLACE INTO vectors (uuid, vec, embedder) VALUES (?1, ?2, 'lexical-v1')");
  put.bind(1, "odd");
  put.bind(2, blob.data(), static_cast<int>(blob.size()));
  put.exec();
  ledger.db().exec("INSERT INTO vectors VALUES ('tiny', x'0102', 'lexical-v1')");
  for (const auto& [uuid, vec] : ledger.vectors("lexical-v1")) {
    if (uuid == "odd") {
      EXPECT_EQ(vec.size(), 384u);
    } else if (uuid == "tiny") {
      EXPECT_TRUE(vec.empty());
    }
  }
}

TEST_F(LedgerOps, IndexesRealEmbeddings) {
  tr_test::write_test_model(dir / "model", 1, false);
  // Has to be set before the first embed call below, so that the embedder finds the model written
  // into this test's folder.
  tr_test::EnvGuard models("TR_MODELS_DIR", (dir / "model").string());
  Episode a = learning("Run the database migrations before the tests", "2025-01-01T00:00:00Z");
  Episode b = learning("The staging server needs a VPN", "2025-01-02T00:00:00Z");
  std::map<std::string, std::vector<float>> expected;
  for (auto* e : {&a, &b}) {
    tr_memory::learnlog::insert(ledger, *e, false);
    auto vec = tr_core::embed::embed(e->full_text());
    ASSERT_EQ(vec.size(), 384u);
    // The vector is stored under the embedder's own id and read below with the same one; a fixed
    // name here would hide the vectors as soon as another embedder ran.
    ledger.index(*e, vec, tr_core::embed::embedder().id());
    expected[e->uuid] = vec;
  }
  auto stored = ledger.vectors(tr_core::embed::embedder().id());
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& [uuid, vec] : stored) EXPECT_EQ(vec, expected[uuid]);
  auto query = tr_core::embed::embed("Run the database migrations before the tests");
  // The question repeats the first learning's text word for word, so it must lie closer to that
  // vector than to the other.
  EXPECT_GT(tr_core::embed::cosine(query, expected[a.uuid]), tr_core::embed::cosine(query, expected[b.uuid]));
  // A selection for episodes still without a vector, written as plain SQL, comes back empty once
  // both are indexed.
  EXPECT_THAT(ledger.select_episodes("uuid NOT IN (SELECT uuid FROM vectors) ORDER BY created_at"), testing::IsEmpty());
}

TEST_F(LedgerOps, NamedValues) {
  EXPECT_FALSE(ledger.get_meta("k"));
  // Bumping a name that has no value starts it at 1.
  ledger.bump_meta("k");
  EXPECT_EQ(ledger.get_meta("k"), "1");
  // A whole number, with or without a plus, goes up by one. Text, a negative number, nothing, a
  // lone plus and a number too large for 64 bits count as 0 and so become 1; a damaged counter
  // starts again instead of failing.
  const std::pair<const char*, const char*> bumps[] = {
      {"41", "42"}, {"+7", "8"}, {"abc", "1"}, {"-3", "1"}, {"", "1"}, {"+", "1"}, {"99999999999999999999", "1"}};
  for (const auto& [before, after] : bumps) {
    ledger.set_meta("k", before);
    ledger.bump_meta("k");
    EXPECT_EQ(ledger.get_meta("k"), after) << before;
  }
  // True for the first call with a name and false afterwards, with the time of that call stored as
  // the value. It shares the names with get_meta and bump_meta, so "k", which was a counter above,
  // counts as already used.
  EXPECT_TRUE(ledger.first_time("once"));
  EXPECT_FALSE(ledger.first_time("once"));
  EXPECT_FALSE(ledger.first_time("k"));
  EXPECT_EQ(ledger.get_meta("once")->size(), 20u);  // 2025-01-01T00:00:00Z
}

// Rows of a kept statement's use, read to the end.
std::vector<std::string> texts_of(SQLite::Statement& st) {
  // Goes on from where the statement stands: a fresh one gives all its rows, one already stepped
  // gives the rest.
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(st.getColumn(0).isNull() ? "NULL" : st.getColumn(0).getString());
  return out;
}

TEST_F(LedgerOps, KeptStatementsStartAfreshAtEachUse) {
  // A parameter bound by one use is not seen by the next.
  EXPECT_THAT(texts_of(*ledger.statement("SELECT ?1", "bound")), ElementsAre("bound"));
  EXPECT_THAT(texts_of(*ledger.statement("SELECT ?1")), ElementsAre("NULL"));
  // A use left after its first row: the next one reads from the first row again.
  const tr_core::db::Sql three = "SELECT value FROM json_each('[\"a\", \"b\", \"c\"]')";
  {
    // The handle goes out of scope after one row of three. Unless the statement is reset there,
    // the next use would start at "b".
    auto st = ledger.statement(three);
    ASSERT_TRUE(st->executeStep());
  }
  // A use within a use of the same text leaves the outer one where it was.
  {
    auto outer = ledger.statement(three);
    ASSERT_TRUE(outer->executeStep());
    EXPECT_EQ(outer->getColumn(0).getString(), "a");
    // The inner use reads all three rows while the outer one stands at "a". The outer one then
    // goes on with "b", so both cannot be running on one shared statement.
    EXPECT_THAT(texts_of(*ledger.statement(three)), ElementsAre("a", "b", "c"));
    EXPECT_THAT(texts_of(*outer), ElementsAre("b", "c"));
  }
  // A use that failed leaves the statement usable.
  const tr_core::db::Sql insert = "INSERT INTO meta (k, v) VALUES (?1, ?2)";
  // The table refuses a null value, so exec throws in the middle of a use. The same text must then
  // run again with good values and report one changed row.
  EXPECT_THROW(ledger.statement(insert, "k", tr_core::db::null)->exec(), SQLite::Exception);
  EXPECT_EQ(ledger.statement(insert, "k", "v")->exec(), 1);
  EXPECT_EQ(ledger.get_meta("k"), "v");
}

TEST(LedgerOpen, AKeptConnectionWithItsStatementsSeesLaterWrites) {
  tr_test::TempDir dir;
  // Must come before the first open, so that the connection is kept when its ledger goes out of
  // scope.
  Ledger::keep_connections();
  // A table of the connection alone tells it from any other.
  const tr_core::db::Sql marked = "SELECT count(*) FROM temp.sqlite_master WHERE name = 'mark'";
  {
    Ledger l = Ledger::open(dir / "ledger.db");
    // Temporary tables belong to one connection and vanish when it closes, so finding the mark
    // later proves that the connection was reused.
    tr_core::db::script(l.db(), "CREATE TEMP TABLE mark (x)");
    l.set_meta("a", "1");
    l.set_meta("k", "before");
    // Left after its first row, as a caller that wanted one row leaves it.
    auto st = l.statement("SELECT k FROM meta");
    // An unfinished SELECT in WAL mode holds on to its old view of the data. If it were still
    // running on the kept connection, the read at the end would give "before".
    ASSERT_TRUE(st->executeStep());
  }
  {
    Ledger again = Ledger::open(dir / "ledger.db");
    // The same connection, nothing of it left running.
    EXPECT_THAT(texts_of(*again.statement(marked)), ElementsAre("1"));
    // Another connection writes while this one is held.
    Ledger other = Ledger::open(dir / "ledger.db");
    // The kept connection is in use by "again", so this open gets another one, without the mark.
    // Two ledgers held at the same time do not share a connection.
    EXPECT_THAT(texts_of(*other.statement(marked)), ElementsAre("0"));
    other.set_meta("k", "after");
    EXPECT_EQ(again.get_meta("k"), "after");
  }
}

TEST_F(LedgerOps, UploadBatches) {
  Episode t1 = learning("t1", "2025-01-01T00:00:00Z", Space::team);
  Episode t2 = learning("t2", "2025-01-02T00:00:00Z", Space::team);
  Episode p = learning("p", "2025-01-03T00:00:00Z");
  for (auto* e : {&t1, &t2, &p}) tr_memory::learnlog::insert(ledger, *e, false);
  // Only one of the three can be marked: "p" is private and the last was never stored. Both are
  // passed over without an error.
  const std::vector<Episode> batch = {t1, p, learning("not stored", "2025-01-04T00:00:00Z", Space::team)};
  ledger.create_batch("b1", "team/episodes/b1.json", batch);
  EXPECT_THAT(texts(ledger.select_episodes_with("batch = ?1 ORDER BY created_at", {"b1"})), ElementsAre("t1"));
  // The second team episode was not in the batch and still waits for one.
  EXPECT_THAT(
      texts(ledger.select_episodes("space = 'team' AND origin = 'local' AND batch IS NULL ORDER BY created_at")),
      ElementsAre("t2"));

  // A key another batch has: the whole batch is refused and nothing is marked.
  const std::vector<Episode> second = {t2};
  // The object key must be unique among batches. Since nothing of the refused batch stays, t2 is
  // free for the next attempt; a half-made batch would keep it from being uploaded.
  EXPECT_NE(error_of([&] { ledger.create_batch("b2", "team/episodes/b1.json", second); }), "(no error)");
  EXPECT_THAT(texts(ledger.select_episodes_with("batch = ?1", {"b2"})), ElementsAre());
  EXPECT_EQ(ledger.pending_batches(), (std::vector<tr_memory::ledger::PendingBatch>{{"b1", "team/episodes/b1.json"}}));

  // Creating a batch does not make its object seen; pushing it does.
  EXPECT_FALSE(ledger.has_seen_anything());
  ledger.mark_pushed("b1");
  // Marking the same batch again is no error, so a caller may repeat the step after an
  // interruption. A batch that does not exist is an error.
  ledger.mark_pushed("b1");
  EXPECT_TRUE(ledger.pending_batches().empty());
  EXPECT_TRUE(ledger.is_seen("team/episodes/b1.json"));
  EXPECT_EQ(error_of([&] { ledger.mark_pushed("missing"); }), "Query returned no rows");

  ledger.mark_seen("team/EPISODES/x");
  ledger.mark_seen("team/snapshots/s");
  ledger.mark_seen("a/episodes/z");
  // The folder name matches in either case, as "EPISODES" shows, while snapshots stay out. Keys
  // are sorted by bytes, so the capital E, 0x45, comes before the small e, 0x65.
  EXPECT_THAT(ledger.seen_episode_objects(), ElementsAre("a/episodes/z", "team/EPISODES/x", "team/episodes/b1.json"));
  EXPECT_TRUE(ledger.has_seen_anything());
  std::string first_seen = scalar(ledger, "SELECT seen_at FROM seen_objects WHERE key = 'a/episodes/z'");
  // Marking a seen object again keeps the first time and does not move it forward.
  ledger.mark_seen("a/episodes/z");
  EXPECT_EQ(scalar(ledger, "SELECT seen_at FROM seen_objects WHERE key = 'a/episodes/z'"), first_seen);
}

TEST_F(LedgerOps, WritebackQueue) {
  ledger.queue_writeback("s1", "/t/1.jsonl", "/work/a");
  ledger.queue_writeback("s2", "/t/2.jsonl", "/work/b");
  auto pending = ledger.pending_writebacks();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].transcript, "/t/1.jsonl");
  // Moves s2 into the past by hand; queued so close together, the two could have the same time and
  // no certain order.
  ledger.db().exec("UPDATE sessions SET updated_at = '2000-01-01T00:00:00Z' WHERE id = 's2'");
  // Queueing a waiting session again replaces its transcript and folder and renews its time. There
  // are still two entries, and s1 now comes after s2.
  ledger.queue_writeback("s1", "/t/1b.jsonl", "/work/a2");
  pending = ledger.pending_writebacks();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].session_id, "s2");
  EXPECT_EQ(pending[1].cwd, "/work/a2");

  ledger.finish_writeback("s1");
  // A finished session stays finished: the new request is ignored, and the row keeps the
  // transcript from before.
  ledger.queue_writeback("s1", "/t/again.jsonl", "/work/again");
  EXPECT_TRUE(ledger.writeback_done("s1"));
  EXPECT_EQ(ledger.pending_writebacks().size(), 1u);
  EXPECT_EQ(scalar(ledger, "SELECT transcript FROM sessions WHERE id = 's1'"), "/t/1b.jsonl");

  // Finishing a session that was never queued creates a row marked done, without transcript or
  // folder. Were it ignored, a later request could still queue that session.
  ledger.finish_writeback("never-queued");
  EXPECT_TRUE(ledger.writeback_done("never-queued"));
  EXPECT_EQ(scalar(ledger,
                   "SELECT ifnull(transcript, 'NULL') || ifnull(cwd, 'NULL') FROM sessions WHERE id = "
                   "'never-queued'"),
            "NULLNULL");
  EXPECT_FALSE(ledger.writeback_done("s2"));
}

TEST_F(LedgerOps, GraphIngestion) {
  Episode a = learning("a", "2025-01-01T00:00:00Z"), b = learning("b", "2025-01-02T00:00:00Z");
  tr_memory::learnlog::insert(ledger, a, false);
  tr_memory::learnlog::insert(ledger, b, false);
  // An attempt that has not finished keeps the episode in the list, now with the time it was made,
  // so a caller can tell it from one never tried.
  ledger.set_ingest(a.uuid, Ingest::attempted);
  auto list = ledger.to_ingest();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].episode, a);
  EXPECT_EQ(list[0].ingest, Ingest::attempted);
  ASSERT_TRUE(list[0].ingest_at);
  EXPECT_EQ(list[1].ingest, Ingest::pending);
  EXPECT_FALSE(list[1].ingest_at);
  // Done takes the episode out of the list; pending and attempted ones are returned, oldest first.
  ledger.set_ingest(a.uuid, Ingest::done);
  list = ledger.to_ingest();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].episode, b);
  // Pending and done keep the stamp of the last attempt.
  std::string stamp = scalar(ledger, "SELECT ingest_at FROM episodes WHERE ingest = 'done'");
  ledger.set_ingest(a.uuid, Ingest::pending);
  // Set back to pending, the episode is listed first again by its age and still shows when it was
  // last tried.
  EXPECT_EQ(ledger.to_ingest()[0].ingest_at, stamp);
  // An unknown uuid is passed over; an exception here would fail the test.
  ledger.set_ingest("no-such", Ingest::attempted);
}

}  // namespace
