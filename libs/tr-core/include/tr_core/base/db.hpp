#pragma once
// The database layer: SQL text written into the program, statement binding,
// row reading with column errors, write transactions and schema steps.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"

namespace tr_core::db {

using Database = SQLite::Database;
using Statement = SQLite::Statement;

// ---- SQL text ---------------------------------------------------------------

// SQL text written into the program itself. The constructor only takes
// constant expressions, so text from outside can never become SQL.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}  // NOLINT: literals convert
  const char* text() const { return text_; }

 private:
  const char* text_;
};

// A literal usable as a template argument, for joining SQL at compile time.
template <std::size_t N>
struct Literal {
  consteval Literal(const char (&s)[N]) { std::copy_n(s, N, chars); }  // NOLINT: literals convert
  char chars[N]{};
};

namespace detail {

template <Literal... Parts>
struct Joined {
  static constexpr auto value = [] {
    std::array<char, ((sizeof(Parts.chars) - 1) + ... + 1)> out{};
    std::size_t at = 0;
    ((std::copy_n(Parts.chars, sizeof(Parts.chars) - 1, out.begin() + at), at += sizeof(Parts.chars) - 1), ...);
    return out;
  }();
};

}  // namespace detail

// The parts joined into one SQL text, at compile time.
template <Literal... Parts>
consteval Sql join() {
  return Sql(detail::Joined<Parts...>::value.data());
}

// ---- Vector blobs ---------------------------------------------------------------

// 32-bit floats as their 4-byte little-endian forms, in order, and back;
// trailing bytes short of a float are ignored.
std::vector<std::uint8_t> float_blob(std::span<const float> floats);
std::vector<float> blob_floats(std::span<const std::uint8_t> blob);

// ---- Binding ----------------------------------------------------------------

struct Null {};
inline constexpr Null null{};

// A vector bound as its float blob.
struct Blob {
  std::span<const float> floats;
};

// Raw bytes bound as a blob; an empty one stays a blob, not NULL.
struct Bytes {
  std::span<const std::uint8_t> bytes;
};

inline void bind_one(Statement& st, int i, Null) { st.bind(i); }
inline void bind_one(Statement& st, int i, std::string_view v) { st.bind(i, std::string(v)); }
inline void bind_one(Statement& st, int i, const std::string& v) { st.bind(i, v); }
inline void bind_one(Statement& st, int i, const char* v) { st.bind(i, v); }
inline void bind_one(Statement& st, int i, std::int64_t v) { st.bind(i, v); }
inline void bind_one(Statement& st, int i, int v) { st.bind(i, static_cast<std::int32_t>(v)); }
inline void bind_one(Statement& st, int i, bool v) { st.bind(i, static_cast<std::int32_t>(v ? 1 : 0)); }
inline void bind_one(Statement& st, int i, double v) { st.bind(i, v); }
void bind_one(Statement& st, int i, Bytes b);
inline void bind_one(Statement& st, int i, Blob b) { bind_one(st, i, Bytes{float_blob(b.floats)}); }
template <class T>
void bind_one(Statement& st, int i, const std::optional<T>& v) {
  if (v)
    bind_one(st, i, *v);
  else
    st.bind(i);
}

template <class... Args>
void bind_all(Statement& st, const Args&... args) {
  int i = 1;
  (bind_one(st, i++, args), ...);
}

// ---- Statements -------------------------------------------------------------------

// A prepared statement with its parameters bound in order.
template <class... Args>
Statement prepare(const Database& db, Sql sql, const Args&... args) {
  Statement st(db, sql.text());
  bind_all(st, args...);
  return st;
}

// A statement of SQL texts joined in order, as when a caller passes the
// condition of a query that the callee completes.
Statement prepare_joined(const Database& db, std::initializer_list<Sql> parts);

// Prepares, binds and runs a statement that returns no rows; gives the changed rows.
template <class... Args>
int exec(Database& db, Sql sql, const Args&... args) {
  auto st = prepare(db, sql, args...);
  return st.exec();
}

// Runs statements that take no parameters, one after another.
inline void script(Database& db, Sql sql) { db.exec(sql.text()); }

// ---- Reading ------------------------------------------------------------------

// One result row, read column by column with strict column errors.
class Row {
 public:
  explicit Row(const Statement& st) : st_(st) {}

  std::string text(int i) const;
  std::optional<std::string> opt_text(int i) const;
  // The same checks as text and opt_text, without a copy: the view holds
  // until the statement steps again.
  std::string_view text_view(int i) const;
  std::optional<std::string_view> opt_text_view(int i) const;
  std::int64_t integer(int i) const;
  std::optional<std::int64_t> opt_integer(int i) const;
  double real(int i) const;
  bool is_null(int i) const;
  // A blob of 32-bit floats; trailing bytes that fill no float are ignored.
  std::vector<float> floats(int i) const;

  // A text column read by `parse`, which gives nothing for a bad text:
  // "invalid {what}: {text}".
  template <class Parse>
  auto opt_parsed(int i, Parse parse, std::string_view what) const -> decltype(parse(std::string_view())) {
    auto s = opt_text_view(i);
    if (!s) return std::nullopt;
    auto v = parse(*s);
    if (!v) conversion_error(i, fmt::format("invalid {}: {}", what, *s));
    return v;
  }
  template <class Parse>
  auto parsed(int i, Parse parse, std::string_view what) const {
    auto v = opt_parsed(i, parse, what);
    if (!v) type_error(i);
    return std::move(*v);
  }

  // A word column, parsed by `parse` (which throws tr_core::Error on a bad word).
  template <class E>
  E word(int i, E (*parse)(std::string_view)) const {
    auto w = text_view(i);
    try {
      return parse(w);
    } catch (const Error& e) {
      conversion_error(i, e.message());
    }
  }

  [[noreturn]] static void conversion_error(int i, std::string_view message);

 private:
  SQLite::Column column(int i) const;
  [[noreturn]] void type_error(int i) const;
  const Statement& st_;
};

// Lenient column reads: NULL reads as the empty text, or as nothing.
inline std::string text_or_empty(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }
inline std::optional<std::string> text_or_none(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// ---- Transactions ---------------------------------------------------------------

// A write transaction: BEGIN IMMEDIATE, so that its reads and writes are never
// refused midway by another writer; rolled back unless committed.
class WriteTx {
 public:
  explicit WriteTx(Database& db);
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;
  ~WriteTx();
  void commit();

 private:
  Database& db_;
  bool active_ = false;
};

// A read transaction, so that every read under it sees one state of the file.
// Nothing is begun when a transaction is already open.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Database& db);
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

 private:
  Database& db_;
  bool began_;
};

// Runs f, turning SQLite's exceptions into tr_core::Error with SQLite's message.
template <class F>
auto guard(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
}

// ---- Schema ---------------------------------------------------------------------

// The schema of one database file as numbered steps: the modules owning its
// tables each add the steps of their tables; steps of one version run in the
// order they were added.
class Schema {
 public:
  void add(int version, Sql sql);
  // A column that files made before it lack: `add` runs unless `probe`, a
  // query naming the column, prepares; an `add` that fails because another
  // connection added the column at the same time is not an error.
  void add_column(int version, Sql probe, Sql add);
  // The highest version of any step.
  int version() const;
  // Runs, in version order, the steps above `from` up to `to`.
  void run(Database& db, int from, int to) const;

 private:
  struct Step {
    int version;
    Sql sql;
    std::optional<Sql> probe;
  };
  std::vector<Step> steps_;
};

// The file's "PRAGMA user_version", and setting it.
std::int64_t user_version(Database& db);
void set_user_version(Database& db, std::int64_t version);

}  // namespace tr_core::db
