#include "tr_memory/ledger.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "tr_core/base/bm25.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/stem.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/embed.hpp"

namespace tr_memory::ledger {

namespace {

std::string now_text() { return tr_core::time::format_whole_seconds(tr_core::time::now()); }

std::vector<Episode> read_episodes(SQLite::Statement& st) {
  std::vector<Episode> out;
  while (st.executeStep()) out.push_back(Episode::from_json(st.getColumn(0).getString()));
  return out;
}

void check_params(const SQLite::Statement& st, std::size_t given) {
  int needed = st.getBindParameterCount();
  if (static_cast<std::size_t>(needed) != given)
    tr_core::fail("wrong number of parameters for the statement: got {}, needed {}", given, needed);
}

std::vector<Episode> select(const SQLite::Database& db, Sql clause, const std::vector<std::string>& params) {
  auto st = tr_core::db::prepare_joined(db, {"SELECT json FROM episodes WHERE ", clause});
  check_params(st, params.size());
  for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
  return read_episodes(st);
}

bool is_word_char(char32_t c) { return c == U'_' || tr_core::unicode::is_alnum(c); }

std::optional<std::int64_t> one_number(SQLite::Database& db, Sql sql) {
  auto st = tr_core::db::prepare(db, sql);
  if (!st.executeStep() || st.getColumn(0).isNull()) return std::nullopt;
  return st.getColumn(0).getInt64();
}

// Reads the full-text rows again into "episodes_fts_rows".
void rebuild_fts_rows(SQLite::Database& db) {
  tr_core::db::script(db,
                      "DELETE FROM episodes_fts_rows;"
                      "INSERT INTO episodes_fts_rows (uuid, row) SELECT uuid, rowid FROM episodes_fts");
}

// A writer that does not keep "episodes_fts_rows" (an earlier version) adds its row
// after the last one, so the last rows of both tables differ once it has written.
void check_fts_rows(SQLite::Database& db) {
  const auto last_text = one_number(db, "SELECT rowid FROM episodes_fts ORDER BY rowid DESC LIMIT 1");
  const auto last_kept = one_number(db, "SELECT max(row) FROM episodes_fts_rows");
  if (last_text != last_kept) rebuild_fts_rows(db);
}

std::vector<std::int64_t> fts_rows_of(SQLite::Statement& rows, const std::string& uuid) {
  std::vector<std::int64_t> out;
  rows.reset();
  rows.bind(1, uuid);
  while (rows.executeStep()) out.push_back(rows.getColumn(0).getInt64());
  rows.reset();
  return out;
}

// Whether each of the rows is a full-text row of the uuid.
bool rows_hold(SQLite::Database& db, const std::vector<std::int64_t>& rows, const std::string& uuid) {
  if (rows.empty()) return true;
  auto st = tr_core::db::prepare(db, "SELECT uuid FROM episodes_fts WHERE rowid = ?1");
  for (const std::int64_t row : rows) {
    st.reset();
    st.bind(1, row);
    if (!st.executeStep() || st.getColumn(0).getString() != uuid) return false;
  }
  return true;
}

}  // namespace

std::string_view Ingest::name() const {
  switch (v_) {
    case pending:
      return "pending";
    case attempted:
      return "attempted";
    case done:
      break;
  }
  return "done";
}

namespace {

// The connections kept by keep_connections, with the file each was opened on.
struct Kept {
  std::string path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::unique_ptr<SQLite::Database> db;
  // Destroyed first: its statements are finalized before the connection closes.
  std::unique_ptr<KeptStatements> statements;
};

struct Pool {
  std::mutex lock;
  bool on = false;
  std::vector<Kept> idle;
};

// Never destroyed: a connection dropped while the process exits finds it still there.
Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(st.st_dev, st.st_ino);
}

}  // namespace

// The statements prepared on one connection, by their SQL text (which the program holds).
struct KeptStatements {
  struct Entry {
    SQLite::Statement st;
    bool in_use = false;
  };
  std::unordered_map<std::string_view, std::unique_ptr<Entry>> by_text;
};

KeptStatement::KeptStatement(KeptStatement&& other) noexcept
    : own_(std::move(other.own_)), st_(own_ ? &*own_ : other.st_), in_use_(std::exchange(other.in_use_, nullptr)) {
  other.own_.reset();
  other.st_ = nullptr;
}

KeptStatement::~KeptStatement() {
  if (in_use_ == nullptr) return;
  (void)st_->tryReset();
  try {
    st_->clearBindings();
  } catch (const SQLite::Exception&) {
    // SQLite's clearing of the parameters does not fail.
  }
  *in_use_ = false;
}

KeptStatement Ledger::kept(Sql sql) const {
  auto& by_text = statements_->by_text;
  auto it = by_text.find(sql.text());
  if (it == by_text.end()) {
    auto entry = std::make_unique<KeptStatements::Entry>(KeptStatements::Entry{SQLite::Statement(*db_, sql.text())});
    it = by_text.emplace(sql.text(), std::move(entry)).first;
  }
  KeptStatements::Entry& entry = *it->second;
  if (entry.in_use) return KeptStatement(SQLite::Statement(*db_, sql.text()));
  entry.in_use = true;
  return KeptStatement(&entry.st, &entry.in_use);
}

Ledger::Ledger(std::unique_ptr<SQLite::Database> db, std::unique_ptr<KeptStatements> statements, Identity identity)
    : db_(std::move(db)), statements_(std::move(statements)), identity_(std::move(identity)) {}
Ledger::Ledger(Ledger&& other) noexcept
    : db_(std::move(other.db_)), statements_(std::move(other.statements_)), identity_(std::move(other.identity_)) {}
Ledger& Ledger::operator=(Ledger&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::move(other.db_);
    statements_ = std::move(other.statements_);
    identity_ = std::move(other.identity_);
  }
  return *this;
}
Ledger::~Ledger() { release(); }

void Ledger::keep_connections() {
  const std::lock_guard hold(pool().lock);
  pool().on = true;
}

// Kept for the next open when keeping is on and nothing of the connection is in use.
void Ledger::release() {
  if (!db_) return;
  if (identity_.path.empty()) {
    statements_.reset();
    db_.reset();
    return;
  }
  sqlite3* handle = db_->getHandle();
  // The full-text table keeps statements of its own; none may be left running.
  bool running = sqlite3_get_autocommit(handle) == 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(handle, nullptr); st != nullptr && !running;
       st = sqlite3_next_stmt(handle, st))
    running = sqlite3_stmt_busy(st) != 0;
  if (running) {
    statements_.reset();
    db_.reset();
    return;
  }
  std::optional<Kept> dropped;
  const std::lock_guard hold(pool().lock);
  if (pool().idle.size() >= 4) {
    dropped = std::move(pool().idle.front());
    pool().idle.erase(pool().idle.begin());
  }
  pool().idle.push_back(
      Kept{std::move(identity_.path), identity_.dev, identity_.ino, std::move(db_), std::move(statements_)});
}

// The learnings with their sharing and search index, named values, the
// write-back queue, upkeep marks and learning use.
void add_schema(tr_core::db::Schema& schema) {
  schema.add(
      1,
      "CREATE TABLE IF NOT EXISTS episodes (uuid TEXT PRIMARY KEY, space TEXT NOT NULL, author TEXT NOT NULL, "
      "created_at TEXT NOT NULL, project TEXT, json TEXT NOT NULL, origin TEXT NOT NULL, session_id TEXT, "
      "ingest TEXT NOT NULL DEFAULT 'pending', batch TEXT);"
      "CREATE INDEX IF NOT EXISTS episodes_batch ON episodes(space, origin, batch);"
      "CREATE INDEX IF NOT EXISTS episodes_project ON episodes(project, created_at);"
      "CREATE TABLE IF NOT EXISTS batches (uuid TEXT PRIMARY KEY, key TEXT NOT NULL UNIQUE, "
      "pushed INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS seen_objects (key TEXT PRIMARY KEY, seen_at TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, transcript TEXT, cwd TEXT, state TEXT NOT NULL, "
      "updated_at TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS vectors (uuid TEXT PRIMARY KEY, vec BLOB NOT NULL);"
      "CREATE VIRTUAL TABLE IF NOT EXISTS episodes_fts USING fts5(uuid UNINDEXED, text);"
      "CREATE TABLE IF NOT EXISTS episode_meta (uuid TEXT PRIMARY KEY, dup_of TEXT, stale TEXT, topic TEXT);"
      "CREATE TABLE IF NOT EXISTS episode_uses (uuid TEXT NOT NULL, via TEXT NOT NULL, at TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS episode_uses_uuid ON episode_uses(uuid);");
  schema.add_column(1, "SELECT ingest_at FROM episodes LIMIT 0", "ALTER TABLE episodes ADD COLUMN ingest_at TEXT");
  // Which embedder made each vector; those stored before were the model's.
  static_assert(tr_core::embed::kEarlierModelId == "minilm");
  schema.add_column(1, "SELECT embedder FROM vectors LIMIT 0",
                    "ALTER TABLE vectors ADD COLUMN embedder TEXT NOT NULL DEFAULT 'minilm'");
  // Deleted vectors counted: after a deletion a new row may take the rowid of an old one.
  schema.add_column(1, "SELECT n FROM vector_deletions LIMIT 0",
                    "CREATE TABLE IF NOT EXISTS vector_deletions (id INTEGER PRIMARY KEY CHECK (id = 1), n INTEGER "
                    "NOT NULL);"
                    "INSERT OR IGNORE INTO vector_deletions VALUES (1, 0);"
                    "CREATE TRIGGER IF NOT EXISTS vectors_deleted AFTER DELETE ON vectors "
                    "BEGIN UPDATE vector_deletions SET n = n + 1; END;");
  // The full-text rows of each learning by rowid: the full-text table finds rows by
  // uuid only by reading them all. Filled once from the rows already there.
  schema.add_column(1, "SELECT row FROM episodes_fts_rows LIMIT 0",
                    "CREATE TABLE IF NOT EXISTS episodes_fts_rows (uuid TEXT NOT NULL, row INTEGER NOT NULL UNIQUE, "
                    "PRIMARY KEY (uuid, row)) WITHOUT ROWID;"
                    "INSERT OR IGNORE INTO episodes_fts_rows (uuid, row) SELECT uuid, rowid FROM episodes_fts;");
  // Every change to the learnings' uuids and to the vectors counted, whoever writes, so
  // that a long-lived reader tells by one row whether what it keeps is still current.
  // The token tells this file's counts from those of another file.
  schema.add_column(
      1, "SELECT token FROM index_changes LIMIT 0",
      "CREATE TABLE IF NOT EXISTS index_changes (id INTEGER PRIMARY KEY CHECK (id = 1), token TEXT NOT NULL, "
      "episodes INTEGER NOT NULL, vectors INTEGER NOT NULL);"
      "INSERT OR IGNORE INTO index_changes VALUES (1, lower(hex(randomblob(16))), 0, 0);"
      "CREATE TRIGGER IF NOT EXISTS episodes_added AFTER INSERT ON episodes "
      "BEGIN UPDATE index_changes SET episodes = episodes + 1; END;"
      "CREATE TRIGGER IF NOT EXISTS episodes_removed AFTER DELETE ON episodes "
      "BEGIN UPDATE index_changes SET episodes = episodes + 1; END;"
      "CREATE TRIGGER IF NOT EXISTS episodes_renamed AFTER UPDATE OF uuid ON episodes "
      "BEGIN UPDATE index_changes SET episodes = episodes + 1; END;"
      "CREATE TRIGGER IF NOT EXISTS vectors_added AFTER INSERT ON vectors "
      "BEGIN UPDATE index_changes SET vectors = vectors + 1; END;"
      "CREATE TRIGGER IF NOT EXISTS vectors_removed AFTER DELETE ON vectors "
      "BEGIN UPDATE index_changes SET vectors = vectors + 1; END;"
      "CREATE TRIGGER IF NOT EXISTS vectors_changed AFTER UPDATE ON vectors "
      "BEGIN UPDATE index_changes SET vectors = vectors + 1; END;");
}

Ledger Ledger::open(const std::filesystem::path& path) {
  Identity identity;
  {
    std::optional<Kept> stale;
    const std::lock_guard hold(pool().lock);
    if (pool().on) {
      identity.path = path.string();
      const auto now = file_identity(identity.path);
      auto& idle = pool().idle;
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if (it->path != identity.path) continue;
        if (now && now->first == it->dev && now->second == it->ino) {
          identity.dev = it->dev;
          identity.ino = it->ino;
          auto db = std::move(it->db);
          auto statements = std::move(it->statements);
          idle.erase(it);
          return Ledger(std::move(db), std::move(statements), std::move(identity));
        }
        // Another file has taken the path: this connection reads the one that was there.
        stale = std::move(*it);
        idle.erase(it);
        break;
      }
    }
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw tr_core::Error(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  }
  // Processes set the file up one at a time: switching a new file to WAL fails
  // at once, without waiting for the busy timeout, while another process holds
  // a lock on it.
  auto setup = tr_core::with_context(fmt::format("opening {}", path.string()), [&] {
    return tr_core::platform::lock_file(std::filesystem::path(path) += ".lock");
  });
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(path.string(),
                                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
  } catch (const SQLite::Exception& e) {
    throw tr_core::Error(fmt::format("open ledger {}", path.string()), {e.what()});
  }
  tr_core::with_context(fmt::format("opening {}", path.string()), [&] {
    tr_core::db::guard([&] {
      db->setBusyTimeout(5000);
      tr_core::db::script(*db, "PRAGMA journal_mode=WAL");
      // Searches read every stored vector: map the file rather than copy it in.
      tr_core::db::script(*db, "PRAGMA mmap_size=1073741824");
      // Short-lived processes (the hooks) leave the write-ahead log to the checkpoints
      // that commits run, rather than copying it back each time they close.
      sqlite3_db_config(db->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      schema().run(*db, 0, 1);
      tr_core::bm25::register_text_pass(*db, path.string());
    });
  });
  if (!identity.path.empty()) {
    // The file as opened; one that cannot be told is not kept.
    if (const auto opened = file_identity(identity.path)) {
      identity.dev = opened->first;
      identity.ino = opened->second;
    } else {
      identity.path.clear();
    }
  }
  return Ledger(std::move(db), std::make_unique<KeptStatements>(), std::move(identity));
}

// ---- learnings ----

bool Ledger::insert(const Episode& episode, bool pulled, std::optional<std::string_view> session_id) {
  bool added = tr_core::db::guard([&] {
    auto st =
        tr_core::db::prepare(*db_,
                             "INSERT OR IGNORE INTO episodes (uuid, space, author, created_at, project, json, origin, "
                             "session_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    st.bind(1, episode.uuid);
    tr_core::db::bind_one(st, 2, episode.space.name());
    st.bind(3, episode.author);
    st.bind(4, episode.created_at);
    tr_core::db::bind_one(st, 5, episode.project);
    st.bind(6, episode.to_json());
    st.bind(7, pulled ? "pulled" : "local");
    if (session_id)
      tr_core::db::bind_one(st, 8, *session_id);
    else
      st.bind(8);
    return st.exec() == 1;
  });
  return added;
}

void Ledger::update(const Episode& episode) {
  tr_core::db::guard([&] {
    tr_core::db::WriteTx tx(*db_);
    auto before = select(*db_, "uuid = ?1", {episode.uuid});
    auto st = tr_core::db::prepare(*db_, "UPDATE episodes SET json = ?2 WHERE uuid = ?1");
    st.bind(1, episode.uuid);
    st.bind(2, episode.to_json());
    st.exec();
    // A new full text is indexed again the next time the index is read.
    if (!before.empty() && before.back().full_text() != episode.full_text()) {
      auto drop = tr_core::db::prepare(*db_, "DELETE FROM vectors WHERE uuid = ?1");
      drop.bind(1, episode.uuid);
      drop.exec();
    }
    tx.commit();
  });
}

std::optional<Episode> Ledger::get(std::string_view uuid) const {
  auto list = select_episodes_with("uuid = ?1", {std::string(uuid)});
  if (list.empty()) return std::nullopt;
  return std::move(list.back());
}

std::vector<Episode> Ledger::all(std::optional<Space> space) const {
  if (space) return select_episodes_with("space = ?1 ORDER BY created_at", {std::string(space->name())});
  return select_episodes("1 ORDER BY created_at");
}

std::int64_t Ledger::count(std::optional<Space> space) const {
  return tr_core::db::guard([&] {
    if (!space) {
      auto st = tr_core::db::prepare(*db_, "SELECT COUNT(*) FROM episodes");
      st.executeStep();
      return st.getColumn(0).getInt64();
    }
    auto st = tr_core::db::prepare(*db_, "SELECT COUNT(*) FROM episodes WHERE space = ?1");
    tr_core::db::bind_one(st, 1, space->name());
    st.executeStep();
    return st.getColumn(0).getInt64();
  });
}

std::vector<Episode> Ledger::local_team() const {
  return select_episodes("space = 'team' AND origin = 'local' ORDER BY created_at");
}

std::vector<Episode> Ledger::recorded_since(std::string_view project, std::string_view since) const {
  return select_episodes_with("origin = 'local' AND project = ?1 AND created_at >= ?2 ORDER BY created_at",
                              {std::string(project), std::string(since)});
}

std::vector<Episode> Ledger::select_episodes(Sql clause) const {
  return tr_core::db::guard([&] { return select(*db_, clause, {}); });
}

std::vector<Episode> Ledger::select_episodes_with(Sql clause, const std::vector<std::string>& params) const {
  return tr_core::db::guard([&] { return select(*db_, clause, params); });
}

// ---- search index ----

void Ledger::index(const Episode& episode, std::span<const float> vector, std::string_view embedder) {
  const Indexed one{episode, vector};
  index(std::span<const Indexed>(&one, 1), embedder);
}

void Ledger::index(std::span<const Indexed> learnings, std::string_view embedder) {
  if (learnings.empty()) return;
  tr_core::db::guard([&] {
    // One transaction, so that two connections indexing the same learning at
    // once leave one full-text row, and a vector never goes in without it.
    tr_core::db::WriteTx tx(*db_);
    check_fts_rows(*db_);
    // Their earlier full-text rows go first, as one lot.
    auto rows = tr_core::db::prepare(*db_, "SELECT row FROM episodes_fts_rows WHERE uuid = ?1");
    std::vector<std::int64_t> earlier;
    for (bool again = true; again;) {
      again = false;
      earlier.clear();
      for (const auto& l : learnings) {
        auto of = fts_rows_of(rows, l.episode.uuid);
        if (!rows_hold(*db_, of, l.episode.uuid)) {
          rebuild_fts_rows(*db_);
          again = true;
          break;
        }
        earlier.insert(earlier.end(), of.begin(), of.end());
      }
    }
    auto drop = tr_core::db::prepare(*db_, "DELETE FROM episodes_fts WHERE rowid = ?1");
    auto forget = tr_core::db::prepare(*db_, "DELETE FROM episodes_fts_rows WHERE row = ?1");
    for (const std::int64_t row : earlier) {
      drop.bind(1, row);
      drop.exec();
      drop.reset();
      forget.bind(1, row);
      forget.exec();
      forget.reset();
    }
    auto put = tr_core::db::prepare(*db_, "INSERT OR REPLACE INTO vectors (uuid, vec, embedder) VALUES (?1, ?2, ?3)");
    auto add = tr_core::db::prepare(*db_, "INSERT INTO episodes_fts (uuid, text) VALUES (?1, ?2)");
    auto keep = tr_core::db::prepare(*db_, "INSERT INTO episodes_fts_rows (uuid, row) VALUES (?1, ?2)");
    for (const auto& l : learnings) {
      auto blob = tr_core::db::float_blob(l.vector);
      put.bind(1, l.episode.uuid);
      tr_core::db::bind_one(put, 2, tr_core::db::Bytes{blob});
      tr_core::db::bind_one(put, 3, embedder);
      put.exec();
      put.reset();
      add.bind(1, l.episode.uuid);
      add.bind(2, l.episode.full_text());
      add.exec();
      add.reset();
      keep.bind(1, l.episode.uuid);
      keep.bind(2, static_cast<std::int64_t>(db_->getLastInsertRowid()));
      keep.exec();
      keep.reset();
    }
    tx.commit();
  });
}

std::vector<std::pair<std::string, std::vector<float>>> Ledger::vectors(std::string_view embedder) const {
  std::vector<std::pair<std::string, std::vector<float>>> out;
  each_vector(embedder, [&](std::string_view uuid, std::span<const float> vec) {
    out.emplace_back(std::string(uuid), std::vector<float>(vec.begin(), vec.end()));
  });
  return out;
}

void Ledger::each_vector(std::string_view embedder,
                         const std::function<void(std::string_view, std::span<const float>)>& each) const {
  tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(*db_, "SELECT uuid, vec FROM vectors WHERE embedder = ?1");
    tr_core::db::bind_one(st, 1, embedder);
    // One buffer for every row: a blob need not be aligned for floats.
    std::vector<float> vec;
    while (st.executeStep()) {
      auto col = st.getColumn(1);
      const void* blob = col.getBlob();
      vec.resize(static_cast<std::size_t>(col.getBytes()) / sizeof(float));
      if (!vec.empty()) std::memcpy(vec.data(), blob, vec.size() * sizeof(float));
      auto uuid = st.getColumn(0);
      each(std::string_view(uuid.getText(), static_cast<std::size_t>(uuid.getBytes())), vec);
    }
  });
}

namespace {

bool ascii_letters(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// One word of the query as its phrases: the word itself, and any stored word that
// begins with its English stem when the stem has four letters or more, so that
// "formatted" finds "format" and "formatting".
std::vector<std::string> term_phrases(std::string_view word) {
  std::string stem;
  if (ascii_letters(word)) stem = tr_core::text::stem(tr_core::text::ascii_lower(word));
  const std::string quoted = '"' + std::string(word) + '"';
  if (stem.size() < 4) return {quoted};
  if (tr_core::text::ascii_lower(word).starts_with(stem)) return {'"' + stem + "\"*"};
  return {quoted, '"' + stem + "\"*"};
}

// The query's words of two characters or more, each as its phrases.
std::vector<std::vector<std::string>> query_terms(std::string_view query) {
  std::vector<std::vector<std::string>> terms;
  auto flush = [&](std::string_view word) {
    if (word.size() >= 2) terms.push_back(term_phrases(word));
  };
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < query.size();) {
    auto d = tr_core::unicode::decode(query, i);
    bool word = !(d.cp == 0xFFFD && d.len == 1) && is_word_char(d.cp);
    if (word && start == std::string_view::npos) start = i;
    if (!word && start != std::string_view::npos) {
      flush(query.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) flush(query.substr(start));
  return terms;
}

std::string expression(const std::vector<std::vector<std::string>>& terms, std::string_view joiner) {
  std::string expr;
  for (const auto& phrases : terms) {
    if (!expr.empty()) expr += joiner;
    if (phrases.size() == 1) {
      expr += phrases.front();
    } else {
      expr += '(' + phrases[0] + " OR " + phrases[1] + ')';
    }
  }
  return expr;
}

}  // namespace

std::string fts_expression(std::string_view query, std::string_view joiner) {
  return expression(query_terms(query), joiner);
}

namespace {

// The length in tokens of every full-text row, by rowid, as of the change counts of
// "index_changes" (with the file's token): every write of the full-text rows writes the
// vectors too, which the counts follow.
struct TextLengths final : tr_core::bm25::Rows {
  std::vector<std::int64_t> tokens_of;  // -1 for no row

  bool keep(std::int64_t) const override { return true; }
  std::int64_t tokens(std::int64_t id) const override {
    auto i = static_cast<std::size_t>(id);
    return id >= 0 && i < tokens_of.size() ? tokens_of[i] : -1;
  }
};

std::string change_stamp(const Ledger& ledger) {
  const auto stamp = ledger.index_stamp();
  if (!stamp) return {};
  return fmt::format("{} {} {}", stamp->token, stamp->episodes, stamp->vectors);
}

std::shared_ptr<const TextLengths> read_lengths(SQLite::Database& db) {
  auto t = std::make_shared<TextLengths>();
  t->tokens_of = tr_core::bm25::row_tokens(db, "SELECT id, sz FROM episodes_fts_docsize");
  return t;
}

// The row lengths of the file, read again only when its change counts moved; read each time when it
// has none.
std::shared_ptr<const TextLengths> text_lengths(const Ledger& ledger) {
  SQLite::Database& db = ledger.db();
  const std::string stamp = change_stamp(ledger);
  if (stamp.empty()) return read_lengths(db);
  return tr_core::bm25::kept_table<TextLengths>(db.getFilename(), stamp, [&] { return read_lengths(db); });
}

constexpr tr_core::db::Sql kTextPass{
    "SELECT tr_text_pass(episodes_fts, ?2) FROM episodes_fts WHERE episodes_fts MATCH ?1"};
constexpr std::size_t kPhraseRowsKept = 1'000'000;

// What single phrases matched alone, as of a file's change counts: the same for the same
// phrase until the full-text rows change.
struct PhraseTable {
  struct Totals {
    std::int64_t rows = 0;
    std::int64_t tokens = 0;
  };
  std::string stamp;
  std::optional<Totals> totals;  // once any phrase matched a row
  std::size_t kept = 0;          // phrases and their rows, toward kPhraseRowsKept
  std::unordered_map<std::string, std::shared_ptr<const tr_core::bm25::PhraseRows>> of;
};

std::mutex phrase_lock;
std::map<std::string, PhraseTable> phrase_tables;

// The file's table, emptied when it was of another state than `stamp`.
PhraseTable& phrase_table(const std::string& file, const std::string& stamp) {
  PhraseTable& table = phrase_tables[file];
  if (table.stamp != stamp) {
    table = PhraseTable();
    table.stamp = stamp;
  }
  return table;
}

// The rows of the phrase alone, kept for the file's change counts, and the table's totals
// into `totals` once any phrase matched a row; none when the phrase is not one phrase to FTS5.
std::shared_ptr<const tr_core::bm25::PhraseRows> phrase_rows(SQLite::Database& db, const std::string& stamp,
                                                             const tr_core::bm25::Rows& lengths,
                                                             const std::string& phrase,
                                                             std::optional<PhraseTable::Totals>& totals) {
  const std::string file = db.getFilename();
  {
    const std::lock_guard hold(phrase_lock);
    PhraseTable& table = phrase_table(file, stamp);
    if (auto it = table.of.find(phrase); it != table.of.end()) {
      if (table.totals) totals = table.totals;
      return it->second;
    }
  }
  tr_core::bm25::TextPass pass;
  pass.table = &lengths;
  tr_core::bm25::run(db, kTextPass, phrase, pass);
  if (pass.started && pass.phrases != 1) return nullptr;
  auto rows = std::make_shared<tr_core::bm25::PhraseRows>();
  rows->counts.reserve(pass.ids.size());
  for (std::size_t r = 0; r < pass.ids.size(); ++r) rows->counts.push_back(pass.count(r, 0));
  rows->ids = std::move(pass.ids);
  const std::lock_guard hold(phrase_lock);
  PhraseTable& table = phrase_table(file, stamp);
  if (pass.started) {
    table.totals = PhraseTable::Totals{pass.rows, pass.tokens};
    totals = table.totals;
  }
  // A phrase that matched nothing takes room too, so that words never found do not pile up.
  const std::size_t room = 1 + rows->ids.size();
  if (table.kept + room > kPhraseRowsKept) {
    table.of.clear();
    table.kept = 0;
  }
  if (table.of.emplace(phrase, rows).second) table.kept += room;
  return rows;
}

// The pass of an OR of the terms' phrases into `pass`, from the rows of each phrase alone (kept
// from earlier queries); false, leaving `pass` as it was, when it cannot be told so and the OR
// itself must run.
bool or_pass_from_phrases(const Ledger& ledger, const std::vector<std::vector<std::string>>& terms,
                          tr_core::bm25::TextPass& pass) {
  SQLite::Database& db = ledger.db();
  const std::string stamp = change_stamp(ledger);
  if (stamp.empty()) return false;
  std::vector<std::shared_ptr<const tr_core::bm25::PhraseRows>> rows;
  std::optional<PhraseTable::Totals> totals;
  for (const auto& phrases : terms) {
    for (const auto& phrase : phrases) {
      rows.push_back(phrase_rows(db, stamp, *pass.table, phrase, totals));
      if (!rows.back()) return false;
    }
  }
  // No phrase matched a row: the OR matches none either.
  if (!totals) return true;
  std::vector<const tr_core::bm25::PhraseRows*> each;
  each.reserve(rows.size());
  for (const auto& r : rows) each.push_back(r.get());
  tr_core::bm25::TextPass merged;
  merged.table = pass.table;
  merged.count_in_table = pass.count_in_table;
  if (!tr_core::bm25::merge_phrases(merged, each, totals->rows, totals->tokens)) return false;
  pass = std::move(merged);
  return true;
}

}  // namespace

std::vector<std::string> Ledger::text_matches(std::string_view query, std::string_view joiner,
                                              std::int64_t limit) const {
  const auto terms = query_terms(query);
  const std::string expr = expression(terms, joiner);
  if (expr.empty() || limit == 0) return {};
  return tr_core::db::guard([&] {
    // The change counts and every read after them see one state of the file.
    tr_core::db::ReadSnapshot snapshot(*db_);
    // FTS5's bm25 order, computed beside the match: the rows' lengths are kept, and a
    // match that is not an OR of its phrases counts each phrase's rows over the table.
    auto lengths = text_lengths(*this);
    tr_core::bm25::TextPass pass;
    pass.table = lengths.get();
    pass.count_in_table = joiner != " OR ";
    if (pass.count_in_table || !or_pass_from_phrases(*this, terms, pass))
      tr_core::bm25::run(*db_, kTextPass, expr, pass);
    std::vector<std::string> out;
    if (pass.ids.empty()) return out;
    // A negative limit is none, as in SQL.
    const std::size_t take = limit < 0 ? pass.ids.size() : static_cast<std::size_t>(limit);
    auto order = tr_core::bm25::best(pass, tr_core::bm25::bm25_scores(pass), take);
    out.reserve(order.size());
    auto use = statement("SELECT uuid FROM episodes_fts WHERE rowid = ?1");
    SQLite::Statement& uuid = *use;
    for (const std::size_t r : order) {
      uuid.reset();
      uuid.bind(1, pass.ids[r]);
      if (uuid.executeStep()) out.push_back(uuid.getColumn(0).getString());
    }
    return out;
  });
}

// ---- named values ----

std::optional<IndexStamp> Ledger::index_stamp() const {
  auto use = statement("SELECT token, episodes, vectors FROM index_changes");
  SQLite::Statement& st = *use;
  if (!st.executeStep()) return std::nullopt;
  return IndexStamp{st.getColumn(0).getString(), st.getColumn(1).getInt64(), st.getColumn(2).getInt64()};
}

std::optional<std::string> Ledger::get_meta(std::string_view key) const {
  return tr_core::db::guard([&]() -> std::optional<std::string> {
    auto use = statement("SELECT v FROM meta WHERE k = ?1", key);
    SQLite::Statement& st = *use;
    if (!st.executeStep()) return std::nullopt;
    return st.getColumn(0).getString();
  });
}

void Ledger::set_meta(std::string_view key, std::string_view value) {
  tr_core::db::guard([&] {
    auto st =
        statement("INSERT INTO meta (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v", key, value);
    st->exec();
  });
}

void Ledger::bump_meta(std::string_view key) {
  auto old = get_meta(key);
  std::uint64_t next = 1;
  if (old) {
    std::string_view v = *old;
    if (v.starts_with('+')) v.remove_prefix(1);
    bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
    std::uint64_t n = 0;
    if (digits) {
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size() && n < std::numeric_limits<std::uint64_t>::max())
        next = n + 1;
    }
  }
  set_meta(key, std::to_string(next));
}

bool Ledger::first_time(std::string_view key) {
  return tr_core::db::guard([&] {
    auto st = statement("INSERT OR IGNORE INTO meta (k, v) VALUES (?1, ?2)", key, now_text());
    return st->exec() == 1;
  });
}

// ---- team memory sharing ----

void Ledger::create_batch(std::string_view id, std::string_view key, std::span<const Episode> episodes) {
  tr_core::db::guard([&] {
    db_->exec("BEGIN DEFERRED");
    try {
      auto put =
          tr_core::db::prepare(*db_, "INSERT INTO batches (uuid, key, pushed, created_at) VALUES (?1, ?2, 0, ?3)");
      tr_core::db::bind_one(put, 1, id);
      tr_core::db::bind_one(put, 2, key);
      put.bind(3, now_text());
      put.exec();
      for (const auto& e : episodes) {
        auto mark = tr_core::db::prepare(*db_, "UPDATE episodes SET batch = ?2 WHERE uuid = ?1 AND space = 'team'");
        mark.bind(1, e.uuid);
        tr_core::db::bind_one(mark, 2, id);
        mark.exec();
      }
      db_->exec("COMMIT");
    } catch (...) {
      if (sqlite3_get_autocommit(db_->getHandle()) == 0) db_->tryExec("ROLLBACK");
      throw;
    }
  });
}

std::vector<PendingBatch> Ledger::pending_batches() const {
  return tr_core::db::guard([&] {
    std::vector<PendingBatch> out;
    auto st = tr_core::db::prepare(*db_, "SELECT uuid, key FROM batches WHERE pushed = 0 ORDER BY created_at");
    while (st.executeStep()) out.push_back({st.getColumn(0).getString(), st.getColumn(1).getString()});
    return out;
  });
}

void Ledger::mark_pushed(std::string_view id) {
  std::string key = tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(*db_, "UPDATE batches SET pushed = 1 WHERE uuid = ?1 RETURNING key");
    tr_core::db::bind_one(st, 1, id);
    if (!st.executeStep()) throw tr_core::Error("Query returned no rows");
    std::string k = st.getColumn(0).getString();
    while (st.executeStep()) {
    }
    return k;
  });
  mark_seen(key);
}

void Ledger::mark_seen(std::string_view key) {
  tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(*db_, "INSERT OR IGNORE INTO seen_objects (key, seen_at) VALUES (?1, ?2)");
    tr_core::db::bind_one(st, 1, key);
    st.bind(2, now_text());
    st.exec();
  });
}

bool Ledger::is_seen(std::string_view key) const {
  return tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(*db_, "SELECT 1 FROM seen_objects WHERE key = ?1");
    tr_core::db::bind_one(st, 1, key);
    return st.executeStep();
  });
}

std::vector<std::string> Ledger::seen_episode_objects() const {
  return tr_core::db::guard([&] {
    std::vector<std::string> out;
    auto st = tr_core::db::prepare(*db_, "SELECT key FROM seen_objects WHERE key LIKE '%/episodes/%' ORDER BY key");
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  });
}

bool Ledger::has_seen_anything() const {
  return tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(*db_, "SELECT 1 FROM seen_objects LIMIT 1");
    return st.executeStep();
  });
}

// ---- write-back queue ----

void Ledger::queue_writeback(std::string_view session_id, std::string_view transcript, std::string_view cwd) {
  tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(
        *db_,
        "INSERT INTO sessions (id, transcript, cwd, state, updated_at) VALUES (?1, ?2, ?3, 'pending', "
        "?4) ON CONFLICT(id) DO UPDATE SET transcript = excluded.transcript, cwd = excluded.cwd, "
        "updated_at = excluded.updated_at WHERE sessions.state != 'done'");
    tr_core::db::bind_one(st, 1, session_id);
    tr_core::db::bind_one(st, 2, transcript);
    tr_core::db::bind_one(st, 3, cwd);
    st.bind(4, now_text());
    st.exec();
  });
}

std::vector<PendingWriteback> Ledger::pending_writebacks() const {
  return tr_core::db::guard([&] {
    std::vector<PendingWriteback> out;
    auto st = tr_core::db::prepare(
        *db_, "SELECT id, transcript, cwd, updated_at FROM sessions WHERE state = 'pending' ORDER BY updated_at");
    while (st.executeStep())
      out.push_back({tr_core::db::text_or_empty(st.getColumn(0)), tr_core::db::text_or_empty(st.getColumn(1)),
                     tr_core::db::text_or_empty(st.getColumn(2)), tr_core::db::text_or_empty(st.getColumn(3))});
    return out;
  });
}

void Ledger::finish_writeback(std::string_view session_id) {
  tr_core::db::guard([&] {
    auto st =
        tr_core::db::prepare(*db_,
                             "INSERT INTO sessions (id, state, updated_at) VALUES (?1, 'done', ?2) ON CONFLICT(id) DO "
                             "UPDATE SET state = 'done', updated_at = excluded.updated_at");
    tr_core::db::bind_one(st, 1, session_id);
    st.bind(2, now_text());
    st.exec();
  });
}

bool Ledger::writeback_done(std::string_view session_id) const {
  return tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(*db_, "SELECT 1 FROM sessions WHERE id = ?1 AND state = 'done'");
    tr_core::db::bind_one(st, 1, session_id);
    return st.executeStep();
  });
}

// ---- memory-graph ingestion ----

void Ledger::set_ingest(std::string_view uuid, Ingest state) {
  tr_core::db::guard([&] {
    if (state == Ingest::attempted) {
      auto st = tr_core::db::prepare(*db_, "UPDATE episodes SET ingest = ?2, ingest_at = ?3 WHERE uuid = ?1");
      tr_core::db::bind_one(st, 1, uuid);
      tr_core::db::bind_one(st, 2, state.name());
      st.bind(3, now_text());
      st.exec();
    } else {
      auto st = tr_core::db::prepare(*db_, "UPDATE episodes SET ingest = ?2 WHERE uuid = ?1");
      tr_core::db::bind_one(st, 1, uuid);
      tr_core::db::bind_one(st, 2, state.name());
      st.exec();
    }
  });
}

std::vector<ToIngest> Ledger::to_ingest() const {
  return tr_core::db::guard([&] {
    std::vector<ToIngest> out;
    auto st = tr_core::db::prepare(
        *db_, "SELECT json, ingest, ingest_at FROM episodes WHERE ingest != 'done' ORDER BY created_at");
    while (st.executeStep()) {
      ToIngest t{Episode::from_json(st.getColumn(0).getString()), Ingest::pending,
                 tr_core::db::text_or_none(st.getColumn(2))};
      if (tr_core::db::text_or_empty(st.getColumn(1)) == "attempted") t.ingest = Ingest::attempted;
      out.push_back(std::move(t));
    }
    return out;
  });
}

}  // namespace tr_memory::ledger
