// The store's sync peers: where to reach the devices this one syncs with.
#include "store/sync_peers.hpp"

#include "tr_core/base/db.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/store.hpp"

namespace tr_core::store {

using namespace tr_core::db;

// Keeps one row per sync peer, keyed by id: the address, which can be saved again at will, and how
// syncing with it went. A peer starts without sync time or error, and record_sync_result fills
// these in later.
std::vector<SyncPeer> Store::sync_peers() {
  return guard([&] {
    auto st = prepare(connection(), "SELECT id, addr, last_sync_at, last_error FROM sync_peers ORDER BY id");
    std::vector<SyncPeer> out;
    while (st.executeStep()) {
      Row row(st);
      out.push_back({row.text(0), row.text(1), row.opt_text(2), row.opt_text(3)});
    }
    return out;
  });
}

void Store::save_sync_peer(std::string_view id, std::string_view addr) {
  guard([&] {
    // An upsert instead of a replace, so that a changed address keeps last_sync_at and last_error.
    exec(connection(),
         "INSERT INTO sync_peers (id, addr) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET addr = excluded.addr", id,
         addr);
  });
}

void Store::remove_sync_peer(std::string_view id) {
  guard([&] { exec(connection(), "DELETE FROM sync_peers WHERE id = ?1", id); });
}

void Store::record_sync_result(std::string_view id, const std::optional<std::string>& error) {
  guard([&] {
    // A failure leaves last_sync_at alone, so it still tells the last success; a success clears
    // the error. An id without a row changes nothing.
    if (error)
      exec(connection(), "UPDATE sync_peers SET last_error = ?2 WHERE id = ?1", id, *error);
    else
      exec(connection(), "UPDATE sync_peers SET last_sync_at = ?2, last_error = NULL WHERE id = ?1", id,
           time::format_store_t(time::now()));
  });
}

}  // namespace tr_core::store

namespace tr_core::store::sync_peers {

void add_schema(db::Schema& schema) {
  // last_sync_at and last_error must allow NULL, because save_sync_peer inserts only id and addr.
  schema.add(4, R"sql(
CREATE TABLE sync_peers (
  id           TEXT PRIMARY KEY,
  addr         TEXT NOT NULL,
  last_sync_at TEXT,
  last_error   TEXT
);
)sql");
}

}  // namespace tr_core::store::sync_peers
