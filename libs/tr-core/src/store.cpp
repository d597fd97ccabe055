// Opening the store: the vector extension, the connection's settings and the
// schema migrations.
#include "tr_core/store.hpp"

#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "store/impl.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/home.hpp"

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
  const Bundle bundle = Bundle::current();
  if (bundle.vec0) out.push_back(*bundle.vec0);
  if (bundle.bin) out.push_back(*bundle.bin / "vec0.so");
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
      vec0_error = Error(fmt::format("loading the vector extension {}", path.string()), {why ? why : "unknown error"});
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

void check_version(std::int64_t v) {
  if (v > kSchemaVersion) fail("database schema v{} is newer than this build supports (v{})", v, kSchemaVersion);
}

}  // namespace

void add_schema(db::Schema& schema) {
  schema.add(1, R"sql(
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
)sql");
  schema.add(2, R"sql(
ALTER TABLE goals ADD COLUMN repo TEXT;
ALTER TABLE goals ADD COLUMN languages TEXT NOT NULL DEFAULT '';
ALTER TABLE goals ADD COLUMN planned_by TEXT;
ALTER TABLE tasks ADD COLUMN started_at TEXT;
)sql");
  schema.add(4, R"sql(
ALTER TABLE attempts ADD COLUMN uid TEXT;
UPDATE attempts SET uid = lower(hex(randomblob(8)));
CREATE UNIQUE INDEX attempts_uid ON attempts(uid);
CREATE TRIGGER attempts_uid AFTER INSERT ON attempts WHEN NEW.uid IS NULL
BEGIN
  UPDATE attempts SET uid = lower(hex(randomblob(8))) WHERE id = NEW.id;
END;
)sql");
  schema.add(5, R"sql(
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
)sql");
  // Which embedder made each stored vector; earlier vectors came from the model.
  schema.add(6, R"sql(
ALTER TABLE plan_templates ADD COLUMN embedder TEXT;
UPDATE plan_templates SET embedder = 'minilm';
)sql");
  // Next tasks: the open goals in their order, and each goal's tasks in progress.
  schema.add(7, R"sql(
CREATE INDEX goals_open ON goals(created_at, id) WHERE status NOT IN ('done','archived');
CREATE INDEX tasks_in_progress ON tasks(goal_id, position) WHERE status = 'in_progress';
)sql");
}

Time time_at(const db::Row& row, int i) { return row.parsed(i, time::parse_store, "time"); }

std::optional<Time> opt_time_at(const db::Row& row, int i) { return row.opt_parsed(i, time::parse_store, "time"); }

void register_vector_extension() {
  std::call_once(vec0_once, load_vec0);
  if (vec0_error) throw *vec0_error;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

sqlite3* Store::handle() const { return impl_->db.getHandle(); }

SQLite::Database& Store::connection() const { return impl_->db; }

void Store::make_room_for_vectors() { db::script(connection(), "PRAGMA cache_size = -65536"); }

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
                          SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX, 5000);
      {
        auto st = prepare(db, "PRAGMA journal_mode = WAL");
        st.executeStep();
      }
      auto impl = std::make_unique<Impl>(std::move(db));
      migrate(impl->db);
      return Store(std::move(impl));
    });
  });
}

void Store::migrate(SQLite::Database& db) {
  script(db, "PRAGMA foreign_keys = 1");
  auto v = user_version(db);
  check_version(v);
  // A current file is left as it is: writing the same version again would make
  // every reading command a write transaction, with its syncs.
  if (v == kSchemaVersion) return;
  // The whole upgrade is one write transaction, and the version is read again
  // inside it: of two processes upgrading the same file at once, the second
  // finds the work done.
  WriteTx tx(db);
  v = user_version(db);
  check_version(v);
  schema().run(db, static_cast<int>(v), kSchemaVersion);
  set_user_version(db, kSchemaVersion);
  tx.commit();
}

}  // namespace tr_core::store
