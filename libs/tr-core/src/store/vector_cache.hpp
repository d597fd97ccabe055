#pragma once
// The page cache of a connection that searches the vector tables.
#include "tr_core/base/db.hpp"

namespace tr_core::store::detail {

// Room for the vector tables' pages, so that the nearest-neighbour searches of
// a long-lived connection read them from memory; allocated only as used. Set
// before a search rather than on open: a command that reads every row once
// would only fill the larger cache with pages it never reads again.
inline void make_room_for_vectors(SQLite::Database& db) { db::script(db, "PRAGMA cache_size = -65536"); }

}  // namespace tr_core::store::detail
