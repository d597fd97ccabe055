// Opening the store: connection settings, the schema, and migrations from every
// earlier version.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>

#include "store_fixture.hpp"

using namespace store_test;
using tr_core::store::Store;

namespace {

// The schema as each earlier version left it, step by step, written out here
// so that the upgrade is tested against files the older builds made.
const char* kV1 = R"sql(
CREATE TABLE goals (id TEXT PRIMARY KEY, title TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('open','planned','done','archived')),
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE tasks (id TEXT PRIMARY KEY, goal_id TEXT NOT NULL REFERENCES goals(id) ON DELETE CASCADE,
  parent_id TEXT REFERENCES tasks(id) ON DELETE CASCADE, title TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('todo','in_progress','blocked','done','cancelled')),
  position INTEGER NOT NULL, estimate_minutes INTEGER, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  completed_at TEXT);
CREATE INDEX tasks_goal ON tasks(goal_id, position);
CREATE INDEX tasks_parent ON tasks(parent_id);
CREATE TABLE task_deps (task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  depends_on TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE, PRIMARY KEY (task_id, depends_on),
  CHECK (task_id <> depends_on));
CREATE TABLE criteria (task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE, position INTEGER NOT NULL,
  text TEXT NOT NULL, met INTEGER, PRIMARY KEY (task_id, position));
CREATE TABLE attempts (id INTEGER PRIMARY KEY, task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  outcome TEXT NOT NULL CHECK (outcome IN ('pass','fail')), notes TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);
CREATE INDEX attempts_task ON attempts(task_id);
CREATE TABLE llm_calls (id INTEGER PRIMARY KEY, purpose TEXT NOT NULL, backend TEXT NOT NULL, model TEXT NOT NULL,
  ok INTEGER NOT NULL, error TEXT, input_tokens INTEGER, output_tokens INTEGER, duration_ms INTEGER NOT NULL,
  created_at TEXT NOT NULL);
CREATE INDEX llm_calls_route ON llm_calls(purpose, backend, id);
INSERT INTO goals VALUES ('g2222a', 'Old goal', 'from v1', 'planned', '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00');
INSERT INTO tasks VALUES ('t2222a', 'g2222a', NULL, 'Parent', '', 'todo', 0, 30, '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00', NULL);
INSERT INTO tasks VALUES ('t2222b', 'g2222a', 't2222a', 'Child', 'd', 'done', 1, NULL, '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:06.5+00:00', '2024-01-02 03:04:06.500+00:00');
INSERT INTO task_deps VALUES ('t2222a', 't2222b');
INSERT INTO criteria VALUES ('t2222b', 0, 'works', 1);
INSERT INTO attempts (task_id, outcome, notes, created_at) VALUES ('t2222b', 'pass', 'first', '2024-01-02 03:04:06+00:00');
INSERT INTO attempts (task_id, outcome, notes, created_at) VALUES ('t2222b', 'fail', 'second', '2024-01-02 03:04:07+00:00');
INSERT INTO llm_calls (purpose, backend, model, ok, duration_ms, created_at) VALUES ('plan', 'local', 'm', 1, 12, '2024-01-02 03:04:05+00:00');
)sql";

// Runs on a file that already has the rows of kV1, so the new goal and task columns are filled by
// UPDATE. The two episodes go into an empty table and get ids 1 and 2; '[1]' in the pattern and
// the run in kV3 refer to the first. Only that one names a goal and a task.
const char* kV2 = R"sql(
ALTER TABLE goals ADD COLUMN repo TEXT;
ALTER TABLE goals ADD COLUMN languages TEXT NOT NULL DEFAULT '';
ALTER TABLE goals ADD COLUMN planned_by TEXT;
ALTER TABLE tasks ADD COLUMN started_at TEXT;
CREATE TABLE patterns (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, trigger TEXT NOT NULL, guidance TEXT NOT NULL,
  scope TEXT NOT NULL CHECK (scope IN ('global','repo','language','site')), scope_value TEXT NOT NULL DEFAULT '',
  confidence REAL NOT NULL, status TEXT NOT NULL CHECK (status IN ('pending','approved','rejected')),
  origin TEXT NOT NULL CHECK (origin IN ('learned','user')), source_episode_ids TEXT NOT NULL DEFAULT '[]',
  uses INTEGER NOT NULL DEFAULT 0, last_used_at TEXT, last_decay_at TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE goal_patterns (goal_id TEXT NOT NULL REFERENCES goals(id) ON DELETE CASCADE,
  pattern_id TEXT NOT NULL REFERENCES patterns(id) ON DELETE CASCADE, PRIMARY KEY (goal_id, pattern_id));
CREATE TABLE episodes (id INTEGER PRIMARY KEY, kind TEXT NOT NULL CHECK (kind IN ('task','replan','feedback','web_test')),
  goal_id TEXT REFERENCES goals(id) ON DELETE SET NULL, task_id TEXT REFERENCES tasks(id) ON DELETE SET NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('pass','fail','corrected','up','down')), summary TEXT NOT NULL,
  details TEXT NOT NULL DEFAULT '{}', duration_secs INTEGER, patterns_used TEXT NOT NULL DEFAULT '[]',
  reflected_at TEXT, created_at TEXT NOT NULL);
CREATE INDEX episodes_unreflected ON episodes(reflected_at, id);
CREATE VIRTUAL TABLE pattern_vec USING vec0(embedding float[384] distance_metric=cosine);
CREATE VIRTUAL TABLE episode_vec USING vec0(embedding float[384] distance_metric=cosine);
UPDATE goals SET repo = 'shop', languages = 'rust,go', planned_by = 'local' WHERE id = 'g2222a';
UPDATE tasks SET started_at = '2024-01-02 03:04:05+00:00' WHERE id = 't2222b';
INSERT INTO patterns (id, trigger, guidance, scope, scope_value, confidence, status, origin, source_episode_ids, uses,
  last_used_at, last_decay_at, created_at, updated_at)
  VALUES ('p2222a', 'tests flake', 'rerun once', 'repo', 'shop', 0.75, 'approved', 'learned', '[1]', 3, NULL,
  '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00');
INSERT INTO goal_patterns VALUES ('g2222a', 'p2222a');
INSERT INTO episodes (kind, goal_id, task_id, outcome, summary, details, duration_secs, patterns_used, created_at)
  VALUES ('task', 'g2222a', 't2222b', 'pass', 'finished the child', '{"k":1}', 60, '["p2222a"]', '2024-01-02 03:04:06+00:00');
INSERT INTO episodes (kind, outcome, summary, created_at) VALUES ('feedback', 'up', 'liked it', '2024-01-02 03:04:07+00:00');
)sql";

// Depends on both steps before it: the run points at task t2222b from kV1 and at episode 1 from
// kV2.
const char* kV3 = R"sql(
CREATE TABLE test_runs (id TEXT PRIMARY KEY, url TEXT NOT NULL, verify TEXT NOT NULL, name TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pass','fail')), side_path TEXT,
  task_id TEXT REFERENCES tasks(id) ON DELETE SET NULL, outcome TEXT NOT NULL, visual TEXT,
  episode_id INTEGER REFERENCES episodes(id) ON DELETE SET NULL, created_at TEXT NOT NULL);
CREATE INDEX test_runs_created ON test_runs(created_at);
INSERT INTO test_runs VALUES ('r2222a', 'http://127.0.0.1/', 'loads', 'Loads', 'pass', NULL, 't2222b',
  '{"steps":[],"passed":true,"console_errors":[],"network_failures":[],"screenshots":[],"final_url":"u","title":"t","log":[]}',
  NULL, 1, '2024-01-02 03:04:08+00:00');
)sql";

// SQLite cannot add a UNIQUE column with ALTER TABLE, so uid comes in as a plain column, the rows
// are filled, and a unique index follows. The triggers give a uid to later rows inserted without
// one. Index and trigger share a name, so a lookup in sqlite_master has to give the type too.
const char* kV4 = R"sql(
ALTER TABLE attempts ADD COLUMN uid TEXT;
ALTER TABLE episodes ADD COLUMN uid TEXT;
ALTER TABLE episodes ADD COLUMN embed_text TEXT NOT NULL DEFAULT '';
UPDATE attempts SET uid = lower(hex(randomblob(8)));
UPDATE episodes SET uid = lower(hex(randomblob(8)));
UPDATE episodes SET embed_text = summary;
CREATE UNIQUE INDEX attempts_uid ON attempts(uid);
CREATE UNIQUE INDEX episodes_uid ON episodes(uid);
CREATE TRIGGER attempts_uid AFTER INSERT ON attempts WHEN NEW.uid IS NULL
  BEGIN UPDATE attempts SET uid = lower(hex(randomblob(8))) WHERE id = NEW.id; END;
CREATE TRIGGER episodes_uid AFTER INSERT ON episodes WHEN NEW.uid IS NULL
  BEGIN UPDATE episodes SET uid = lower(hex(randomblob(8))) WHERE id = NEW.id; END;
CREATE TABLE sync_peers (id TEXT PRIMARY KEY, addr TEXT NOT NULL, last_sync_at TEXT, last_error TEXT);
INSERT INTO sync_peers VALUES ('peer-b', '{"id":"b"}', '2024-01-02T03:04:09+00:00', NULL);
)sql";

// A vector of 384 four-byte floats takes 1536 bytes, which is the size of each zeroblob. The
// pattern, the template and the task episode get a vector while the feedback episode gets none;
// the embedder checks in the migration test depend on that difference.
const char* kV5 = R"sql(
CREATE TABLE plan_templates (id TEXT PRIMARY KEY, goal_text TEXT NOT NULL, repo TEXT, embedding BLOB NOT NULL,
  tasks TEXT NOT NULL, source_goal TEXT NOT NULL, uses INTEGER NOT NULL DEFAULT 0,
  successes INTEGER NOT NULL DEFAULT 1, failures INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);
CREATE TABLE goal_templates (goal_id TEXT PRIMARY KEY REFERENCES goals(id) ON DELETE CASCADE,
  template_id TEXT NOT NULL);
INSERT INTO plan_templates (id, goal_text, embedding, tasks, source_goal, created_at)
  VALUES ('tpl2222', 'Old goal', zeroblob(1536), '[]', 'g2222a', '2024-01-02 03:04:09+00:00');
INSERT INTO pattern_vec (rowid, embedding) SELECT seq, zeroblob(1536) FROM patterns WHERE id = 'p2222a';
INSERT INTO episode_vec (rowid, embedding) SELECT id, zeroblob(1536) FROM episodes WHERE kind = 'task';
)sql";

// Step v sits at index v - 1, and each step builds on the tables and rows of those before it, so
// the order is fixed.
const char* kSteps[] = {kV1, kV2, kV3, kV4, kV5};

// Used twice: to check that a new file has each table, and to compare columns after an upgrade. A
// table that is not listed here goes unchecked.
const std::vector<std::string> kTables = {"goals",       "tasks",      "task_deps",      "criteria",      "attempts",
                                          "llm_calls",   "patterns",   "goal_patterns",  "episodes",      "pattern_vec",
                                          "episode_vec", "sync_peers", "plan_templates", "goal_templates"};
// Compared as a whole set, so an index too many fails the test just like a missing one. goals_open
// and tasks_in_progress appear in none of the steps above; an old file can only get them from the
// upgrade.
const std::vector<std::string> kIndexes = {"tasks_goal",      "tasks_parent",         "attempts_task",
                                           "llm_calls_route", "episodes_unreflected", "attempts_uid",
                                           "episodes_uid",    "goals_open",           "tasks_in_progress"};

// A file at `version`, made with that version's schema and rows.
void make_old_store(const fs::path& path, int version) {
  // kV2 creates vec0 tables and kV5 writes into them, so the module has to be registered before
  // raw opens its connection.
  tr_core::store::register_vector_extension();
  Raw raw(path);
  // Version 3 runs kV1, kV2 and kV3. Version 0 runs nothing and leaves a file without tables.
  for (int v = 1; v <= version; ++v) sql(raw, kSteps[v - 1]);
  sql(raw, "PRAGMA user_version = " + std::to_string(version));
}

// Flattens a table's columns into one string that can be compared: goals.title becomes "title TEXT
// 1 - 0; ". Column order is part of the result, so an upgrade has to append columns in the order
// in which a new file declares them. CHECK clauses and foreign keys are not covered. An unknown
// table gives an empty string.
std::string columns(sqlite3* db, const std::string& table) {
  std::string out;
  // COALESCE is needed because joining a NULL default with || would turn the whole row into NULL.
  // The column name notnull is quoted because it is also an SQLite keyword.
  for (const auto& r : rows(db,
                            "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                            "COALESCE(dflt_value, '-') || ' ' || pk FROM pragma_table_info('" +
                                table + "')"))
    out += r + "; ";
  return out;
}

// Matches what lower(hex(randomblob(8))) makes: eight bytes written as sixteen digits. Upper-case
// digits are refused, so a uid made without lower() would fail.
bool is_hex16(const std::string& s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Adds nothing to the fixture; it gives these tests a suite name and MigrateFrom a base.
class OpenTest : public StoreTest {};

}  // namespace

// There is no file before db() is called, so this covers creation from nothing. The version
// expected here and in the tests below has to rise with each new schema version.
TEST_F(OpenTest, NewFileGetsTheWholeSchemaAndItsSettings) {
  auto* h = db();
  EXPECT_EQ(value(h, "PRAGMA user_version"), "8");
  EXPECT_EQ(value(h, "PRAGMA journal_mode"), "wal");
  // Foreign keys and the busy timeout belong to a connection and are not saved in the file, unlike
  // WAL mode. They have to be read through h; another connection would show its own values.
  EXPECT_EQ(value(h, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(value(h, "PRAGMA busy_timeout"), "5000");
  for (const auto& t : kTables)
    EXPECT_EQ(value(h, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + t + "'"), "1") << t;
  std::set<std::string> indexes;
  // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have a NULL sql column. Leaving
  // them out keeps the set down to those created by name.
  for (const auto& r : rows(h, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"))
    indexes.insert(r);
  EXPECT_EQ(indexes, std::set<std::string>(kIndexes.begin(), kIndexes.end()));
  EXPECT_EQ(rows(h, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"attempts_uid", "episodes_uid"}));
  // sqlite_master keeps the statement's text as it was written, so this comparison depends on its
  // spacing as well as on the vector size and the metric.
  EXPECT_EQ(value(h,
                  "SELECT sql LIKE '%USING vec0(embedding float[384] distance_metric=cosine)%' FROM "
                  "sqlite_master WHERE name = 'pattern_vec'"),
            "1");
}

// The parameter is the version the file starts at. WithParamInterface adds it to a fixture that is
// already a test class; TestWithParam would bring in a second ::testing::Test base.
class MigrateFrom : public OpenTest, public ::testing::WithParamInterface<int> {};

// Builds a file at the given version, lets the store upgrade it, then reads the old rows back
// through the store's own methods. Each block guarded by a version checks the rows which that step
// put in. For version 3, the goal, task and pattern checks run, while those for peers and marked
// vectors are skipped.
TEST_P(MigrateFrom, ReachesTheCurrentVersionAndKeepsEveryRow) {
  int version = GetParam();
  // Has to come before db(), which opens the store at this path and would otherwise create a
  // current file there.
  make_old_store(db_path(), version);
  auto* h = db();

  EXPECT_EQ(value(h, "PRAGMA user_version"), "8");
  // The upgraded tables have the same columns as a new file's.
  tr_test::TempDir fresh_home;
  // Declared after its folder, so it is destroyed first and the database is closed before the
  // folder goes.
  auto fresh = Store::open(fresh_home.path() / "fresh.db");
  for (const auto& t : kTables) EXPECT_EQ(columns(h, t), columns(fresh.handle(), t)) << t;

  // Version 0 has no rows to look for, so its test ends with the schema checks.
  if (version == 0) return;
  auto& s = store();
  auto g = s.goal("g2222a");
  EXPECT_EQ(g.title, "Old goal");
  EXPECT_EQ(g.description, "from v1");
  EXPECT_EQ(g.status, tr_core::model::GoalStatus::planned);
  EXPECT_EQ(tr_core::time::format_store(g.created_at), "2024-01-02 03:04:05+00:00");
  // From version 2 on the file itself holds these values. At version 1 the upgrade adds the
  // columns, and the goal must read as having no repo, no languages and no planner, not as having
  // empty text in them.
  if (version >= 2) {
    EXPECT_EQ(g.repo, "shop");
    // The column holds the single text 'rust,go', which the store splits at the comma.
    EXPECT_EQ(g.languages, (std::vector<std::string>{"rust", "go"}));
    EXPECT_EQ(g.planned_by, "local");
  } else {
    EXPECT_EQ(g.repo, std::nullopt);
    EXPECT_TRUE(g.languages.empty());
    EXPECT_EQ(g.planned_by, std::nullopt);
  }

  auto tasks = s.tasks_for_goal("g2222a");
  // ASSERT stops the test here, as the lines below index into the vector. The rows have positions
  // 0 and 1, so the parent comes first.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, "t2222a");
  EXPECT_EQ(tasks[0].estimate_minutes, 30);
  EXPECT_EQ(tasks[0].depends_on, (std::vector<std::string>{"t2222b"}));
  EXPECT_EQ(tasks[1].parent_id, "t2222a");
  EXPECT_EQ(tasks[1].status, tr_core::model::TaskStatus::done);
  ASSERT_EQ(tasks[1].criteria.size(), 1u);
  EXPECT_EQ(tasks[1].criteria[0].met, true);
  // The fraction comes back with three digits, while the whole second in created_at above is
  // written without one.
  EXPECT_EQ(tr_core::time::format_store(*tasks[1].completed_at), "2024-01-02 03:04:06.500+00:00");
  // kV2 sets started_at on this task by hand. After an upgrade from version 1 it stays empty, even
  // though the task is done.
  EXPECT_EQ(tasks[1].started_at.has_value(), version >= 2);

  auto attempts = s.attempts("t2222b");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].notes, "first");
  EXPECT_EQ(attempts[1].outcome, tr_core::model::Outcome::fail);
  // Below version 4 the attempts had no uid and the upgrade has to make one for each row. The two
  // must differ: a single random value used for both would break the unique index.
  auto uids = rows(h, "SELECT uid FROM attempts ORDER BY id");
  ASSERT_EQ(uids.size(), 2u);
  EXPECT_TRUE(is_hex16(uids[0]) && is_hex16(uids[1])) << uids[0] << " " << uids[1];
  EXPECT_NE(uids[0], uids[1]);
  // The only llm_calls row has ok = 1, so both numbers of the pair are 1.
  EXPECT_EQ(s.llm_success("plan", "local", 20), (std::pair<std::int64_t, std::int64_t>{1, 1}));

  if (version >= 2) {
    auto p = s.pattern("p2222a");
    EXPECT_EQ(p.trigger, "tests flake");
    EXPECT_EQ(p.scope, tr_core::learn::Scope::repo);
    EXPECT_EQ(p.confidence, 0.75);
    EXPECT_EQ(p.source_episode_ids, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(p.uses, 3);
    EXPECT_EQ(s.goal_patterns("g2222a"), (std::vector<std::string>{"p2222a"}));
    // rows() joins the columns with a bar, so each entry reads uid|embed_text|summary, for
    // instance with "liked it" twice after the uid. The summaries contain no bar themselves, which
    // lets two searches split the entry.
    auto eps = rows(h, "SELECT uid, embed_text, summary FROM episodes ORDER BY id");
    ASSERT_EQ(eps.size(), 2u);
    std::set<std::string> episode_uids;
    for (const auto& e : eps) {
      auto bar = e.find('|');
      auto uid = e.substr(0, bar);
      EXPECT_TRUE(is_hex16(uid)) << e;
      episode_uids.insert(uid);
      auto rest = e.substr(bar + 1);
      auto bar2 = rest.find('|');
      // For files at version 2 or 3 it is the upgrade that has to copy the summary; from version 4
      // on kV4 has already done it.
      EXPECT_EQ(rest.substr(0, bar2), rest.substr(bar2 + 1)) << "embed_text equals summary";
    }
    // A set drops duplicates, so two entries mean that the uids differ.
    EXPECT_EQ(episode_uids.size(), 2u);
  }
  if (version >= 4) {
    auto peers = s.sync_peers();
    ASSERT_EQ(peers.size(), 1u);
    // The stored text comes back unchanged, with its T between date and time, unlike the store's
    // own time format.
    EXPECT_EQ(peers[0].last_sync_at, "2024-01-02T03:04:09+00:00");
  }
  if (version >= 5) {
    // Vectors stored before are marked as the model's; rows without one are not marked.
    EXPECT_EQ(rows(h, "SELECT id || ' ' || embedder FROM patterns"), std::vector<std::string>{"p2222a minilm"});
    EXPECT_EQ(rows(h, "SELECT kind || ' ' || COALESCE(embedder, '-') FROM episodes ORDER BY id"),
              (std::vector<std::string>{"task minilm", "feedback -"}));
    EXPECT_EQ(rows(h, "SELECT id || ' ' || embedder FROM plan_templates"), std::vector<std::string>{"tpl2222 minilm"});
  } else if (version >= 2) {
    // Before kV5 this pattern had no vector, so the upgrade must leave it unmarked.
    EXPECT_EQ(rows(h, "SELECT COUNT(*) FROM patterns WHERE embedder IS NULL"), std::vector<std::string>{"1"});
  }
  // The upgraded file works like a new one.
  tr_core::context::ProjectContext ctx;
  auto g2 = s.create_goal("After upgrade", "", ctx);
  auto added = s.insert_tasks(g2.id, {new_task("a")});
  auto done = s.complete_task(added[0].id, tr_core::model::Outcome::pass, "");
  // The new goal has this one task, so completing it completes the goal.
  EXPECT_TRUE(done.goal_done);
}

// Covers an empty file and each step in kSteps. A value above 5 would read past the end of that
// array until a further step is added.
INSTANTIATE_TEST_SUITE_P(EveryVersion, MigrateFrom, ::testing::Values(0, 1, 2, 3, 4, 5));

// The dropped table is a probe. If opening a current file ran the schema again, even with IF NOT
// EXISTS, sync_peers would be back.
TEST_F(OpenTest, CurrentFileRunsNoSchemaStatement) {
  store();
  sql(db(), "DROP TABLE sync_peers");
  // Closes the store so that the next db() really opens the file again.
  store_.reset();
  auto* h = db();
  EXPECT_EQ(value(h, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sync_peers'"), "0");
  EXPECT_EQ(value(h, "PRAGMA user_version"), "8");
}

TEST_F(OpenTest, OpeningACurrentFileWritesNothing) {
  store();
  // The store is closed before raw takes its first reading, so what creating the schema committed
  // is already counted in it.
  store_.reset();
  Raw raw(db_path());
  // The number only has meaning when compared on the same connection, so raw stays open while the
  // store is opened and closed again.
  auto before = value(raw, "PRAGMA data_version");
  { auto again = Store::open(db_path()); }
  // Another connection's commit would have changed what this one reads here.
  EXPECT_EQ(value(raw, "PRAGMA data_version"), before);
  EXPECT_EQ(value(raw, "PRAGMA user_version"), "8");
}

// SQLite accepts a negative user_version. The store has to start from the first step then, and
// goal_templates shows that the tables were really made and not just the number set.
TEST_F(OpenTest, NegativeVersionCountsAsNew) {
  {
    // The inner block closes this connection before the store opens the file.
    Raw raw(db_path());
    sql(raw, "PRAGMA user_version = -3");
  }
  EXPECT_EQ(value(db(), "PRAGMA user_version"), "8");
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'goal_templates'"), "1");
}

TEST_F(OpenTest, NewerFileIsRefusedUntouched) {
  {
    Raw raw(db_path());
    // One above the current version, the smallest that must be refused. It has to move up whenever
    // the schema does.
    sql(raw, "PRAGMA user_version = 9");
  }
  EXPECT_EQ(chain_of([&] { Store::open(db_path()); }),
            "opening " + db_path().string() + ": database schema v9 is newer than this build supports (v8)");
  Raw raw(db_path());
  EXPECT_EQ(value(raw, "PRAGMA user_version"), "9");
  // An empty sqlite_master shows that the version is checked before any table is created.
  EXPECT_EQ(value(raw, "SELECT COUNT(*) FROM sqlite_master"), "0");
}

// The upgrade from version 3 needs to create sync_peers, and a table of that name put there
// beforehand makes it fail. A step that fails must leave nothing behind, or the next open would
// start from a half-changed file.
TEST_F(OpenTest, FailedBatchLeavesTheFileAtItsVersion) {
  make_old_store(db_path(), 3);
  {
    Raw raw(db_path());
    sql(raw, "CREATE TABLE sync_peers (x TEXT)");
  }
  EXPECT_EQ(chain_of([&] { Store::open(db_path()); }),
            "opening " + db_path().string() + ": table sync_peers already exists");
  Raw raw(db_path());
  EXPECT_EQ(value(raw, "PRAGMA user_version"), "3");
  // A uid column on attempts would mean that part of the failed upgrade had been kept.
  EXPECT_EQ(value(raw, "SELECT COUNT(*) FROM pragma_table_info('attempts') WHERE name = 'uid'"), "0");
}

TEST_F(OpenTest, CreatesTheFolderChain) {
  // None of the three folders exists yet, so the store has to create them all.
  auto path = home_.path() / "a" / "b" / "c" / "tallowreach.db";
  Store::open(path);
  EXPECT_TRUE(fs::exists(path));
}

// "plain" is a file, so no folder can be made below it. The second part passes a folder as the
// database path, which gets past creating the parent and fails on opening.
TEST_F(OpenTest, ReportsWhatItCouldNotCreateOrOpen) {
  tr_test::write_file(home_.path() / "plain", "x");
  auto bad_parent = home_.path() / "plain" / "sub" / "tallowreach.db";
  // Declared outside the try block because both the message and the causes are looked at
  // afterwards.
  tr_core::Error err("");
  try {
    Store::open(bad_parent);
  } catch (const tr_core::Error& e) {
    err = e;
  }
  EXPECT_EQ(err.message(), "creating " + (home_.path() / "plain" / "sub").string());
  // Only the number of causes is checked, as the wording of the cause comes from the system.
  EXPECT_EQ(err.causes().size(), 1u);

  fs::create_directories(home_.path() / "folder");
  // error_of gives the outer message without its cause, where chain_of would add it after a colon.
  EXPECT_EQ(error_of([&] { Store::open(home_.path() / "folder"); }), "opening " + (home_.path() / "folder").string());
}

TEST_F(OpenTest, FailuresAfterTheFileOpensNameIt) {
  // Each blocker is a folder where the store needs a file of its own; this
  // fails for root too.
  const auto path = db_path().string();
  struct Case {
    std::string blocker;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"tallowreach.db-shm", "attempt to write a readonly database"},
      {"tallowreach.db.lock", "locking " + path + ".lock: Is a directory"},
  };
  for (const auto& c : cases) {
    // Names the blocker in any failure reported from inside the loop.
    SCOPED_TRACE(c.blocker);
    auto blocker = home_.path() / c.blocker;
    // Clears whatever a former opening left under that name, since a folder cannot be created over
    // a file. A missing file is no error here.
    fs::remove(blocker);
    fs::create_directories(blocker);
    EXPECT_EQ(chain_of([&] { Store::open(db_path()); }), "opening " + path + ": " + c.cause);
    // Without this the first blocker would still be there in the second round and cause the
    // failure being tested.
    fs::remove_all(blocker);
  }
  // The file opens once the blocker is gone.
  EXPECT_EQ(value(db(), "PRAGMA user_version"), "8");
}

// The first row gives no uid and the trigger fills it in. The second brings its own, so the
// trigger's WHEN condition is false and the value stays. The third repeats that value and is
// refused by the unique index.
TEST_F(OpenTest, AttemptUidsFromTheTrigger) {
  auto g = make_goal();
  auto t = store().insert_tasks(g.id, {new_task("a")})[0];
  auto* h = db();
  sql(h, "INSERT INTO attempts (task_id, outcome, created_at) VALUES ('" + t.id + "', 'pass', 'x')");
  sql(h, "INSERT INTO attempts (task_id, outcome, created_at, uid) VALUES ('" + t.id +
             "', 'pass', 'x', '00112233aabbccdd')");
  auto uids = rows(h, "SELECT uid FROM attempts ORDER BY id");
  EXPECT_TRUE(is_hex16(uids[0])) << uids[0];
  EXPECT_EQ(uids[1], "00112233aabbccdd");
  EXPECT_THROW(sql(h, "INSERT INTO attempts (task_id, outcome, created_at, uid) VALUES ('" + t.id +
                          "', 'fail', 'x', '00112233aabbccdd')"),
               std::runtime_error);
}

TEST_F(OpenTest, DeletingAGoalTakesItsRowsAndClearsEpisodeLinks) {
  auto g = make_goal();
  auto other = make_goal("Other");
  // Between them the two tasks put rows into tasks, task_deps and criteria, and the failed
  // completion below adds an attempt. Otherwise the zero counts after the delete would prove
  // nothing.
  auto ts = store().insert_tasks(g.id, {new_task("a", std::nullopt, {}, {"c1"}), new_task("b", "a", {"a"})});
  store().complete_task(ts[1].id, tr_core::model::Outcome::fail, "");
  auto* h = db();
  sql(h,
      "INSERT INTO patterns (id, trigger, guidance, scope, confidence, status, origin, last_decay_at, created_at, "
      "updated_at) VALUES ('pat222', 't', 'g', 'global', 0.5, 'approved', 'user', 'x', 'x', 'x')");
  store().set_goal_patterns(g.id, {"pat222"});
  // Links a second goal to the same pattern; its row must outlive the delete.
  store().set_goal_patterns(other.id, {"pat222"});
  // No template with this id exists. goal_templates has a foreign key on the goal but none on
  // template_id.
  store().use_template(g.id, "tpl222");
  sql(h, "INSERT INTO episodes (kind, goal_id, task_id, outcome, summary, created_at) VALUES ('task', '" + g.id +
             "', '" + ts[0].id + "', 'pass', 's', 'x')");

  // Deletes with plain SQL, so the clean-up has to come from the ON DELETE clauses, which work
  // only while foreign keys are switched on for this connection.
  sql(h, "DELETE FROM goals WHERE id = '" + g.id + "'");
  for (const char* table : {"tasks", "task_deps", "criteria", "attempts"})
    EXPECT_EQ(value(h, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  EXPECT_EQ(rows(h, "SELECT goal_id FROM goal_patterns"), (std::vector<std::string>{other.id}));
  EXPECT_EQ(value(h, "SELECT COUNT(*) FROM goal_templates"), "0");
  // Episodes outlive their goal with both links set to NULL. COALESCE makes that visible, as
  // joining a NULL would give NULL for the whole text.
  EXPECT_EQ(value(h, "SELECT COALESCE(goal_id, 'NULL') || ' ' || COALESCE(task_id, 'NULL') FROM episodes"),
            "NULL NULL");
}

// Each statement breaks a single rule: a task depending on itself, an unknown status, an unknown
// outcome and a missing goal. The rest of each row is valid, so nothing else can be the reason for
// the refusal.
TEST_F(OpenTest, ConstraintsRefuseBadRows) {
  auto g = make_goal();
  auto t = store().insert_tasks(g.id, {new_task("a")})[0];
  auto* h = db();
  EXPECT_THROW(sql(h, "INSERT INTO task_deps VALUES ('" + t.id + "', '" + t.id + "')"), std::runtime_error);
  // A CHECK is evaluated for each row changed, so this needs the task inserted above; on an empty
  // table it would succeed.
  EXPECT_THROW(sql(h, "UPDATE tasks SET status = 'paused'"), std::runtime_error);
  EXPECT_THROW(sql(h, "INSERT INTO attempts (task_id, outcome, created_at) VALUES ('" + t.id + "', 'maybe', 'x')"),
               std::runtime_error);
  EXPECT_THROW(sql(h,
                   "INSERT INTO tasks (id, goal_id, title, status, position, created_at, updated_at) "
                   "VALUES ('zzzzzz', 'nogoal', 't', 'todo', 0, 'x', 'x')"),
               std::runtime_error);
}

// Run in a copy of this executable placed where no vec0.so lies beside or above it.
TEST(VectorExtensionChild, DISABLED_Open) {
  // Prints its result and asserts nothing, because the test below reads it from the output. The
  // DISABLED_ prefix keeps it out of ordinary runs, and TALLOWREACH_HOME has to be set by whoever
  // starts it.
  try {
    Store::open(fs::path(std::getenv("TALLOWREACH_HOME")) / "tallowreach.db");
    std::cout << "OPENED\n";
  } catch (const tr_core::Error& e) {
    std::cout << "ERROR " << e.message() << "\n";
  }
}

// Runs a copy of this program from a temporary folder, since the search for the library starts
// beside the executable.
TEST(VectorExtension, MissingLibraryNamesEveryPlaceLookedIn) {
  tr_test::TempDir dir;
  fs::create_directories(dir.path() / "app");
  auto exe = dir.path() / "app" / "store_open_test";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
  fs::permissions(exe, fs::perms::owner_all);
  // Starts the copy with just the child test selected and with the given value for TR_VEC0_PATH.
  auto run = [&](std::optional<std::string> vec0_path) {
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = dir.path().string();
    opts.env["TR_BIN_DIR"] = std::nullopt;
    opts.env["TR_VEC0_PATH"] = std::move(vec0_path);
    return tr_test::run({exe.string(), "--gtest_also_run_disabled_tests", "--gtest_filter=VectorExtensionChild.*"},
                        opts);
  };

  auto missing = (dir.path() / "nowhere" / "vec0.so").string();
  auto r = run(missing);
  // The order is part of the message: beside the program, then the path from TR_VEC0_PATH, then
  // bin in the folder above.
  auto expected = "ERROR vector extension vec0.so not found; looked in: " + (dir.path() / "app" / "vec0.so").string() +
                  ", " + missing + ", " + (dir.path() / "bin" / "vec0.so").string();
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out << r.err;

  // The same copy opens the store once the variable points at a real library, so the first failure
  // was due to the missing file alone.
  auto found = run((tr_test::bin_dir() / "vec0.so").string());
  EXPECT_NE(found.out.find("OPENED"), std::string::npos) << found.out << found.err;
}
