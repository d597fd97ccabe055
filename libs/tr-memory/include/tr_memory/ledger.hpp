#pragma once
// The local memory database "ledger.db": learnings with their search index,
// named values, team sharing marks and batches, the write-back queue and the
// memory-graph ingestion state. One Ledger is one connection, opened for one
// piece of work and dropped after it (or kept for the next, see keep_connections).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/base/db.hpp"
#include "tr_memory/ledger/episode.hpp"

namespace tr_memory::ledger {

using tr_core::db::Sql;

class Ingest {
 public:
  enum Value : std::uint8_t { pending, attempted, done };
  constexpr Ingest(Value v) : v_(v) {}  // NOLINT: a state is its value
  constexpr operator Value() const { return v_; }
  std::string_view name() const;

 private:
  Value v_;
};

struct PendingWriteback {
  std::string session_id;
  std::string transcript;
  std::string cwd;
  std::string updated_at;
  friend bool operator==(const PendingWriteback&, const PendingWriteback&) = default;
};

struct PendingBatch {
  std::string id;
  std::string key;
  friend bool operator==(const PendingBatch&, const PendingBatch&) = default;
};

struct ToIngest {
  Episode episode;
  Ingest ingest = Ingest::pending;
  std::optional<std::string> ingest_at;
};

// The counts of changes to the learnings and their vectors, with the file's token: two equal
// stamps of one file mean nothing in its search index changed between them.
struct IndexStamp {
  std::string token;
  std::int64_t episodes = 0;
  std::int64_t vectors = 0;
  friend bool operator==(const IndexStamp&, const IndexStamp&) = default;
};

class Ledger;
struct KeptStatements;

// A statement kept on a ledger's connection for the next use of the same SQL text (see
// Ledger::statement); reset, with its parameters cleared, when this use of it ends.
class KeptStatement {
 public:
  KeptStatement(KeptStatement&& other) noexcept;
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;
  KeptStatement& operator=(KeptStatement&&) = delete;
  ~KeptStatement();

  SQLite::Statement& operator*() const { return *st_; }
  SQLite::Statement* operator->() const { return st_; }

 private:
  friend class Ledger;
  KeptStatement(SQLite::Statement* kept, bool* in_use) : st_(kept), in_use_(in_use) {}
  explicit KeptStatement(SQLite::Statement fresh) : own_(std::move(fresh)), st_(&*own_) {}
  std::optional<SQLite::Statement> own_;
  SQLite::Statement* st_;
  bool* in_use_ = nullptr;
};

class Ledger {
 public:
  // Creates the folder and the file as needed, sets the write-ahead log and a
  // busy timeout of 5 seconds, creates the schema and adds "ingest_at" to an
  // older "episodes". Errors: the folder's error; "open ledger {}" with the
  // database error as cause; "opening {}" with the error of the later steps.
  static Ledger open(const std::filesystem::path& path);
  // From now on a dropped Ledger's connection outside any transaction is kept for the
  // next open of the same file, set up and with its pages read, for a long-lived
  // process (the memory service). A file replaced at its path is opened afresh.
  static void keep_connections();

  Ledger(Ledger&&) noexcept;
  Ledger& operator=(Ledger&&) noexcept;
  ~Ledger();

  // The connection, for the other memory modules' own statements.
  SQLite::Database& db() const { return *db_; }
  // The statement of `sql`, prepared once on this connection and kept with it (also in the
  // pool of kept connections), with `args` bound in order: for statements run on every
  // request. A text already in use here (a use within a use) gets a statement of its own.
  template <class... Args>
  KeptStatement statement(Sql sql, const Args&... args) const {
    KeptStatement st = kept(sql);
    tr_core::db::bind_all(*st, args...);
    return st;
  }

  // ---- learnings ----
  // Stores a new learning (origin "pulled" when it came from teammates); false
  // when the uuid was already stored. Its learned event is the caller's to
  // append (learnlog::insert does both).
  bool insert(const Episode& episode, bool pulled, std::optional<std::string_view> session_id = std::nullopt);
  // Rewrites the stored JSON of the learning with its uuid; a changed full
  // text drops its vector, so that the search index takes the new text.
  void update(const Episode& episode);
  std::optional<Episode> get(std::string_view uuid) const;
  std::vector<Episode> all(std::optional<Space> space = std::nullopt) const;
  std::int64_t count(std::optional<Space> space = std::nullopt) const;
  std::vector<Episode> local_team() const;
  // Learnings without a project or of any folder name of the same project, newest first
  // (in projects.cpp, with the table of project names).
  std::vector<Episode> recent_for_project(std::string_view project, std::int64_t limit) const;
  std::vector<Episode> recorded_since(std::string_view project, std::string_view since) const;
  // "SELECT json FROM episodes WHERE " and the clause.
  std::vector<Episode> select_episodes(Sql clause) const;
  std::vector<Episode> select_episodes_with(Sql clause, const std::vector<std::string>& params) const;

  // ---- search index ----
  // Stores the vector and replaces the full-text row, in one transaction.
  // `embedder` is the id of what made the vector (tr_core::embed::Embedder::id).
  void index(const Episode& episode, std::span<const float> vector, std::string_view embedder);
  // The same for several learnings, in one transaction. Earlier full-text rows are
  // found by uuid in "episodes_fts_rows", which is read again from the full-text table
  // when a writer that does not keep it (an earlier version) has added rows since.
  struct Indexed {
    const Episode& episode;
    std::span<const float> vector;
  };
  void index(std::span<const Indexed> learnings, std::string_view embedder);
  // The vectors that `embedder` made; those of any other are left out, never compared.
  std::vector<std::pair<std::string, std::vector<float>>> vectors(std::string_view embedder) const;
  // Calls `each` with the uuid and the vector of every vector that `embedder`
  // made, one row at a time, without keeping them; both last for that call only.
  void each_vector(std::string_view embedder,
                   const std::function<void(std::string_view, std::span<const float>)>& each) const;
  // The uuids whose full text holds the query's words (joined by `joiner`), best first.
  std::vector<std::string> text_matches(std::string_view query, std::string_view joiner, std::int64_t limit) const;
  // The search index's stamp as it is now; none when the file holds none.
  std::optional<IndexStamp> index_stamp() const;

  // ---- named values ----
  std::optional<std::string> get_meta(std::string_view key) const;
  void set_meta(std::string_view key, std::string_view value);
  void bump_meta(std::string_view key);
  // Sets the key to the current time unless present; true when it was new.
  bool first_time(std::string_view key);

  // ---- team memory sharing ----
  void create_batch(std::string_view id, std::string_view key, std::span<const Episode> episodes);
  std::vector<PendingBatch> pending_batches() const;
  void mark_pushed(std::string_view id);
  void mark_seen(std::string_view key);
  bool is_seen(std::string_view key) const;
  std::vector<std::string> seen_episode_objects() const;
  bool has_seen_anything() const;

  // ---- write-back queue ----
  void queue_writeback(std::string_view session_id, std::string_view transcript, std::string_view cwd);
  std::vector<PendingWriteback> pending_writebacks() const;
  void finish_writeback(std::string_view session_id);
  bool writeback_done(std::string_view session_id) const;

  // ---- memory-graph ingestion ----
  void set_ingest(std::string_view uuid, Ingest state);
  std::vector<ToIngest> to_ingest() const;

 private:
  struct Identity {
    std::string path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
  };
  Ledger(std::unique_ptr<SQLite::Database> db, std::unique_ptr<KeptStatements> statements, Identity identity);
  KeptStatement kept(Sql sql) const;
  void release();
  std::unique_ptr<SQLite::Database> db_;
  // Finalized before the connection closes.
  std::unique_ptr<KeptStatements> statements_;
  Identity identity_;
};

// The steps of the ledger's own tables, and those of every module keeping
// tables in "ledger.db" (gathered in tables.cpp); all of them run each time
// the file is opened.
void add_schema(tr_core::db::Schema& schema);
const tr_core::db::Schema& schema();

// The words of a full-text query, each quoted and also as a stem prefix (see ledger.cpp), joined;
// empty when no word of two or more bytes is left.
std::string fts_expression(std::string_view query, std::string_view joiner);

}  // namespace tr_memory::ledger
