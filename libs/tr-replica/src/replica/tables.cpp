// Export of the store's mirrored tables into the replica and import back.
//
// The statements here are put together from the table list below and from the
// column names the store's own schema gives; no text of the document or of a
// peer ever becomes SQL.
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>

#include "files.hpp"
#include "maps.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/store.hpp"
#include "tr_replica/replica.hpp"

namespace tr_replica {

namespace fs = std::filesystem;
using crdt::Document;
using crdt::kRoot;
using crdt::ObjId;
using crdt::Scalar;

const std::array<SyncedTable, 9> SYNCED_TABLES = {{
    {"goals", {"id"}, {}},
    {"tasks", {"id"}, {}},
    {"task_deps", {"task_id", "depends_on"}, {}},
    {"criteria", {"task_id", "position"}, {}},
    {"attempts", {"uid"}, {"id"}},
    // Which embedder made this device's vector is this device's own.
    {"patterns", {"id"}, {"seq", "embedder"}},
    {"goal_patterns", {"goal_id", "pattern_id"}, {}},
    {"episodes", {"uid"}, {"id", "embedder"}},
    {"test_runs", {"id"}, {"episode_id"}},
}};

namespace {

tr_core::db::Statement statement(tr_core::store::Store& store, const std::string& sql) {
  return {store.connection(), sql};
}

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// The value of the statement's column i in its current row.
Scalar scalar_of(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      const std::string_view v(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
      return tr_core::text::valid_utf8(v) ? std::string(v) : tr_core::text::lossy_utf8(v);
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      return crdt::Bytes{p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>()};
    }
    default:
      return crdt::Null{};
  }
}

void bind_scalar(tr_core::db::Statement& st, int i, const Scalar& s) {
  struct V {
    tr_core::db::Statement& st;
    int i;
    void operator()(const crdt::Null&) const { st.bind(i); }
    void operator()(std::int64_t v) const { st.bind(i, v); }
    void operator()(std::uint64_t v) const { st.bind(i, static_cast<std::int64_t>(v)); }
    void operator()(double v) const { st.bind(i, v); }
    void operator()(bool v) const { st.bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
    void operator()(const std::string& v) const { st.bind(i, v); }
    void operator()(const crdt::Bytes& v) const {
      tr_core::db::bind_one(st, i, tr_core::db::Bytes{std::span<const std::uint8_t>(v.bytes)});
    }
  };
  std::visit(V{st, i}, s);
}

std::string key_text(const Scalar& s) {
  if (const auto* t = std::get_if<std::string>(&s)) return *t;
  if (const auto* i = std::get_if<std::int64_t>(&s)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return std::to_string(*u);
  if (const auto* d = std::get_if<double>(&s)) return fmt::format("{}", *d);
  if (const auto* b = std::get_if<bool>(&s)) return *b ? "true" : "false";
  if (const auto* b = std::get_if<crdt::Bytes>(&s)) {
    std::string out;
    for (auto c : b->bytes) out += fmt::format("{:02x}", c);
    return out;
  }
  return "null";
}

// A query on the store's own handle, for the reads of whole tables, where the wrapper's object for each value
// costs more than the value. Fails with SQLite's message.
class Query {
 public:
  Query(tr_core::store::Store& store, const std::string& sql) : db_(store.handle()) {
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) {
      std::string message = sqlite3_errmsg(db_);
      sqlite3_finalize(st_);
      throw tr_core::Error(std::move(message));
    }
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() { sqlite3_finalize(st_); }
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw tr_core::Error(sqlite3_errmsg(db_));
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// A digest of the mirrored tables' rows in the columns synced, whatever their order: per table its name, columns,
// number of rows and the sum of each row's hash. Two stores have the same digest only when their rows are the same;
// a document's rows give the digest of a store that holds them as they are.
class RowsDigest {
 public:
  RowsDigest() {
    // The fastest implementation of the hash; without it the portable one gives the same digest.
    if (sodium_init() < 0) tr_core::fail("the hash is not available");
    crypto_generichash_init(&whole_, nullptr, 0, crypto_generichash_BYTES);
  }

  void add_row(sqlite3_stmt* st, int columns) {
    row_.clear();
    for (int i = 0; i < columns; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
          integer(sqlite3_column_int64(st, i));
          break;
        case SQLITE_FLOAT:
          real(sqlite3_column_double(st, i));
          break;
        case SQLITE_TEXT:
          bytes(kText, sqlite3_column_text(st, i), sqlite3_column_bytes(st, i));
          break;
        case SQLITE_BLOB:
          bytes(kBlob, sqlite3_column_blob(st, i), sqlite3_column_bytes(st, i));
          break;
        default:
          row_.push_back(kNull);
      }
    }
    end_row();
  }

  // The values as the import binds them.
  void add_row(const std::vector<Scalar>& values) {
    row_.clear();
    for (const auto& v : values) {
      if (const auto* i = std::get_if<std::int64_t>(&v)) {
        integer(*i);
      } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
        integer(static_cast<std::int64_t>(*u));
      } else if (const auto* b = std::get_if<bool>(&v)) {
        integer(*b ? 1 : 0);
      } else if (const auto* d = std::get_if<double>(&v)) {
        real(*d);
      } else if (const auto* t = std::get_if<std::string>(&v)) {
        bytes(kText, t->data(), static_cast<int>(t->size()));
      } else if (const auto* x = std::get_if<crdt::Bytes>(&v)) {
        bytes(kBlob, x->bytes.data(), static_cast<int>(x->bytes.size()));
      } else {
        row_.push_back(kNull);
      }
    }
    end_row();
  }

  void end_table(const SyncedTable& t, const std::vector<std::string>& columns) {
    row_.clear();
    append(t.name.data(), t.name.size());
    row_.push_back(0);
    for (const auto& c : columns) {
      append(c.data(), c.size());
      row_.push_back(0);
    }
    number(rows_);
    number(sum_[0]);
    number(sum_[1]);
    crypto_generichash_update(&whole_, row_.data(), row_.size());
    rows_ = 0;
    sum_ = {};
  }

  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> out(crypto_generichash_BYTES);
    crypto_generichash_final(&whole_, out.data(), out.size());
    return out;
  }

 private:
  static constexpr std::uint8_t kNull = 0, kInteger = 1, kReal = 2, kText = 3, kBlob = 4;

  void append(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    row_.insert(row_.end(), b, b + n);
  }
  void number(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) row_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void integer(std::int64_t v) {
    row_.push_back(kInteger);
    number(static_cast<std::uint64_t>(v));
  }
  void real(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    row_.push_back(kReal);
    number(bits);
  }
  void bytes(std::uint8_t tag, const void* p, int n) {
    row_.push_back(tag);
    number(static_cast<std::uint64_t>(n));
    if (n > 0) append(p, static_cast<std::size_t>(n));
  }
  void end_row() {
    std::array<std::uint8_t, 16> h{};
    crypto_generichash(h.data(), h.size(), row_.data(), row_.size(), nullptr, 0);
    std::uint64_t lane[2] = {0, 0};
    std::memcpy(lane, h.data(), h.size());
    sum_[0] += lane[0];
    sum_[1] += lane[1];
    ++rows_;
  }

  crypto_generichash_state whole_{};
  std::vector<std::uint8_t> row_;
  std::array<std::uint64_t, 2> sum_{};
  std::uint64_t rows_ = 0;
};

// Every row of a table: key to values, in the columns given; each added to the digest when there is one.
Replica::Rows read_rows(tr_core::store::Store& store, const SyncedTable& t, const std::vector<std::string>& columns,
                        RowsDigest* digest = nullptr) {
  Replica::Rows rows;
  Query q(store, "SELECT " + column_list(columns) + " FROM " + std::string(t.name));
  while (q.step()) {
    std::vector<Scalar> values;
    values.reserve(columns.size());
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) values.push_back(scalar_of(q.get(), i));
    if (digest) digest->add_row(q.get(), static_cast<int>(columns.size()));
    auto key = row_key(t.keys, columns, values);
    rows.insert_or_assign(std::move(key), std::move(values));
  }
  return rows;
}

// The digest of the store's mirrored tables, read without keeping their rows.
std::vector<std::uint8_t> store_digest(tr_core::store::Store& store,
                                       const std::vector<std::vector<std::string>>& columns) {
  RowsDigest digest;
  for (std::size_t ti = 0; ti < SYNCED_TABLES.size(); ++ti) {
    const auto& t = SYNCED_TABLES[ti];
    const auto n = static_cast<int>(columns[ti].size());
    Query q(store, "SELECT " + column_list(columns[ti]) + " FROM " + std::string(t.name));
    while (q.step()) digest.add_row(q.get(), n);
    digest.end_table(t, columns[ti]);
  }
  return digest.take();
}

// The digest of rows as a store that holds them has it.
std::vector<std::uint8_t> rows_digest(const std::vector<Replica::Exported>& tables,
                                      const std::vector<std::vector<std::string>>& columns) {
  RowsDigest digest;
  for (std::size_t ti = 0; ti < SYNCED_TABLES.size(); ++ti) {
    for (const auto& [key, values] : tables[ti].rows) digest.add_row(values);
    digest.end_table(SYNCED_TABLES[ti], columns[ti]);
  }
  return digest.take();
}

// Writes the values that differ from the row map's.
void write_row(Document& doc, const ObjId& row, const std::vector<std::string>& columns,
               const std::vector<Scalar>& values) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto old = doc.get(row, columns[i]);
    if (old && !old->is_map() && crdt::same_scalar(*old->scalar(), values[i])) continue;
    doc.put(row, columns[i], values[i]);
  }
}

std::vector<std::uint8_t> heads_blob(const std::vector<crdt::Hash>& heads) {
  std::vector<std::uint8_t> out;
  for (const auto& h : heads) out.insert(out.end(), h.begin(), h.end());
  return out;
}

void ensure_state_table(tr_core::store::Store& store) {
  store.connection().exec("CREATE TABLE IF NOT EXISTS replica_state (id INTEGER PRIMARY KEY, heads BLOB NOT NULL)");
}

std::optional<std::vector<std::uint8_t>> recorded_heads(tr_core::store::Store& store) {
  auto check = statement(store, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'replica_state'");
  if (!check.executeStep()) return std::nullopt;
  auto st = statement(store, "SELECT heads FROM replica_state WHERE id = 1");
  if (!st.executeStep()) return std::nullopt;
  auto c = st.getColumn(0);
  const auto* p = static_cast<const std::uint8_t*>(c.getBlob());
  return std::vector<std::uint8_t>(p, p + c.getBytes());
}

// What the store recorded last of the document's rows: the document at these heads holds the rows of this
// digest, so an export of a store with that digest into it changes nothing.
struct RowsRecord {
  std::vector<std::uint8_t> heads, digest;
  bool operator==(const RowsRecord&) const = default;
};

std::optional<RowsRecord> recorded_rows(tr_core::store::Store& store) {
  auto check = statement(store, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'replica_rows'");
  if (!check.executeStep()) return std::nullopt;
  auto st = statement(store, "SELECT heads, digest FROM replica_rows WHERE id = 1");
  if (!st.executeStep()) return std::nullopt;
  const auto blob = [&](int i) {
    auto c = st.getColumn(i);
    const auto* p = static_cast<const std::uint8_t*>(c.getBlob());
    return std::vector<std::uint8_t>(p, p + c.getBytes());
  };
  return RowsRecord{blob(0), blob(1)};
}

void record_rows(tr_core::store::Store& store, const RowsRecord& r) {
  store.connection().exec(
      "CREATE TABLE IF NOT EXISTS replica_rows (id INTEGER PRIMARY KEY, heads BLOB NOT NULL, digest BLOB NOT NULL)");
  tr_core::db::exec(store.connection(), "INSERT OR REPLACE INTO replica_rows (id, heads, digest) VALUES (1, ?1, ?2)",
                    tr_core::db::Bytes{std::span<const std::uint8_t>(r.heads)},
                    tr_core::db::Bytes{std::span<const std::uint8_t>(r.digest)});
}

std::set<std::int64_t> vector_rowids(tr_core::store::Store& store, const char* sql) {
  std::set<std::int64_t> out;
  auto st = statement(store, sql);
  while (st.executeStep()) out.insert(st.getColumn(0).getInt64());
  return out;
}

const std::vector<float>& vector_for(std::unordered_map<std::string, std::vector<float>>& cache,
                                     const std::string& text) {
  auto it = cache.find(text);
  if (it == cache.end()) it = cache.emplace(text, tr_core::embed::embed(text)).first;
  return it->second;
}

std::optional<std::string> doc_text(const Document& doc, const ObjId& row, std::string_view key) {
  auto v = doc.get(row, key);
  if (!v || v->is_map()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v->scalar())) return *s;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> table_columns(tr_core::store::Store& store, const SyncedTable& table) {
  return tr_core::db::guard([&] {
    auto st =
        tr_core::db::prepare(store.connection(), "SELECT name FROM pragma_table_info(?1)", std::string(table.name));
    std::vector<std::string> out;
    while (st.executeStep()) {
      auto name = st.getColumn(0).getString();
      if (std::find(table.local_only.begin(), table.local_only.end(), name) == table.local_only.end())
        out.push_back(name);
    }
    return out;
  });
}

std::string column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += sql_name(c);
  }
  return out;
}

std::string row_key(const std::vector<std::string_view>& keys, const std::vector<std::string>& columns,
                    const std::vector<Scalar>& values) {
  std::string out;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    auto it = std::find(columns.begin(), columns.end(), keys[k]);
    if (it == columns.end()) throw tr_core::Error("key column is synced");
    if (k > 0) out += '/';
    out += key_text(values[static_cast<std::size_t>(it - columns.begin())]);
  }
  return out;
}

void Replica::export_store(tr_core::store::Store& store) {
  recover(store);
  // A store whose rows the document's tables hold as they are, by the mirror of them (a change to the device list
  // since leaves it), needs no export. By the record, it is left for the session to export only when changes come
  // in.
  if (doc_.pending_ops() == 0 && tr_core::db::guard([&] {
        const auto stamp = stamp_of(store);
        const auto& columns = columns_of(store, stamp);
        const bool by_mirror =
            mirror_current() && std::all_of(mirror_->known.begin(), mirror_->known.end(), [](bool k) { return k; }) &&
            std::equal(columns.begin(), columns.end(), mirror_->tables->begin(), mirror_->tables->end(),
                       [](const std::vector<std::string>& c, const Exported& e) { return e.columns == c; });
        if (by_mirror) {
          // Nothing wrote to the store since the export that gave the mirror its rows read them: they are the
          // store's. Otherwise the two digests tell.
          if (!exported_ || exported_->tables != mirror_->tables || exported_->store != stamp) {
            if (!mirror_->digest) mirror_->digest = rows_digest(*mirror_->tables, columns);
            if (store_digest(store, columns) != *mirror_->digest) return false;
          }
          exported_ = LastExport{mirror_->tables, doc_.heads(), stamp, false};
          return true;
        }
        const auto recorded = recorded_rows(store);
        if (!recorded || recorded->heads != heads_blob(doc_.heads())) return false;
        if (store_digest(store, columns) != recorded->digest) return false;
        exported_ = LastExport{nullptr, doc_.heads(), stamp, false, &store};
        return true;
      }))
    return;
  export_rows(store);
}

void Replica::write_beside(tr_core::store::Store& store, const std::function<void()>& write) {
  tr_core::db::guard([&] {
    // No other connection commits while this transaction writes, so what the stamp counts between its two readings is
    // this write alone.
    tr_core::db::WriteTx tx(store.connection());
    const bool held = exported_ && stamp_of(store) == exported_->store;
    write();
    const auto after = stamp_of(store);
    tx.commit();
    if (held) exported_->store = after;
  });
}

void Replica::finish_export() {
  if (exported_ && exported_->deferred) export_rows(*exported_->deferred);
}

void Replica::export_rows(tr_core::store::Store& store) {
  const auto heads_before = doc_.heads();
  const bool mirrored = mirror_ && doc_.pending_ops() == 0 && mirror_->heads == heads_before;
  tr_core::db::guard([&] {
    // Taken first: a write that comes while the tables are read makes the import read them again.
    auto stamp = stamp_of(store);
    const auto& columns = columns_of(store, stamp);
    auto exported = std::make_shared<std::vector<Exported>>();
    // Beside a mirror the rows are most often unchanged: their digest as they are read is the store's, for the
    // record, while nothing writes before it.
    RowsDigest digest;
    for (std::size_t ti = 0; ti < SYNCED_TABLES.size(); ++ti) {
      const auto& t = SYNCED_TABLES[ti];
      auto table = map_at(doc_, kRoot, t.name);
      Exported e{columns[ti], {}};
      e.rows = read_rows(store, t, e.columns, mirrored ? &digest : nullptr);
      if (mirrored) digest.end_table(t, e.columns);
      const Exported* held = mirrored && mirror_->known[ti] ? &(*mirror_->tables)[ti] : nullptr;
      if (held && held->columns == e.columns) {
        // Only the rows that differ from what the document holds touch it.
        for (const auto& [key, values] : e.rows) {
          auto m = held->rows.find(key);
          if (m != held->rows.end() &&
              std::equal(values.begin(), values.end(), m->second.begin(), m->second.end(), crdt::same_scalar))
            continue;
          write_row(doc_, map_at(doc_, table, key), e.columns, values);
        }
        for (const auto& [key, values] : held->rows)
          if (!e.rows.contains(key)) doc_.del(table, key);
      } else {
        const auto before = doc_.keys(table);
        if (before.empty()) {
          // Every row is new to the document.
          for (const auto& [key, values] : e.rows) doc_.put_fresh_map(table, key, e.columns, values);
        } else {
          for (const auto& [key, values] : e.rows) write_row(doc_, map_at(doc_, table, key), e.columns, values);
          for (const auto& key : before)
            if (!e.rows.contains(key)) doc_.del(table, key);
        }
      }
      exported->push_back(std::move(e));
    }
    doc_.commit();
    auto heads = doc_.heads();
    const bool changed = heads != heads_before;
    // The document's tables now hold what the store has.
    std::optional<std::vector<std::uint8_t>> read_digest;
    if (mirrored) read_digest = digest.take();
    mirror_ = Mirror{heads, exported, std::vector<bool>(SYNCED_TABLES.size(), true), read_digest};
    // An export that changed the document is followed by an import, which records what the store then holds;
    // one that changed nothing records the digest of the rows it read.
    std::optional<RowsRecord> record;
    if (!changed) record = RowsRecord{heads_blob(heads), read_digest ? *read_digest : store_digest(store, columns)};
    if (record && recorded_rows(store) != *record) {
      // Only while nothing else wrote since the tables were read, and the record's own write is not one.
      tr_core::db::WriteTx tx(store.connection());
      if (stamp_of(store) == stamp) {
        record_rows(store, *record);
        tx.commit();
        stamp = stamp_of(store);
      }
    }
    exported_ = LastExport{std::move(exported), std::move(heads), stamp, changed};
  });
  // What this device adds is on disk before any of it is sent. Otherwise a crash after a send
  // makes the next export add the same rows again as new maps, beside the ones the peer kept, and
  // whichever wins could hide changes made to the other.
  if (exported_->changed) save();
}

void Replica::recover(tr_core::store::Store& store) {
  if (path_.empty()) return;
  const auto pending = pending_path(path_);
  std::error_code ec;
  if (!fs::exists(pending, ec)) return;
  bool missing = false;
  std::optional<Document> done;
  try {
    auto loaded = Document::load(files::read_all(pending, missing));
    (void)loaded.changes();  // read whole, so that one cut short fails here
    done = std::move(loaded);
  } catch (const tr_core::Error&) {
    // A pending file cut short was never committed: the store commits after it is whole.
  }
  auto recorded = tr_core::db::guard([&] { return recorded_heads(store); });
  if (done && recorded && *recorded == heads_blob(done->heads())) {
    doc_.merge(*done);
    save();
  }
  fs::remove(pending, ec);
  files::sync_folder(pending.parent_path());
}

namespace {

// The upsert of a row that brings these columns.
std::string upsert_sql(const SyncedTable& t, const std::vector<std::string>& taken) {
  std::string keys, sets, marks;
  for (auto k : t.keys) {
    if (!keys.empty()) keys += ", ";
    keys += k;
  }
  for (const auto& c : taken) {
    marks += marks.empty() ? "?" : ", ?";
    if (std::find(t.keys.begin(), t.keys.end(), c) != t.keys.end()) continue;
    if (!sets.empty()) sets += ", ";
    sets += sql_name(c);
    sets += " = excluded.";
    sets += sql_name(c);
  }
  std::string sql = "INSERT INTO ";
  sql += t.name;
  sql += " (";
  sql += column_list(taken);
  sql += ") VALUES (";
  sql += marks;
  sql += ") ON CONFLICT(";
  sql += keys;
  sql += ") DO ";
  sql += sets.empty() ? std::string("NOTHING") : "UPDATE SET " + sets;
  return sql;
}

}  // namespace

ImportStats Replica::import_store(tr_core::store::Store& store) {
  finish_export();
  auto& db = store.connection();
  return tr_core::db::guard([&] {
    std::map<std::string, std::string> triggers_before;
    {
      auto st = tr_core::db::prepare(db, "SELECT id, trigger FROM patterns");
      while (st.executeStep()) triggers_before.emplace(st.getColumn(0).getString(), st.getColumn(1).getString());
    }
    const auto columns = columns_of(store, stamp_of(store));

    // The vectors the import will need, computed before the write transaction
    // so that other writers are not kept waiting while the model runs.
    std::unordered_map<std::string, std::vector<float>> vectors;
    {
      std::set<std::string> have_vector;
      auto pv = vector_rowids(store, "SELECT rowid FROM pattern_vec");
      auto st = tr_core::db::prepare(db, "SELECT seq, id, trigger FROM patterns");
      while (st.executeStep())
        if (pv.contains(st.getColumn(0).getInt64()))
          have_vector.insert(st.getColumn(1).getString() + '\n' + st.getColumn(2).getString());
      std::set<std::string> episodes_with_vector;
      auto ev = vector_rowids(store, "SELECT rowid FROM episode_vec");
      auto es = tr_core::db::prepare(db, "SELECT id, uid FROM episodes");
      while (es.executeStep())
        if (ev.contains(es.getColumn(0).getInt64()) && !es.getColumn(1).isNull())
          episodes_with_vector.insert(es.getColumn(1).getString());
      if (auto pats = map_under(doc_, kRoot, "patterns"))
        for (const auto& key : doc_.keys(*pats))
          if (auto row = map_under(doc_, *pats, key)) {
            auto id = doc_text(doc_, *row, "id");
            auto trigger = doc_text(doc_, *row, "trigger");
            if (id && trigger && !have_vector.contains(*id + '\n' + *trigger)) vector_for(vectors, *trigger);
          }
      if (auto eps = map_under(doc_, kRoot, "episodes"))
        for (const auto& key : doc_.keys(*eps))
          if (auto row = map_under(doc_, *eps, key)) {
            auto uid = doc_text(doc_, *row, "uid");
            if (!uid || episodes_with_vector.contains(*uid)) continue;
            auto text = doc_text(doc_, *row, "embed_text").value_or("");
            if (text.empty()) text = doc_text(doc_, *row, "summary").value_or("");
            vector_for(vectors, text);
          }
    }

    tr_core::db::WriteTx tx(db);
    db.exec("PRAGMA defer_foreign_keys = 1");
    ImportStats stats;
    // Whether the store gets any write beyond the recorded heads.
    bool rows_written = false;

    // What the store gained, changed or lost since the export (another
    // process wrote meanwhile) goes into the document as this device's change,
    // so that the import keeps it and the next sync carries it.
    if (exported_ && stamp_of(store) != exported_->store) {
      for (std::size_t ti = 0; ti < SYNCED_TABLES.size(); ++ti) {
        const auto& t = SYNCED_TABLES[ti];
        const auto& before = (*exported_->tables)[ti];
        auto now = read_rows(store, t, columns[ti]);
        auto table = map_at(doc_, kRoot, t.name);
        for (const auto& [key, values] : now) {
          auto old = before.columns == columns[ti] ? before.rows.find(key) : before.rows.end();
          if (old == before.rows.end()) {
            write_row(doc_, map_at(doc_, table, key), columns[ti], values);
            continue;
          }
          auto row = map_under(doc_, table, key);
          if (!row) continue;  // deleted by another device: the deletion stands
          for (std::size_t c = 0; c < values.size(); ++c)
            if (!crdt::same_scalar(old->second[c], values[c])) doc_.put(*row, columns[ti][c], values[c]);
        }
        for (const auto& [key, values] : before.rows)
          if (!now.contains(key) && map_under(doc_, table, key)) doc_.del(table, key);
      }
      doc_.commit();
    }

    auto held = std::make_shared<std::vector<Exported>>();
    std::vector<bool> known(SYNCED_TABLES.size(), true);
    // The store's digest before the import writes; still its digest when the import writes no synced row.
    RowsDigest store_before;
    bool tables_written = false;
    for (std::size_t ti = 0; ti < SYNCED_TABLES.size(); ++ti) {
      const auto& t = SYNCED_TABLES[ti];
      const auto& cols = columns[ti];
      auto& mirror = held->emplace_back(Exported{cols, {}});
      // One statement for each set of columns a row brings.
      std::map<std::vector<std::string>, std::unique_ptr<tr_core::db::Statement>> upserts;
      std::set<std::string> seen;
      // Rows the store already holds as the document has them are not written again, so a sync
      // with nothing new writes nothing (they still count as upserted).
      const auto current = read_rows(store, t, cols, &store_before);
      store_before.end_table(t, cols);
      auto table = map_under(doc_, kRoot, t.name);
      if (!table) known[ti] = false;
      if (table) {
        for (const auto& key : doc_.keys(*table)) {
          auto row = map_under(doc_, *table, key);
          if (!row) {
            known[ti] = false;
            continue;
          }
          std::vector<std::string> taken;
          std::vector<Scalar> values;
          for (const auto& c : cols) {
            auto v = doc_.get(*row, c);
            if (!v || v->is_map()) continue;
            taken.push_back(c);
            values.push_back(std::get<Scalar>(std::move(v->v)));
          }
          // A whole row's values move into the mirror and are read there.
          const std::vector<Scalar>* row_values = &values;
          if (taken.size() == cols.size()) {
            if (auto [at, added] = mirror.rows.try_emplace(key, std::move(values)); added) row_values = &at->second;
          } else {
            known[ti] = false;
          }
          const auto& taken_values = *row_values;
          if (!std::all_of(t.keys.begin(), t.keys.end(),
                           [&](std::string_view k) { return std::find(taken.begin(), taken.end(), k) != taken.end(); }))
            continue;
          if (taken.size() == cols.size()) {
            auto have = current.find(key);
            if (have != current.end() && std::equal(taken_values.begin(), taken_values.end(), have->second.begin(),
                                                    have->second.end(), crdt::same_scalar)) {
              seen.insert(key);
              ++stats.upserted;
              continue;
            }
          }
          auto& st = upserts[taken];
          if (st) {
            st->reset();
          } else {
            st = std::make_unique<tr_core::db::Statement>(store.connection(), upsert_sql(t, taken));
          }
          for (std::size_t i = 0; i < taken_values.size(); ++i)
            bind_scalar(*st, static_cast<int>(i + 1), taken_values[i]);
          st->exec();
          rows_written = true;
          tables_written = true;
          seen.insert(key);
          ++stats.upserted;
        }
      }
      std::vector<std::string> key_cols(t.keys.begin(), t.keys.end());
      Query q(store, "SELECT rowid, " + column_list(key_cols) + " FROM " + std::string(t.name));
      std::vector<std::int64_t> gone;
      while (q.step()) {
        std::vector<Scalar> values;
        for (int i = 0; i < static_cast<int>(key_cols.size()); ++i) values.push_back(scalar_of(q.get(), i + 1));
        if (!seen.contains(row_key(t.keys, key_cols, values))) gone.push_back(sqlite3_column_int64(q.get(), 0));
      }
      for (auto rowid : gone) {
        auto del = statement(store, "DELETE FROM " + std::string(t.name) + " WHERE rowid = ?1");
        del.bind(1, static_cast<std::int64_t>(rowid));
        stats.deleted += static_cast<std::uint64_t>(del.exec());
      }
    }

    stats.orphans_fixed = fix_orphans(store);

    // Vectors: patterns first, then episodes.
    // Asked only when a vector is written: it loads the model.
    std::optional<std::string> embedder;
    const auto embedder_id = [&]() -> const std::string& {
      if (!embedder) embedder = tr_core::embed::embedder().id();
      return *embedder;
    };
    {
      auto pv = vector_rowids(store, "SELECT rowid FROM pattern_vec");
      struct P {
        std::int64_t seq;
        std::string id, trigger;
      };
      std::vector<P> pats;
      auto st = tr_core::db::prepare(db, "SELECT seq, id, trigger FROM patterns");
      while (st.executeStep())
        pats.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString()});
      std::set<std::int64_t> seqs;
      for (const auto& p : pats) seqs.insert(p.seq);
      for (auto r : pv)
        if (!seqs.contains(r)) {
          tr_core::db::exec(db, "DELETE FROM pattern_vec WHERE rowid = ?1", r);
          rows_written = true;
        }
      for (const auto& p : pats) {
        auto before = triggers_before.find(p.id);
        if (pv.contains(p.seq) && before != triggers_before.end() && before->second == p.trigger) continue;
        tr_core::db::exec(db, "DELETE FROM pattern_vec WHERE rowid = ?1", p.seq);
        tr_core::db::exec(db, "INSERT INTO pattern_vec (rowid, embedding) VALUES (?1, ?2)", p.seq,
                          tr_core::db::Blob{vector_for(vectors, p.trigger)});
        tr_core::db::exec(db, "UPDATE patterns SET embedder = ?2 WHERE seq = ?1", p.seq, embedder_id());
        ++stats.reindexed;
      }
    }
    {
      auto ev = vector_rowids(store, "SELECT rowid FROM episode_vec");
      std::vector<std::pair<std::int64_t, std::string>> eps;
      auto st = tr_core::db::prepare(
          db, "SELECT id, CASE WHEN embed_text = '' THEN summary ELSE embed_text END FROM episodes");
      while (st.executeStep())
        eps.emplace_back(st.getColumn(0).getInt64(), tr_core::db::text_or_empty(st.getColumn(1)));
      std::set<std::int64_t> ids;
      for (const auto& e : eps) ids.insert(e.first);
      for (auto r : ev)
        if (!ids.contains(r)) {
          tr_core::db::exec(db, "DELETE FROM episode_vec WHERE rowid = ?1", r);
          rows_written = true;
        }
      for (const auto& [id, text] : eps) {
        if (ev.contains(id)) continue;
        tr_core::db::exec(db, "INSERT INTO episode_vec (rowid, embedding) VALUES (?1, ?2)", id,
                          tr_core::db::Blob{vector_for(vectors, text)});
        tr_core::db::exec(db, "UPDATE episodes SET embedder = ?2 WHERE id = ?1", id, embedder_id());
        ++stats.reindexed;
      }
    }

    auto heads = doc_.heads();
    // The store now holds the document's rows as they are, when the digests say so: recorded with the import.
    std::optional<RowsRecord> record;
    std::optional<std::vector<std::uint8_t>> held_digest;
    if (std::all_of(known.begin(), known.end(), [](bool k) { return k; })) {
      RowsRecord r{heads_blob(heads), rows_digest(*held, columns)};
      held_digest = r.digest;
      const bool unchanged = !tables_written && stats.deleted == 0 && stats.orphans_fixed == 0;
      if (recorded_rows(store) != r && (unchanged ? store_before.take() : store_digest(store, columns)) == r.digest)
        record = std::move(r);
    }

    // An import that changes nothing, in the store or in the file, writes nothing: the transaction is rolled back.
    mirror_ = Mirror{heads, std::move(held), std::move(known), std::move(held_digest)};
    if (!rows_written && stats.deleted == 0 && stats.orphans_fixed == 0 && stats.reindexed == 0 && !unsaved() &&
        recorded_heads(store) == heads_blob(heads)) {
      if (record) {
        record_rows(store, *record);
        tx.commit();
      }
      exported_.reset();
      return stats;
    }
    if (record) record_rows(store, *record);

    // The merged document is on disk before the store commits, and the store
    // records its heads: a crash between the two is finished or dropped by
    // `recover`.
    const auto pending = pending_path(path_);
    if (!path_.empty()) {
      if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
      files::write_synced(pending, saved_bytes());
      files::sync_folder(pending.parent_path());
    }
    ensure_state_table(store);
    tr_core::db::exec(db, "INSERT OR REPLACE INTO replica_state (id, heads) VALUES (1, ?1)",
                      tr_core::db::Bytes{std::span<const std::uint8_t>(heads_blob(heads))});
    try {
      tx.commit();
    } catch (...) {
      std::error_code ec;
      if (!path_.empty()) fs::remove(pending, ec);
      throw;
    }
    if (!path_.empty()) {
      files::rename_synced(pending, path_);
      wrote(heads);
    }
    exported_.reset();
    return stats;
  });
}

Replica::StoreStamp Replica::stamp_of(tr_core::store::Store& store) {
  auto* handle = store.handle();
  const auto pragma = [&](const char* sql) {
    auto st = statement(store, sql);
    return st.executeStep() ? st.getColumn(0).getInt64() : std::int64_t{0};
  };
  return {handle, sqlite3_total_changes64(handle), pragma("PRAGMA data_version"), pragma("PRAGMA schema_version")};
}

const std::vector<std::vector<std::string>>& Replica::columns_of(tr_core::store::Store& store,
                                                                 const StoreStamp& stamp) {
  const std::string file = sqlite3_db_filename(store.handle(), "main");
  if (!columns_ || columns_->connection != stamp.connection || columns_->schema_version != stamp.schema_version ||
      columns_->file != file) {
    std::vector<std::vector<std::string>> tables;
    for (const auto& t : SYNCED_TABLES) tables.push_back(table_columns(store, t));
    columns_ = Columns{stamp.connection, file, stamp.schema_version, std::move(tables)};
  }
  return columns_->tables;
}

bool Replica::in_step(tr_core::store::Store& store) const {
  if (!exported_ || exported_->changed || unsaved()) return false;
  auto heads = doc_.heads();
  if (heads != exported_->heads) return false;
  return tr_core::db::guard(
      [&] { return stamp_of(store) == exported_->store && recorded_heads(store) == heads_blob(heads); });
}

std::uint64_t fix_orphans(tr_core::store::Store& store) {
  auto& db = store.connection();
  std::uint64_t fixed = 0;
  for (;;) {
    struct V {
      std::string table;
      std::int64_t rowid;
      std::int64_t fk;
    };
    std::vector<V> found;
    {
      SQLite::Statement st(db, "PRAGMA foreign_key_check");
      while (st.executeStep())
        found.push_back({st.getColumn(0).getString(), st.getColumn(1).getInt64(), st.getColumn(3).getInt64()});
    }
    if (found.empty()) return fixed;
    for (const auto& v : found) {
      auto q = statement(
          store, "SELECT \"from\", on_delete FROM pragma_foreign_key_list(" + sql_name(v.table) + ") WHERE id = ?1");
      q.bind(1, static_cast<std::int64_t>(v.fk));
      std::string column, action;
      if (q.executeStep()) {
        column = q.getColumn(0).getString();
        action = q.getColumn(1).getString();
      }
      if (action == "SET NULL") {
        auto u =
            statement(store, "UPDATE " + sql_name(v.table) + " SET " + sql_name(column) + " = NULL WHERE rowid = ?1");
        u.bind(1, static_cast<std::int64_t>(v.rowid));
        u.exec();
      } else {
        auto d = statement(store, "DELETE FROM " + sql_name(v.table) + " WHERE rowid = ?1");
        d.bind(1, static_cast<std::int64_t>(v.rowid));
        d.exec();
      }
      ++fixed;
    }
  }
}

}  // namespace tr_replica
