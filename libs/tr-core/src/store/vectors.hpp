#pragma once
// Embedding again the stored texts whose vectors another embedder made.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "tr_core/base/db.hpp"
#include "tr_core/embed.hpp"

namespace tr_core::store::detail {

// Reads the stale rows with `stale` (the current embedder's id bound as ?1; each row its key, then its text), embeds
// their texts and hands each key, text, vector and the embedder's id to `write`, all in one write transaction.
template <class Key, class Write>
void refresh_vectors(SQLite::Database& db, db::Sql stale, Write write) {
  const std::string& current = embed::embedder().id();
  std::vector<Key> keys;
  std::vector<std::string> texts;
  {
    auto st = db::prepare(db, stale, current);
    while (st.executeStep()) {
      db::Row row(st);
      if constexpr (std::is_same_v<Key, std::int64_t>)
        keys.push_back(row.integer(0));
      else
        keys.push_back(row.text(0));
      texts.push_back(row.text(1));
    }
  }
  if (keys.empty()) return;
  const auto vectors = embed::embedder().embed(texts);
  db::WriteTx tx(db);
  for (std::size_t i = 0; i < keys.size(); ++i) write(keys[i], texts[i], vectors[i], current);
  tx.commit();
}

}  // namespace tr_core::store::detail
