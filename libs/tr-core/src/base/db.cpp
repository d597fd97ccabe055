#include "tr_core/base/db.hpp"

#include <sqlite3.h>

#include <bit>
#include <cstring>

#include "tr_core/base/text.hpp"

namespace tr_core::db {

namespace {

std::string_view storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// ---- Vector blobs ---------------------------------------------------------------

static_assert(std::endian::native == std::endian::little, "vector blobs are copied in host order");

std::vector<std::uint8_t> float_blob(std::span<const float> floats) {
  std::vector<std::uint8_t> out(floats.size() * sizeof(float));
  if (!floats.empty()) std::memcpy(out.data(), floats.data(), out.size());
  return out;
}

std::vector<float> blob_floats(std::span<const std::uint8_t> blob) {
  std::vector<float> out(blob.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * sizeof(float));
  return out;
}

// ---- Binding ----------------------------------------------------------------

void bind_one(Statement& st, int i, Bytes b) {
  // A null pointer would bind NULL, so an empty blob points at a byte of its own.
  static const std::uint8_t empty = 0;
  st.bind(i, b.bytes.empty() ? &empty : b.bytes.data(), static_cast<int>(b.bytes.size()));
}

// ---- Statements -------------------------------------------------------------------

Statement prepare_joined(const Database& db, std::initializer_list<Sql> parts) {
  std::string text;
  for (auto part : parts) text += part.text();
  return Statement(db, text);
}

// ---- Reading ------------------------------------------------------------------

SQLite::Column Row::column(int i) const {
  if (i < 0 || i >= st_.getColumnCount()) throw Error(fmt::format("Invalid column index: {}", i));
  return st_.getColumn(i);
}

void Row::type_error(int i) const {
  auto c = st_.getColumn(i);
  throw Error(fmt::format("Invalid column type {} at index: {}, name: {}", storage_class(c.getType()), i,
                          st_.getColumnName(i)));
}

void Row::conversion_error(int i, std::string_view message) {
  throw Error(fmt::format("Conversion error from type Text at index: {}, {}", i, message));
}

bool Row::is_null(int i) const { return column(i).getType() == SQLITE_NULL; }

std::optional<std::string_view> Row::opt_text_view(int i) const {
  auto c = column(i);
  if (c.getType() == SQLITE_NULL) return std::nullopt;
  if (c.getType() != SQLITE_TEXT) type_error(i);
  const char* p = c.getText();
  std::string_view s(p, static_cast<std::size_t>(c.getBytes()));
  if (!text::valid_utf8(s)) conversion_error(i, "invalid utf-8 sequence");
  return s;
}

std::string_view Row::text_view(int i) const {
  auto v = opt_text_view(i);
  if (!v) type_error(i);
  return *v;
}

std::optional<std::string> Row::opt_text(int i) const {
  auto v = opt_text_view(i);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::string Row::text(int i) const { return std::string(text_view(i)); }

std::optional<std::int64_t> Row::opt_integer(int i) const {
  auto c = column(i);
  if (c.getType() == SQLITE_NULL) return std::nullopt;
  if (c.getType() != SQLITE_INTEGER) type_error(i);
  return c.getInt64();
}

std::int64_t Row::integer(int i) const {
  auto v = opt_integer(i);
  if (!v) type_error(i);
  return *v;
}

double Row::real(int i) const {
  auto c = column(i);
  if (c.getType() == SQLITE_FLOAT) return c.getDouble();
  if (c.getType() == SQLITE_INTEGER) return static_cast<double>(c.getInt64());
  type_error(i);
}

std::vector<float> Row::floats(int i) const {
  auto c = column(i);
  if (c.getType() != SQLITE_BLOB) type_error(i);
  return blob_floats({static_cast<const std::uint8_t*>(c.getBlob()), static_cast<std::size_t>(c.getBytes())});
}

// ---- Transactions ---------------------------------------------------------------

WriteTx::WriteTx(Database& db) : db_(db) {
  db_.exec("BEGIN IMMEDIATE");
  active_ = true;
}

WriteTx::~WriteTx() {
  if (active_ && !sqlite3_get_autocommit(db_.getHandle())) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

ReadSnapshot::ReadSnapshot(Database& db) : db_(db), began_(sqlite3_get_autocommit(db.getHandle()) != 0) {
  if (began_) db_.exec("BEGIN");
}

ReadSnapshot::~ReadSnapshot() {
  if (began_) db_.tryExec("COMMIT");
}

void WriteTx::commit() {
  try {
    db_.exec("COMMIT");
    active_ = false;
  } catch (...) {
    if (!sqlite3_get_autocommit(db_.getHandle())) {
      try {
        db_.exec("ROLLBACK");
      } catch (...) {
      }
    }
    active_ = false;
    throw;
  }
}

// ---- Schema ---------------------------------------------------------------------

namespace {

bool prepares(const Database& db, Sql sql) {
  try {
    Statement st(db, sql.text());
  } catch (const SQLite::Exception&) {
    return false;
  }
  return true;
}

}  // namespace

void Schema::add(int version, Sql sql) { steps_.push_back({version, sql, std::nullopt}); }

void Schema::add_column(int version, Sql probe, Sql add) { steps_.push_back({version, add, probe}); }

int Schema::version() const {
  int v = 0;
  for (const auto& step : steps_) v = std::max(v, step.version);
  return v;
}

void Schema::run(Database& db, int from, int to) const {
  for (int v = from + 1; v <= to; ++v)
    for (const auto& step : steps_) {
      if (step.version != v) continue;
      if (!step.probe) {
        db.exec(step.sql.text());
        continue;
      }
      if (prepares(db, *step.probe)) continue;
      try {
        db.exec(step.sql.text());
      } catch (const SQLite::Exception&) {
        if (!prepares(db, *step.probe)) throw;
      }
    }
}

std::int64_t user_version(Database& db) {
  Statement st(db, "PRAGMA user_version");
  st.executeStep();
  return st.getColumn(0).getInt64();
}

void set_user_version(Database& db, std::int64_t version) { db.exec(fmt::format("PRAGMA user_version = {}", version)); }

}  // namespace tr_core::db
