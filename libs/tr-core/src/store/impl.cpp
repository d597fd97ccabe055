/*
 * Reads SQLite columns as typed values and scopes write transactions. The Row readers check a
 * column's storage class before taking its value, because SQLite would otherwise convert it
 * silently. NULL becomes an empty optional in the opt_ readers and a type error in the plain ones
 * built on them. WriteTx begins in its constructor and rolls back in its destructor unless
 * commit() was called.
 */
#include "store/impl.hpp"

#include "tr_core/base/text.hpp"

namespace tr_core::store::detail {

namespace {

std::string_view storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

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

std::optional<std::string> Row::opt_text(int i) const {
  auto c = column(i);
  if (c.getType() == SQLITE_NULL) return std::nullopt;
  if (c.getType() != SQLITE_TEXT) type_error(i);
  const char* p = c.getText();
  // The length comes from the byte count, so text with embedded NUL characters is kept whole.
  std::string s(p, static_cast<std::size_t>(c.getBytes()));
  if (!text::valid_utf8(s)) conversion_error(i, "invalid utf-8 sequence");
  return s;
}

std::string Row::text(int i) const {
  auto v = opt_text(i);
  // Only NULL gets here, since opt_text has already thrown for other wrong types.
  if (!v) type_error(i);
  return std::move(*v);
}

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
  // A whole number may be stored as an integer, so it is accepted and widened.
  if (c.getType() == SQLITE_INTEGER) return static_cast<double>(c.getInt64());
  type_error(i);
}

std::vector<float> Row::floats(int i) const {
  auto c = column(i);
  if (c.getType() != SQLITE_BLOB) type_error(i);
  return from_blob(c.getBlob(), c.getBytes());
}

std::optional<Time> Row::opt_time(int i) const {
  auto s = opt_text(i);
  if (!s) return std::nullopt;
  auto t = time::parse_store(*s);
  if (!t) conversion_error(i, fmt::format("invalid time: {}", *s));
  return t;
}

Time Row::time(int i) const {
  auto t = opt_time(i);
  if (!t) type_error(i);
  return *t;
}

WriteTx::WriteTx(SQLite::Database& db) : db_(db) {
  // IMMEDIATE takes the write lock at once, so what is read inside the transaction cannot be
  // changed by another writer before it commits.
  db_.exec("BEGIN IMMEDIATE");
  active_ = true;
}

WriteTx::~WriteTx() {
  // SQLite can end a transaction itself after some errors; autocommit is then on again and a
  // ROLLBACK would fail.
  if (active_ && !sqlite3_get_autocommit(db_.getHandle())) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void WriteTx::commit() {
  try {
    db_.exec("COMMIT");
    active_ = false;
  } catch (...) {
    // A failed COMMIT, for example on a busy database, can leave the transaction open, so it is
    // rolled back before the original error is rethrown.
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

}  // namespace tr_core::store::detail
