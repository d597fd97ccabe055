/*
 * Loads every row of episode_meta into a map by uuid under the database guard; a learning without
 * a row is absent from the map, so callers look it up with find.
 */
#include "search/maintain_marks.hpp"

#include "tr_core/base/db.hpp"
#include "tr_memory/ledger.hpp"

namespace tr_memory::maintain {

std::unordered_map<std::string, Marks> meta(const ledger::Ledger& ledger) {
  return tr_core::db::guard([&] {
    std::unordered_map<std::string, Marks> out;
    auto use = ledger.statement("SELECT uuid, dup_of, stale FROM episode_meta");
    SQLite::Statement& st = *use;
    while (st.executeStep())
      out[st.getColumn(0).getString()] = {tr_core::db::text_or_none(st.getColumn(1)),
                                          tr_core::db::text_or_none(st.getColumn(2))};
    return out;
  });
}

}  // namespace tr_memory::maintain
