#pragma once
// What the store's sources share: the connection, statement
// binding, row reading with the store's column errors, write transactions.
#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/store.hpp"
#include "tr_core/base/time.hpp"

namespace tr_core::store {

struct Store::Impl {
  explicit Impl(SQLite::Database d) : db(std::move(d)) {}
  SQLite::Database db;
};

namespace detail {

// ---- Binding ----------------------------------------------------------------

struct Null {};
inline constexpr Null null{};

// 32-bit floats as their 4-byte little-endian forms, in order.
struct Blob {
  std::span<const float> floats;
};

static_assert(std::endian::native == std::endian::little, "vector blobs are written in host order");

inline std::string to_blob(std::span<const float> floats) {
  std::string out(floats.size() * sizeof(float), '\0');
  if (!floats.empty()) std::memcpy(out.data(), floats.data(), out.size());
  return out;
}

inline std::vector<float> from_blob(const void* data, int bytes) {
  std::vector<float> out(static_cast<std::size_t>(bytes) / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(float));
  return out;
}

inline void bind_one(SQLite::Statement& st, int i, Null) { st.bind(i); }
inline void bind_one(SQLite::Statement& st, int i, std::string_view v) { st.bind(i, std::string(v)); }
inline void bind_one(SQLite::Statement& st, int i, const std::string& v) { st.bind(i, v); }
inline void bind_one(SQLite::Statement& st, int i, const char* v) { st.bind(i, v); }
inline void bind_one(SQLite::Statement& st, int i, std::int64_t v) { st.bind(i, v); }
inline void bind_one(SQLite::Statement& st, int i, int v) { st.bind(i, static_cast<std::int32_t>(v)); }
inline void bind_one(SQLite::Statement& st, int i, bool v) { st.bind(i, static_cast<std::int32_t>(v ? 1 : 0)); }
inline void bind_one(SQLite::Statement& st, int i, double v) { st.bind(i, v); }
inline void bind_one(SQLite::Statement& st, int i, Blob b) {
  auto bytes = to_blob(b.floats);
  st.bind(i, bytes.data(), static_cast<int>(bytes.size()));
}
template <class T>
void bind_one(SQLite::Statement& st, int i, const std::optional<T>& v) {
  if (v)
    bind_one(st, i, *v);
  else
    st.bind(i);
}

template <class... Args>
void bind_all(SQLite::Statement& st, const Args&... args) {
  int i = 1;
  (bind_one(st, i++, args), ...);
}

// Prepares, binds and runs a statement that returns no rows; gives the changed rows.
template <class... Args>
int exec(SQLite::Database& db, const std::string& sql, const Args&... args) {
  SQLite::Statement st(db, sql);
  bind_all(st, args...);
  return st.exec();
}

// ---- Reading ------------------------------------------------------------------

// One result row, read column by column with the store's column errors.
class Row {
 public:
  explicit Row(const SQLite::Statement& st) : st_(st) {}

  std::string text(int i) const;
  std::optional<std::string> opt_text(int i) const;
  std::int64_t integer(int i) const;
  std::optional<std::int64_t> opt_integer(int i) const;
  double real(int i) const;
  Time time(int i) const;
  std::optional<Time> opt_time(int i) const;
  bool is_null(int i) const;
  // A blob of 32-bit floats; trailing bytes that fill no float are ignored.
  std::vector<float> floats(int i) const;

  // A word column, parsed by `parse` (which throws tr_core::Error on a bad word).
  template <class E>
  E word(int i, E (*parse)(std::string_view)) const {
    auto w = text(i);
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
  const SQLite::Statement& st_;
};

// ---- Transactions ---------------------------------------------------------------

// A write transaction: BEGIN IMMEDIATE, so that its reads and writes are never
// refused midway by another writer; rolled back unless committed.
class WriteTx {
 public:
  explicit WriteTx(SQLite::Database& db);
  WriteTx(const WriteTx&) = delete;
  WriteTx& operator=(const WriteTx&) = delete;
  ~WriteTx();
  void commit();

 private:
  SQLite::Database& db_;
  bool active_ = false;
};

// Runs f, turning SQLite's exceptions into tr_core::Error with SQLite's message.
template <class F>
auto guard(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error&) {
    throw;
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
}

// Draws record ids until `taken` says no.
template <class Taken>
std::string draw_free_id(Taken&& taken) {
  while (true) {
    auto id = model::new_id();
    if (!taken(id)) return id;
  }
}

}  // namespace detail
}  // namespace tr_core::store

namespace tr_core::store::detail {

inline constexpr const char* kGoalColumns =
    "id, title, description, status, created_at, updated_at, repo, languages, planned_by";
inline constexpr const char* kTaskColumns =
    "id, goal_id, parent_id, title, description, status, position, estimate_minutes, "
    "created_at, updated_at, completed_at, started_at";

model::Goal goal_from_row(const Row& row);
model::Task task_from_row(const Row& row);

// "a,b" from a list of languages, and back (empty names dropped).
std::string join_languages(const std::vector<std::string>& languages);
std::vector<std::string> split_languages(std::string_view text);

}  // namespace tr_core::store::detail
