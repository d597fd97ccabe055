#pragma once
// Helpers shared by the modules that run statements on the ledger connection.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tr_core/base/error.hpp"

namespace tr_memory::sql {

// Runs f; a database exception comes out as tr_core::Error with the database's
// own text and no added context.
template <typename F>
auto guard(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const SQLite::Exception& e) {
    throw tr_core::Error(e.what());
  }
}

// Binds a text value (a copy is kept by the statement).
inline void bind(SQLite::Statement& st, int index, std::string_view text) { st.bind(index, std::string(text)); }

inline void bind_opt(SQLite::Statement& st, int index, const std::optional<std::string>& text) {
  if (text)
    st.bind(index, *text);
  else
    st.bind(index);
}

// A pointer for binding a blob: never null, so an empty blob stays a blob.
template <typename Bytes>
const void* blob_ptr(const Bytes& bytes) {
  static const unsigned char empty = 0;
  return bytes.empty() ? static_cast<const void*>(&empty) : static_cast<const void*>(bytes.data());
}

// A text column; NULL reads as the empty text.
inline std::string text_or_empty(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

inline std::optional<std::string> text_or_none(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

}  // namespace tr_memory::sql
