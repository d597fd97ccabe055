// Opening the store: the vector extension, the connection's settings and the
// schema migrations.
#include "tr_core/store.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "store/impl.hpp"
#include "tr_core/home.hpp"
#include "tr_core/base/platform.hpp"

namespace tr_core::store {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// ---- Vector extension -------------------------------------------------------

fs::path exe_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

std::vector<fs::path> vec0_candidates() {
  std::vector<fs::path> out;
  auto dir = exe_dir();
  if (!dir.empty()) out.push_back(dir / "vec0.so");
  if (const char* p = std::getenv("TR_VEC0_PATH"); p && *p) out.emplace_back(p);
  if (const char* p = std::getenv("TR_BIN_DIR"); p && *p) out.push_back(fs::path(p) / "vec0.so");
  if (!dir.empty()) out.push_back(dir.parent_path() / "bin" / "vec0.so");
  return out;
}

std::once_flag vec0_once;
std::optional<Error> vec0_error;

void load_vec0() {
  auto candidates = vec0_candidates();
  std::string looked;
  for (const auto& path : candidates) {
    if (!looked.empty()) looked += ", ";
    looked += path.string();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      vec0_error = Error(fmt::format("loading the vector extension {}", path.string()),
                         {why ? why : "unknown error"});
      return;
    }
    void* init = ::dlsym(handle, "sqlite3_vec_init");
    if (!init) {
      vec0_error = Error(fmt::format("the vector extension {} has no sqlite3_vec_init", path.string()));
      return;
    }
    // The handle stays open for the life of the process.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(init));
    return;
  }
  vec0_error = Error(fmt::format("vector extension vec0.so not found; looked in: {}", looked));
}

// ---- Schema ---------------------------------------------------------------------

constexpr const char* kBatch1 = R"sql(
CREATE TABLE goals (
  id          TEXT PRIMARY KEY,
  title       TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  status      TEXT NOT NULL CHECK (status IN ('open','planned','done','archived')),
  created_at  TEXT NOT NULL,
  updated_at  TEXT NOT NULL
);
CREATE TABLE tasks (
  id               TEXT PRIMARY KEY,
  goal_id          TEXT NOT NULL REFERENCES goals(id) ON DELETE CASCADE,
  parent_id        TEXT REFERENCES tasks(id) ON DELETE CASCADE,
  title            TEXT NOT NULL,
  description      TEXT NOT NULL DEFAULT '',
  status           TEXT NOT NULL CHECK (status IN ('todo','in_progress','blocked','done','cancelled')),
  position         INTEGER NOT NULL,
  estimate_minutes INTEGER,
  created_at       TEXT NOT NULL,
  updated_at       TEXT NOT NULL,
  completed_at     TEXT
);
CREATE INDEX tasks_goal ON tasks(goal_id, position);
CREATE INDEX tasks_parent ON tasks(parent_id);
CREATE TABLE task_deps (
  task_id    TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  depends_on TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  PRIMARY KEY (task_id, depends_on),
  CHECK (task_id <> depends_on)
);
CREATE TABLE criteria (
  task_id  TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  text     TEXT NOT NULL,
  met      INTEGER,
  PRIMARY KEY (task_id, position)
);
CREATE TABLE attempts (
  id         INTEGER PRIMARY KEY,
  task_id    TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  outcome    TEXT NOT NULL CHECK (outcome IN ('pass','fail')),
  notes      TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX attempts_task ON attempts(task_id);
CREATE TABLE llm_calls (
  id            INTEGER PRIMARY KEY,
  purpose       TEXT NOT NULL,
  backend       TEXT NOT NULL,
  model         TEXT NOT NULL,
  ok            INTEGER NOT NULL,
  error         TEXT,
  input_tokens  INTEGER,
  output_tokens INTEGER,
  duration_ms   INTEGER NOT NULL,
  created_at    TEXT NOT NULL
);
CREATE INDEX llm_calls_route ON llm_calls(purpose, backend, id);
)sql";

constexpr const char* kBatch2 = R"sql(
ALTER TABLE goals ADD COLUMN repo TEXT;
ALTER TABLE goals ADD COLUMN languages TEXT NOT NULL DEFAULT '';
ALTER TABLE goals ADD COLUMN planned_by TEXT;
ALTER TABLE tasks ADD COLUMN started_at TEXT;
CREATE TABLE patterns (
  seq                INTEGER PRIMARY KEY, -- stable rowid for pattern_vec
  id                 TEXT NOT NULL UNIQUE,
  trigger            TEXT NOT NULL,
  guidance           TEXT NOT NULL,
  scope              TEXT NOT NULL CHECK (scope IN ('global','repo','language','site')),
  scope_value        TEXT NOT NULL DEFAULT '',
  confidence         REAL NOT NULL,
  status             TEXT NOT NULL CHECK (status IN ('pending','approved','rejected')),
  origin             TEXT NOT NULL CHECK (origin IN ('learned','user')),
  source_episode_ids TEXT NOT NULL DEFAULT '[]',
  uses               INTEGER NOT NULL DEFAULT 0,
  last_used_at       TEXT,
  last_decay_at      TEXT NOT NULL,
  created_at         TEXT NOT NULL,
  updated_at         TEXT NOT NULL
);
-- Patterns that were given to the planner for a goal.
CREATE TABLE goal_patterns (
  goal_id    TEXT NOT NULL REFERENCES goals(id) ON DELETE CASCADE,
  pattern_id TEXT NOT NULL REFERENCES patterns(id) ON DELETE CASCADE,
  PRIMARY KEY (goal_id, pattern_id)
);
CREATE TABLE episodes (
  id            INTEGER PRIMARY KEY,
  kind          TEXT NOT NULL CHECK (kind IN ('task','replan','feedback','web_test')),
  goal_id       TEXT REFERENCES goals(id) ON DELETE SET NULL,
  task_id       TEXT REFERENCES tasks(id) ON DELETE SET NULL,
  outcome       TEXT NOT NULL CHECK (outcome IN ('pass','fail','corrected','up','down')),
  summary       TEXT NOT NULL,
  details       TEXT NOT NULL DEFAULT '{}',
  duration_secs INTEGER,
  patterns_used TEXT NOT NULL DEFAULT '[]',
  reflected_at  TEXT,
  created_at    TEXT NOT NULL
);
CREATE INDEX episodes_unreflected ON episodes(reflected_at, id);
CREATE VIRTUAL TABLE pattern_vec USING vec0(embedding float[384] distance_metric=cosine);
CREATE VIRTUAL TABLE episode_vec USING vec0(embedding float[384] distance_metric=cosine);
)sql";

constexpr const char* kBatch3 = R"sql(
CREATE TABLE test_runs (
  id         TEXT PRIMARY KEY,
  url        TEXT NOT NULL,
  verify     TEXT NOT NULL,
  name       TEXT NOT NULL,
  status     TEXT NOT NULL CHECK (status IN ('pass','fail')),
  side_path  TEXT,
  task_id    TEXT REFERENCES tasks(id) ON DELETE SET NULL,
  outcome    TEXT NOT NULL,
  visual     TEXT,
  episode_id INTEGER REFERENCES episodes(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX test_runs_created ON test_runs(created_at);
)sql";

constexpr const char* kBatch4 = R"sql(
ALTER TABLE attempts ADD COLUMN uid TEXT;
ALTER TABLE episodes ADD COLUMN uid TEXT;
ALTER TABLE episodes ADD COLUMN embed_text TEXT NOT NULL DEFAULT '';
UPDATE attempts SET uid = lower(hex(randomblob(8)));
UPDATE episodes SET uid = lower(hex(randomblob(8))), embed_text = summary;
CREATE UNIQUE INDEX attempts_uid ON attempts(uid);
CREATE UNIQUE INDEX episodes_uid ON episodes(uid);
CREATE TRIGGER attempts_uid AFTER INSERT ON attempts WHEN NEW.uid IS NULL
BEGIN
  UPDATE attempts SET uid = lower(hex(randomblob(8))) WHERE id = NEW.id;
END;
CREATE TRIGGER episodes_uid AFTER INSERT ON episodes WHEN NEW.uid IS NULL
BEGIN
  UPDATE episodes SET uid = lower(hex(randomblob(8))) WHERE id = NEW.id;
END;
CREATE TABLE sync_peers (
  id           TEXT PRIMARY KEY,
  addr         TEXT NOT NULL,
  last_sync_at TEXT,
  last_error   TEXT
);
)sql";

constexpr const char* kBatch5 = R"sql(
CREATE TABLE plan_templates (
  id          TEXT PRIMARY KEY,
  goal_text   TEXT NOT NULL,
  repo        TEXT,
  embedding   BLOB NOT NULL,
  tasks       TEXT NOT NULL, -- JSON [NewTask], keyed by the source goal's task ids
  source_goal TEXT NOT NULL,
  uses        INTEGER NOT NULL DEFAULT 0,
  successes   INTEGER NOT NULL DEFAULT 1,
  failures    INTEGER NOT NULL DEFAULT 0,
  created_at  TEXT NOT NULL
);
CREATE TABLE goal_templates (
  goal_id     TEXT PRIMARY KEY REFERENCES goals(id) ON DELETE CASCADE,
  template_id TEXT NOT NULL
);
)sql";

// Which embedder made each stored vector; earlier vectors came from the model.
constexpr const char* kBatch6 = R"sql(
ALTER TABLE patterns ADD COLUMN embedder TEXT;
ALTER TABLE episodes ADD COLUMN embedder TEXT;
ALTER TABLE plan_templates ADD COLUMN embedder TEXT;
UPDATE patterns SET embedder = 'minilm' WHERE seq IN (SELECT rowid FROM pattern_vec);
UPDATE episodes SET embedder = 'minilm' WHERE id IN (SELECT rowid FROM episode_vec);
UPDATE plan_templates SET embedder = 'minilm';
)sql";

constexpr const char* kBatches[] = {kBatch1, kBatch2, kBatch3, kBatch4, kBatch5, kBatch6};

std::int64_t user_version(SQLite::Database& db) {
  SQLite::Statement st(db, "PRAGMA user_version");
  st.executeStep();
  return st.getColumn(0).getInt64();
}

void write_version(SQLite::Database& db) { db.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); }

void check_version(std::int64_t v) {
  if (v > kSchemaVersion)
    fail("database schema v{} is newer than this build supports (v{})", v, kSchemaVersion);
}

}  // namespace

void register_vector_extension() {
  std::call_once(vec0_once, load_vec0);
  if (vec0_error) throw *vec0_error;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

sqlite3* Store::handle() const { return impl_->db.getHandle(); }

Store Store::open_default(const Home& home) { return open(home.store_path()); }

Store Store::open(const fs::path& path) {
  register_vector_extension();

  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw Error(fmt::format("creating {}", path.parent_path().string()), {ec.message()});
  }

  return with_context(fmt::format("opening {}", path.string()), [&] {
    // Processes set the file up one at a time: switching a new file to WAL
    // fails at once, without waiting for the busy timeout, while another
    // process holds a lock on it.
    auto setup = platform::lock_file(fs::path(path) += ".lock");
    return guard([&] {
      // The busy timeout is set as the connection opens, before the journal
      // mode is changed.
      SQLite::Database db(path.string(),
                          SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
                          5000);
      {
        SQLite::Statement st(db, "PRAGMA journal_mode = WAL");
        st.executeStep();
      }
      // Room for the vector tables' pages, so that nearest-neighbour searches of a
      // long-lived connection read them from memory; allocated only as used.
      db.exec("PRAGMA cache_size = -65536");
      auto impl = std::make_unique<Impl>(std::move(db));
      migrate(impl->db);
      return Store(std::move(impl));
    });
  });
}

void Store::migrate(SQLite::Database& db) {
  db.exec("PRAGMA foreign_keys = 1");
  auto v = user_version(db);
  check_version(v);
  if (v == kSchemaVersion) {
    write_version(db);
    return;
  }
  // The whole upgrade is one write transaction, and the version is read again
  // inside it: of two processes upgrading the same file at once, the second
  // finds the work done.
  WriteTx tx(db);
  v = user_version(db);
  check_version(v);
  for (int batch = 1; batch <= kSchemaVersion; ++batch) {
    if (batch > v) db.exec(kBatches[batch - 1]);
  }
  write_version(db);
  tx.commit();
}

}  // namespace tr_core::store
