/*
 * Keeps the library database: collections with their file lists, the chunks of indexed content
 * with vectors and a full-text index, and a few sets of keys. Files point to content by hash and
 * chunks hang on that hash, so content filed in several places is chunked once. Changes to files
 * or chunks raise the generation number inside their own transaction; the chunk table here and the
 * vector cache in search.cpp are read again when it moves. ChunkWriter gathers many contents into
 * one transaction, and BackgroundCheckpoints moves the log into the file on a second connection
 * while it lives.
 */
#include "store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "tr_core/base/bm25.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"

namespace tr_library::store {

namespace db = tr_core::db;
namespace json = tr_core::json;

namespace {

// Runs at each open, so a statement must leave a file that already has the table as it is;
// changing a column here does not change existing files. chunks_fts stores no text of its own but
// refers to chunks by id, and no trigger links them: code that adds or drops a chunk has to update
// both. generation can hold just the one row.
constexpr db::Sql kLibrarySchema = R"sql(
CREATE TABLE IF NOT EXISTS collections (
  id TEXT PRIMARY KEY,
  manifest TEXT NOT NULL,
  source TEXT,
  pending INTEGER NOT NULL DEFAULT 0,
  version_key TEXT
);
CREATE TABLE IF NOT EXISTS files (
  collection TEXT NOT NULL,
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY (collection, path)
);
CREATE INDEX IF NOT EXISTS files_sha ON files(sha256);
CREATE TABLE IF NOT EXISTS indexed (
  sha256 TEXT PRIMARY KEY,
  state TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY,
  sha256 TEXT NOT NULL,
  n INTEGER NOT NULL,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  text TEXT NOT NULL,
  emb BLOB NOT NULL,
  embedder TEXT NOT NULL DEFAULT '',
  UNIQUE (sha256, n)
);
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(text, content='chunks', content_rowid='id');
CREATE TABLE IF NOT EXISTS uploaded (key TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS seen_versions (key TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS signers (collection TEXT PRIMARY KEY, device TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS generation (one INTEGER PRIMARY KEY CHECK (one = 1), n INTEGER NOT NULL);
INSERT OR IGNORE INTO generation (one, n) VALUES (1, 0);
)sql";

// Log after which a commit copies the log into the file, and after which a background
// checkpoint does while an add writes, in bytes of pages.
constexpr std::int64_t kAutocheckpointBytes = std::int64_t{32} << 20;
// With pages of 16384 bytes this is 512 frames of log, against 2048 for the limit above.
constexpr std::int64_t kBackgroundCheckpointBytes = std::int64_t{8} << 20;

std::int64_t page_bytes(db::Database& d) {
  auto st = db::prepare(d, "PRAGMA page_size");
  // The lower bound of 512 keeps pages_in() from dividing by zero.
  return st.executeStep() ? std::max<std::int64_t>(db::Row(st).integer(0), 512) : 4096;
}

int pages_in(db::Database& d, std::int64_t bytes) { return static_cast<int>(bytes / page_bytes(d)); }

// SQLite does this through the connection's one WAL hook, so the call also replaces a hook set
// before; BackgroundCheckpoints relies on that in its destructor.
void autocheckpoint(db::Database& d) { sqlite3_wal_autocheckpoint(d.getHandle(), pages_in(d, kAutocheckpointBytes)); }

// To be called inside the transaction that makes the change, so that readers get the new number
// and the new rows together.
void bump_generation(db::Database& d) { db::exec(d, "UPDATE generation SET n = n + 1 WHERE one = 1"); }

bool word_char(char32_t cp) { return cp == U'_' || tr_core::unicode::is_alnum(cp); }

// What the word ranking needs of every chunk as of one generation, by chunk id: its content
// and its length in tokens.
struct ChunkTable {
  // contents holds each hash once and content_index gives its position; content_of and tokens_of
  // are indexed by the chunk id itself.
  std::vector<std::string> contents;
  std::unordered_map<std::string, std::int32_t> content_index;
  std::vector<std::int32_t> content_of;  // -1 for no chunk
  std::vector<std::int64_t> tokens_of;   // -1 when the full-text index has no size

  std::int32_t content(std::int64_t id) const {
    auto i = static_cast<std::size_t>(id);
    return id >= 0 && i < content_of.size() ? content_of[i] : -1;
  }
  std::int64_t tokens(std::int64_t id) const {
    auto i = static_cast<std::size_t>(id);
    return id >= 0 && i < tokens_of.size() ? tokens_of[i] : -1;
  }
};

std::shared_ptr<const ChunkTable> load_chunk_table(db::Database& d) {
  auto t = std::make_shared<ChunkTable>();
  auto chunks = db::prepare(d, "SELECT id, sha256 FROM chunks");
  while (chunks.executeStep()) {
    db::Row row(chunks);
    auto id = static_cast<std::size_t>(row.integer(0));
    auto [it, fresh] = t->content_index.try_emplace(row.text(1), static_cast<std::int32_t>(t->contents.size()));
    if (fresh) t->contents.push_back(it->first);
    // The array reaches to the largest id: chunks 2 and 5 give six entries, of which 0, 1, 3 and 4
    // stay -1.
    if (id >= t->content_of.size()) t->content_of.resize(id + 1, -1);
    t->content_of[id] = it->second;
  }
  // Only chunks' rows count.
  t->tokens_of = tr_core::bm25::row_tokens(d, "SELECT id, sz FROM chunks_fts_docsize");
  // Gives both arrays one length: sizes past the last chunk id are cut, missing ones read as -1.
  t->tokens_of.resize(t->content_of.size(), -1);
  return t;
}

// The chunk table of the file as of `generation`, read again only when the generation changed.
std::shared_ptr<const ChunkTable> chunk_table(db::Database& d, const std::string& key, std::int64_t generation) {
  return tr_core::bm25::kept_table<ChunkTable>(key, generation, [&] { return load_chunk_table(d); });
}

// The chunks the word ranking keeps, with their lengths from the chunk table.
class ChunkRows final : public tr_core::bm25::Rows {
 public:
  ChunkRows(const ChunkTable& table, const std::vector<char>* keep) : table_(table), keep_(keep) {}
  bool keep(std::int64_t id) const override {
    // An id without a chunk is refused even when there is no filter; fts() relies on that when it
    // looks up the content of a result.
    std::int32_t c = table_.content(id);
    return c >= 0 && (keep_ == nullptr || (*keep_)[static_cast<std::size_t>(c)] != 0);
  }
  std::int64_t tokens(std::int64_t id) const override { return table_.tokens(id); }

 private:
  const ChunkTable& table_;
  const std::vector<char>* keep_;  // by content; every row when null
};

}  // namespace

json::Ordered to_json(const CollectionInfo& c) {
  return TR_JSON_MEMBERS(json::Ordered, c, id, title, author, updated_at, files, bytes, source, pending);
}

Store::Store(std::filesystem::path path, std::unique_ptr<db::Database> d) : path_(std::move(path)), db_(std::move(d)) {}

Store Store::open(const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) throw tr_core::Error(fmt::format("{}: {}", file.parent_path().string(), ec.message()));
  }
  // Processes set the file up one at a time: switching a new file to WAL fails at
  // once, without waiting for the busy timeout, while another process holds a lock on it.
  auto setup = tr_core::with_context(fmt::format("open {}", file.string()), [&] {
    // For "library.db" the lock file is "library.db.lock"; setup lives until this function
    // returns, so the schema below is also made under the lock.
    return tr_core::platform::lock_file(std::filesystem::path(file) += ".lock");
  });
  std::unique_ptr<db::Database> d;
  try {
    d = std::make_unique<db::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  } catch (const std::exception& e) {
    throw tr_core::Error(fmt::format("open {}", file.string()), {e.what()});
  }
  db::guard([&] {
    // Set first, so that the statements after it wait up to 5 seconds for another connection's
    // lock.
    d->setBusyTimeout(5000);
    // A new file's pages hold several chunk rows each, and its log takes fewer, larger writes;
    // a file made before keeps its own.
    d->exec("PRAGMA page_size = 16384");
    // Comes after page_size, as SQLite cannot change the page size of a file once it is in WAL
    // mode.
    d->exec("PRAGMA journal_mode = WAL");
    // A commit waits for no disk flush: the write-ahead log keeps the file whole through a crash
    // or a power cut, which may undo the last commits only; checkpoints still flush.
    d->exec("PRAGMA synchronous = NORMAL");
    // Adding writes many pages of vectors and index at once: they stay in memory rather than being
    // read again, and go into the file in larger checkpoints, each page once however often it changed.
    d->exec("PRAGMA cache_size = -32768");
    autocheckpoint(*d);
    db::script(*d, kLibrarySchema);
    tr_core::bm25::register_text_pass(*d, "library.db");
  });
  return Store(file, std::move(d));
}

std::vector<Manifest> Store::read_manifests(db::Statement& st) const {
  // The statement must select the manifest as its first column. Manifests marked deleted are
  // included; callers that do not want them filter them out.
  std::vector<Manifest> out;
  while (st.executeStep()) out.push_back(read_manifest(db::Row(st).text_view(0)));
  return out;
}

void Store::put_collection(const Manifest& m, const std::optional<std::string>& source, bool pending,
                           const std::optional<std::string>& version_key) {
  // Replaces the collection's file list as a whole, in one transaction, so readers see the old
  // list or the new one. source and version_key are kept when the new value is null: a collection
  // stored with a source and put again without one keeps it. pending is overwritten either way.
  db::guard([&] {
    db::WriteTx tx(*db_);
    db::exec(*db_, "DELETE FROM files WHERE collection = ?1", m.collection);
    std::string text = write_manifest(m);
    db::exec(*db_,
             "INSERT INTO collections (id, manifest, source, pending, version_key) VALUES (?1, ?2, ?3, ?4, ?5) "
             "ON CONFLICT(id) DO UPDATE SET manifest = excluded.manifest, "
             "source = COALESCE(excluded.source, collections.source), "
             "pending = excluded.pending, version_key = COALESCE(excluded.version_key, collections.version_key)",
             m.collection, text, source, pending, version_key);
    auto insert =
        db::prepare(*db_, "INSERT OR REPLACE INTO files (collection, path, sha256, size) VALUES (?1, ?2, ?3, ?4)");
    for (const auto& f : m.files) {
      db::bind_all(insert, m.collection, f.path, f.sha256, static_cast<std::int64_t>(f.size));
      insert.exec();
      insert.reset();
    }
    // The file lists decide which chunks all_embeddings() returns, so the vector cache is out of
    // date even though no chunk changed.
    bump_generation(*db_);
    tx.commit();
  });
}

std::optional<Manifest> Store::any_manifest(std::string_view id) const {
  return db::guard([&]() -> std::optional<Manifest> {
    auto st = db::prepare(*db_, "SELECT manifest FROM collections WHERE id = ?1", id);
    if (!st.executeStep()) return std::nullopt;
    return read_manifest(db::Row(st).text_view(0));
  });
}

std::optional<Manifest> Store::manifest(std::string_view id) const {
  auto m = any_manifest(id);
  // A deleted collection keeps its row, with a manifest that says so; any_manifest() still returns
  // it.
  if (m && m->deleted) return std::nullopt;
  return m;
}

std::vector<Manifest> Store::all_manifests() const {
  return db::guard([&] {
    auto st = db::prepare(*db_, "SELECT manifest FROM collections ORDER BY id");
    return read_manifests(st);
  });
}

std::vector<Manifest> Store::pending_collections() const {
  return db::guard([&] {
    // Deleted ones are among them, so a deletion can be pending like another version.
    auto st = db::prepare(*db_, "SELECT manifest FROM collections WHERE pending = 1 ORDER BY id");
    return read_manifests(st);
  });
}

std::vector<CollectionInfo> Store::collections() const {
  return db::guard([&] {
    std::vector<CollectionInfo> out;
    auto st = db::prepare(*db_, "SELECT manifest, source, pending FROM collections ORDER BY id");
    while (st.executeStep()) {
      db::Row row(st);
      Manifest m = read_manifest(row.text_view(0));
      if (m.deleted) continue;
      CollectionInfo c{.id = m.collection,
                       .title = m.title,
                       .author = m.author,
                       .updated_at = m.created_at,
                       .files = static_cast<std::int64_t>(m.files.size()),
                       .source = row.opt_text(1),
                       .pending = row.integer(2) == 1};
      // Adds up the listed entries: content filed under two paths counts twice.
      for (const auto& f : m.files) c.bytes += static_cast<std::int64_t>(f.size);
      out.push_back(std::move(c));
    }
    return out;
  });
}

void Store::mark_pushed(std::string_view id, std::string_view version_key) {
  db::guard(
      [&] { db::exec(*db_, "UPDATE collections SET pending = 0, version_key = ?2 WHERE id = ?1", id, version_key); });
  // Runs after the update and apart from it. For an id that is not stored the update changes
  // nothing, and the key is still marked.
  mark_seen(version_key);
}

std::optional<FileEntry> Store::file(std::string_view collection, std::string_view path) const {
  return db::guard([&]() -> std::optional<FileEntry> {
    // The outer join keeps a file whose content has no row in indexed. The flag comes from this
    // database, not from the manifest's own: state "none" and a missing row both give false.
    auto st = db::prepare(*db_,
                          "SELECT f.path, f.sha256, f.size, i.state FROM files f LEFT JOIN indexed i ON i.sha256 = "
                          "f.sha256 WHERE f.collection = ?1 AND f.path = ?2",
                          collection, path);
    if (!st.executeStep()) return std::nullopt;
    db::Row row(st);
    return FileEntry{.path = row.text(0),
                     .sha256 = row.text(1),
                     .size = static_cast<std::uint64_t>(row.integer(2)),
                     .indexed = row.opt_text(3) == std::optional<std::string>("indexed")};
  });
}

namespace {

// The text as a LIKE pattern matches it literally, with a backslash as the escape.
std::string like_literal(std::string_view text) {
  // "50%_a" becomes "50\%\_a"; the queries name the same escape character.
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::vector<PathMatch> Store::files_matching(std::string_view text, const std::optional<std::string>& collection,
                                             std::int64_t limit) const {
  // LIKE ignores the case of ASCII letters. The shortest paths come first, so that the limit cuts
  // the longest.
  std::string pattern = "%" + like_literal(text) + "%";
  return db::guard([&] {
    std::vector<PathMatch> out;
    auto st = db::prepare(*db_,
                          "SELECT collection, path, sha256 FROM files WHERE path LIKE ?1 ESCAPE '\\' "
                          "AND (?2 IS NULL OR collection = ?2) ORDER BY length(path) LIMIT ?3",
                          pattern, collection, limit);
    while (st.executeStep()) {
      db::Row row(st);
      out.push_back(PathMatch{row.text(0), row.text(1), row.text(2)});
    }
    return out;
  });
}

std::vector<Location> Store::locations(std::string_view sha256, const std::optional<std::string>& collection) const {
  return db::guard([&] {
    std::vector<Location> out;
    auto st = db::prepare(*db_,
                          "SELECT collection, path FROM files WHERE sha256 = ?1 AND (?2 IS NULL OR collection = ?2) "
                          "ORDER BY collection, path",
                          sha256, collection);
    while (st.executeStep()) {
      db::Row row(st);
      out.push_back(Location{row.text(0), row.text(1)});
    }
    return out;
  });
}

std::vector<PathMatch> Store::files_named(std::string_view name, const std::optional<std::string>& collection) const {
  // A name with a slash cannot equal a last path component.
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  const std::string lower = tr_core::text::ascii_lower(name);
  return db::guard([&] {
    std::vector<PathMatch> out;
    // The patterns only narrow the rows: "readme" also brings "docs/myreadme", which the check
    // below drops.
    auto st = db::prepare(*db_,
                          "SELECT collection, path, sha256 FROM files WHERE (path LIKE ?1 ESCAPE '\\' OR path LIKE ?2 "
                          "ESCAPE '\\') AND (?3 IS NULL OR collection = ?3) ORDER BY collection, path",
                          "%" + like_literal(name), "%" + like_literal(name) + ".%", collection);
    while (st.executeStep()) {
      db::Row row(st);
      std::string path = row.text(1);
      // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is the file name.
      const std::string file = tr_core::text::ascii_lower(path.substr(path.rfind('/') + 1));
      // "readme" matches "docs/README" and "docs/README.md"; only the last extension is cut, so
      // "notes.tar.gz" is matched by "notes.tar" and not by "notes".
      if (file == lower || file.substr(0, file.rfind('.')) == lower)
        out.push_back(PathMatch{row.text(0), std::move(path), row.text(2)});
    }
    return out;
  });
}

std::vector<std::tuple<std::int64_t, std::string, std::string>> Store::first_chunks_with(
    std::string_view phrase) const {
  if (fts_query(phrase).empty()) return {};
  std::string quoted = "\"";
  // Inside an FTS5 string a quote is written twice: say "hi" becomes "say ""hi""".
  for (char c : phrase) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += '"';
  return db::guard([&] {
    std::vector<std::tuple<std::int64_t, std::string, std::string>> out;
    // n = 0 limits the match to a content's first chunk, where search() looks for the title, and
    // the EXISTS leaves out content that no collection lists.
    auto st = db::prepare(*db_,
                          "SELECT c.id, c.sha256, c.text FROM chunks_fts JOIN chunks c ON c.id = chunks_fts.rowid "
                          "WHERE chunks_fts MATCH ?1 AND c.n = 0 AND EXISTS (SELECT 1 FROM files f WHERE f.sha256 = "
                          "c.sha256) LIMIT 200",
                          quoted);
    while (st.executeStep()) {
      db::Row row(st);
      out.emplace_back(row.integer(0), row.text(1), row.text(2));
    }
    return out;
  });
}

std::optional<IndexState> Store::index_state(std::string_view sha256) const {
  return db::guard([&]() -> std::optional<IndexState> {
    // Prepared once and used again by later calls, so two calls on one Store must not overlap.
    if (!index_state_)
      index_state_ = std::make_unique<db::Statement>(db::prepare(*db_, "SELECT state FROM indexed WHERE sha256 = ?1"));
    db::Statement& st = *index_state_;
    st.reset();
    db::bind_all(st, sha256);
    std::optional<IndexState> state;
    if (st.executeStep()) state = db::Row(st).text_view(0) == "indexed" ? IndexState::Indexed : IndexState::NotIndexed;
    // A statement left mid-row would hold its read transaction open, and checkpoints could not get
    // past it.
    st.reset();
    return state;
  });
}

void Store::mark_unindexed(std::string_view sha256) {
  // Content already marked keeps its state, so "indexed" is not lowered to "none".
  db::guard([&] { db::exec(*db_, "INSERT OR IGNORE INTO indexed (sha256, state) VALUES (?1, 'none')", sha256); });
}

void Store::put_chunks(std::string_view sha256, const std::vector<Embedded>& chunks, std::string_view embedder) {
  ChunkWriter writer(*this, embedder);
  writer.put(sha256, chunks);
  writer.commit();
}

namespace {

// The terms the full-text index holds in memory before it writes them out as a segment: about
// what a transaction of adding brings, so that it makes one segment to merge later, not several.
constexpr std::int64_t kFtsHashBytes = std::int64_t{8} << 20;
// Segments of one size the full-text index lets gather before it merges them: a search reads a
// few more of them, and adding rewrites each term's entries about half as often as with four.
constexpr std::int64_t kFtsAutomerge = 16;

// The settings are kept in the index's own table; each is written only when it differs.
void use_fts_settings(db::Database& d) {
  // chunks_fts_config is FTS5's own table; a setting not stored there yet has no row and counts as
  // different.
  auto st = db::prepare(d, "SELECT k, v FROM chunks_fts_config WHERE k IN ('hashsize', 'automerge')");
  bool hash = false;
  bool merge = false;
  while (st.executeStep()) {
    const db::Row row(st);
    if (row.text_view(0) == "hashsize") hash = row.integer(1) == kFtsHashBytes;
    if (row.text_view(0) == "automerge") merge = row.integer(1) == kFtsAutomerge;
  }
  st.reset();
  // FTS5 takes a setting as an insert into the column named after the table, with the value in
  // rank.
  if (!hash) db::exec(d, "INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('hashsize', ?1)", kFtsHashBytes);
  if (!merge) db::exec(d, "INSERT INTO chunks_fts (chunks_fts, rank) VALUES ('automerge', ?1)", kFtsAutomerge);
}

}  // namespace

// Works on the store's connection, so the store has to outlive the writer.
ChunkWriter::ChunkWriter(Store& store, std::string_view embedder) : db_(store.db()), embedder_(embedder) {}

// The statements go before the transaction is undone.
ChunkWriter::~ChunkWriter() {
  fts_row_.reset();
  insert_.reset();
  mark_.reset();
  tx_.reset();
}

void ChunkWriter::put(std::string_view sha256, const std::vector<Embedded>& chunks) {
  db::guard([&] {
    // The first put() opens the transaction and later ones join it until commit(); without a
    // commit() the destructor undoes them together.
    if (!tx_) {
      tx_ = std::make_unique<db::WriteTx>(db_);
      added_ = false;
    }
    if (!mark_) {
      use_fts_settings(db_);
      mark_ = std::make_unique<db::Statement>(
          db::prepare(db_, "INSERT OR IGNORE INTO indexed (sha256, state) VALUES (?1, 'indexed')"));
      insert_ = std::make_unique<db::Statement>(
          db::prepare(db_,
                      "INSERT OR IGNORE INTO chunks (sha256, n, start_line, end_line, text, emb, embedder) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
      fts_row_ =
          std::make_unique<db::Statement>(db::prepare(db_, "INSERT INTO chunks_fts (rowid, text) VALUES (?1, ?2)"));
    }
    db::bind_all(*mark_, sha256);
    // The row in indexed claims the content: no change means that it is already marked, as
    // "indexed" or as "none", and its chunks are not added.
    const int marked = mark_->exec();
    mark_->reset();
    if (marked == 0) return;
    // Content with no chunks is marked too but leaves the readers' tables valid, so it asks for no
    // new generation.
    added_ = added_ || !chunks.empty();
    for (const auto& e : chunks) {
      db::bind_all(*insert_, sha256, static_cast<std::int64_t>(e.chunk.n),
                   static_cast<std::int64_t>(e.chunk.start_line), static_cast<std::int64_t>(e.chunk.end_line),
                   e.chunk.text, db::Blob{e.embedding}, embedder_);
      const int changed = insert_->exec();
      insert_->reset();
      // After an ignored insert getLastInsertRowid() would still give an earlier row's id, and the
      // text would be indexed under the wrong chunk.
      if (changed == 0) continue;
      db::bind_all(*fts_row_, db_.getLastInsertRowid(), e.chunk.text);
      fts_row_->exec();
      fts_row_->reset();
    }
  });
}

void ChunkWriter::commit() {
  if (!tx_) return;
  // Moved out first, so that tx_ is empty even when the commit throws; the next put() then opens a
  // new transaction.
  const std::unique_ptr<db::WriteTx> tx = std::move(tx_);
  db::guard([&] {
    // One step of the generation for the whole transaction: readers see its chunks at once.
    if (added_) bump_generation(db_);
    tx->commit();
  });
}

// A second connection to the same file with a thread of its own. m guards asked and stop; once the
// thread has started, it alone uses the connection.
struct BackgroundCheckpoints::State {
  db::Database db;
  int frames;
  std::mutex m;
  std::condition_variable wake;
  bool asked = false;
  bool stop = false;
  std::thread thread;

  // A connection opens the log when it first reads the file.
  State(const std::filesystem::path& file, int log_frames)
      : db(file.string(), SQLite::OPEN_READWRITE), frames(log_frames) {
    db.setBusyTimeout(5000);
    db::script(db, "SELECT 1 FROM sqlite_schema LIMIT 1");
  }
  // After each commit of the store's connection, with the frames its log holds.
  static int committed(void* self, sqlite3* /*db*/, const char* /*name*/, int frames) {
    auto* s = static_cast<State*>(self);
    // Runs on the thread that commits, so it only leaves a request. Requests that come before the
    // thread wakes become one checkpoint. A result other than SQLITE_OK would reach the committer
    // as an error.
    if (frames < s->frames) return SQLITE_OK;
    {
      std::lock_guard lock(s->m);
      s->asked = true;
    }
    s->wake.notify_one();
    return SQLITE_OK;
  }
  void run() {
    std::unique_lock lock(m);
    while (true) {
      wake.wait(lock, [&] { return asked || stop; });
      // Woken without a request means stop; a request made before the stop is still served first.
      if (!asked) return;
      asked = false;
      // The hook takes the same lock, so copying while holding it would make commits wait.
      lock.unlock();
      // Copies what no reader still needs; a busy file is left to the next one or to the close.
      sqlite3_wal_checkpoint_v2(db.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }
};

BackgroundCheckpoints::BackgroundCheckpoints(Store& store, int log_frames) : db_(store.db()) {
  db::guard([&] {
    // A log_frames of 0 or less picks the default, 512 frames with 16 KiB pages.
    state_ =
        std::make_unique<State>(store.path(), log_frames > 0 ? log_frames : pages_in(db_, kBackgroundCheckpointBytes));
  });
  // The thread gets a plain pointer to the state, which has to stay until the destructor has
  // joined the thread.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
  // In place of the connection's own checkpoints.
  sqlite3_wal_hook(db_.getHandle(), &State::committed, state_.get());
}

BackgroundCheckpoints::~BackgroundCheckpoints() {
  try {
    // Takes the hook away before the state goes, so that no later commit calls into it. If that
    // fails, the hook is cleared directly.
    autocheckpoint(db_);
  } catch (...) {
    sqlite3_wal_hook(db_.getHandle(), nullptr, nullptr);
  }
  {
    std::lock_guard lock(state_->m);
    state_->stop = true;
  }
  state_->wake.notify_one();
  // Destroying a std::thread that is still joinable would end the program.
  state_->thread.join();
}

std::vector<Embedded> Store::chunks_of(std::string_view sha256) const {
  return db::guard([&] {
    std::vector<Embedded> out;
    auto st =
        db::prepare(*db_, "SELECT n, start_line, end_line, text, emb FROM chunks WHERE sha256 = ?1 ORDER BY n", sha256);
    while (st.executeStep()) {
      db::Row row(st);
      out.push_back(
          Embedded{chunk::Chunk{static_cast<std::uint64_t>(row.integer(0)), static_cast<std::uint64_t>(row.integer(1)),
                                static_cast<std::uint64_t>(row.integer(2)), row.text(3)},
                   row.floats(4)});
    }
    return out;
  });
}

std::optional<std::string> Store::embedder_of(std::string_view sha256) const {
  return db::guard([&]() -> std::optional<std::string> {
    // One row is enough: ChunkWriter lets a content in once, with one embedder for its chunks.
    // Content indexed without chunks gives none, like unknown content.
    auto st = db::prepare(*db_, "SELECT embedder FROM chunks WHERE sha256 = ?1 LIMIT 1", sha256);
    if (!st.executeStep()) return std::nullopt;
    return db::Row(st).text(0);
  });
}

std::size_t Store::drop_chunks_except(std::string_view sha256, const std::vector<chunk::Chunk>& kept) const {
  return db::guard([&] {
    db::WriteTx tx(*db_);
    std::vector<std::pair<std::int64_t, std::string>> dropped;
    {
      // The block closes the reading statement before rows of the same table are deleted.
      auto st = db::prepare(*db_, "SELECT id, n, start_line, end_line, text FROM chunks WHERE sha256 = ?1", sha256);
      while (st.executeStep()) {
        db::Row row(st);
        const chunk::Chunk c{static_cast<std::uint64_t>(row.integer(1)), static_cast<std::uint64_t>(row.integer(2)),
                             static_cast<std::uint64_t>(row.integer(3)), row.text(4)};
        // With five stored chunks of which three equal one in kept, two are dropped and 2 is
        // returned.
        if (std::find(kept.begin(), kept.end(), c) == kept.end()) dropped.emplace_back(row.integer(0), c.text);
      }
    }
    for (const auto& [id, text] : dropped) {
      // An index over outside content does not keep what it indexed: the delete has to name the
      // same text that was inserted, or terms of the chunk would stay behind.
      db::exec(*db_, "INSERT INTO chunks_fts (chunks_fts, rowid, text) VALUES ('delete', ?1, ?2)", id, text);
      // The content's row in indexed stays, so a later put() does not add its chunks again.
      db::exec(*db_, "DELETE FROM chunks WHERE id = ?1", id);
    }
    if (!dropped.empty()) bump_generation(*db_);
    tx.commit();
    return dropped.size();
  });
}

std::pair<std::string, chunk::Chunk> Store::chunk(std::int64_t id) const {
  return db::guard([&] {
    auto st = db::prepare(*db_, "SELECT sha256, n, start_line, end_line, text FROM chunks WHERE id = ?1", id);
    if (!st.executeStep()) tr_core::fail("no chunk {}", id);
    db::Row row(st);
    return std::pair{row.text(0), chunk::Chunk{static_cast<std::uint64_t>(row.integer(1)),
                                               static_cast<std::uint64_t>(row.integer(2)),
                                               static_cast<std::uint64_t>(row.integer(3)), row.text(4)}};
  });
}

std::int64_t Store::chunk_count() const {
  return db::guard([&] {
    // Chunks outlive the collections that listed their content; those that no file lists are not
    // counted.
    auto st = db::prepare(*db_, "SELECT COUNT(*) FROM chunks WHERE sha256 IN (SELECT sha256 FROM files)");
    st.executeStep();
    return db::Row(st).integer(0);
  });
}

std::vector<StoredVector> Store::all_embeddings(const std::optional<std::string>& collection,
                                                std::string_view embedder) const {
  return db::guard([&] {
    std::vector<StoredVector> out;
    // EXISTS, where a join would not, gives a chunk once even when its content is filed in several
    // places.
    auto st = db::prepare(*db_,
                          "SELECT c.id, c.sha256, c.emb FROM chunks c WHERE c.embedder = ?2 AND EXISTS (SELECT 1 FROM "
                          "files f WHERE f.sha256 = c.sha256 AND (?1 IS NULL OR f.collection = ?1))",
                          collection, embedder);
    while (st.executeStep()) {
      db::Row row(st);
      out.push_back(StoredVector{row.integer(0), row.text(1), row.floats(2)});
    }
    return out;
  });
}

std::string Store::fts_query(std::string_view query) {
  std::string out;
  auto flush = [&](std::size_t start, std::size_t end) {
    // Counted in bytes: an ASCII letter alone is dropped, while one letter of two bytes in UTF-8
    // stays.
    if (end - start < 2) return;
    if (!out.empty()) out += " OR ";
    // In quotes a word such as NOT is searched for and not read as an operator. "C++ parser, v2"
    // becomes "parser" OR "v2".
    out += '"';
    out += query.substr(start, end - start);
    out += '"';
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < query.size()) {
    auto d = tr_core::unicode::decode(query, i);
    if (!word_char(d.cp)) {
      flush(start, i);
      start = i + d.len;
    }
    i += d.len;
  }
  flush(start, query.size());
  return out;
}

std::vector<std::pair<std::int64_t, std::string>> Store::fts(std::string_view query, std::int64_t limit,
                                                             const std::optional<std::string>& collection) const {
  std::string match = fts_query(query);
  if (match.empty() || limit <= 0) return {};
  return db::guard([&] {
    // The generation and every read after it see one state of the file.
    db::ReadSnapshot snapshot(*db_);
    auto table = chunk_table(*db_, path_.string(), generation());
    std::vector<char> keep;
    if (collection) {
      // One flag per content number, so that ChunkRows::keep() needs no hash lookup per chunk.
      keep.assign(table->contents.size(), 0);
      for (const auto& h : hashes_of(*collection))
        if (auto it = table->content_index.find(h); it != table->content_index.end())
          keep[static_cast<std::size_t>(it->second)] = 1;
    }
    const ChunkRows rows(*table, collection ? &keep : nullptr);
    tr_core::bm25::TextPass pass;
    pass.table = &rows;
    tr_core::bm25::run(*db_, "SELECT tr_text_pass(chunks_fts, ?2) FROM chunks_fts WHERE chunks_fts MATCH ?1", match,
                       pass);
    std::vector<std::pair<std::int64_t, std::string>> out;
    if (pass.ids.empty()) return out;
    // bm25 is lower for a better match; among equal scores the lower id first.
    auto order = tr_core::bm25::best(pass, tr_core::bm25::bm25_scores(pass), static_cast<std::size_t>(limit));
    out.reserve(order.size());
    for (std::size_t r : order) {
      std::int64_t id = pass.ids[r];
      // keep() lets through only ids that have a content, so the index is not -1.
      out.emplace_back(id, table->contents[static_cast<std::size_t>(table->content(id))]);
    }
    return out;
  });
}

std::int64_t Store::generation() const {
  return db::guard([&] {
    auto st = db::prepare(*db_, "SELECT n FROM generation WHERE one = 1");
    st.executeStep();
    return db::Row(st).integer(0);
  });
}

std::vector<std::string> Store::hashes_of(std::string_view collection) const {
  return db::guard([&] {
    std::vector<std::string> out;
    auto st = db::prepare(*db_, "SELECT DISTINCT sha256 FROM files WHERE collection = ?1", collection);
    while (st.executeStep()) out.push_back(db::Row(st).text(0));
    return out;
  });
}

bool Store::is_uploaded(std::string_view key) const {
  return db::guard([&] { return db::prepare(*db_, "SELECT 1 FROM uploaded WHERE key = ?1", key).executeStep(); });
}

void Store::mark_uploaded(std::string_view key) {
  db::guard([&] { db::exec(*db_, "INSERT OR IGNORE INTO uploaded (key) VALUES (?1)", key); });
}

bool Store::is_seen(std::string_view key) const {
  return db::guard([&] { return db::prepare(*db_, "SELECT 1 FROM seen_versions WHERE key = ?1", key).executeStep(); });
}

void Store::mark_seen(std::string_view key) {
  db::guard([&] { db::exec(*db_, "INSERT OR IGNORE INTO seen_versions (key) VALUES (?1)", key); });
}

std::optional<std::string> Store::first_signer(std::string_view collection) const {
  return db::guard([&]() -> std::optional<std::string> {
    auto st = db::prepare(*db_, "SELECT device FROM signers WHERE collection = ?1", collection);
    if (!st.executeStep()) return std::nullopt;
    return db::Row(st).text(0);
  });
}

void Store::keep_first_signer(std::string_view collection, std::string_view device) {
  db::guard([&] {
    // A collection keeps the signer stored first; later calls change nothing.
    db::exec(*db_, "INSERT OR IGNORE INTO signers (collection, device) VALUES (?1, ?2)", collection, device);
  });
}

}  // namespace tr_library::store
