// The store's sync peers: where to reach the devices this one syncs with.
#include "store/impl.hpp"

namespace tr_core::store {

using namespace detail;

std::vector<SyncPeer> Store::sync_peers() {
  return guard([&] {
    SQLite::Statement st(impl_->db, "SELECT id, addr, last_sync_at, last_error FROM sync_peers ORDER BY id");
    std::vector<SyncPeer> out;
    while (st.executeStep()) {
      Row row(st);
      // The indexes follow the order of the SELECT list above.
      out.push_back({row.text(0), row.text(1), row.opt_text(2), row.opt_text(3)});
    }
    return out;
  });
}

// An id already present keeps its last_sync_at and last_error; only addr is replaced.
void Store::save_sync_peer(std::string_view id, std::string_view addr) {
  guard([&] {
    exec(impl_->db,
         "INSERT INTO sync_peers (id, addr) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET addr = excluded.addr", id,
         addr);
  });
}

// An id with no row deletes nothing and raises no error.
void Store::remove_sync_peer(std::string_view id) {
  guard([&] { exec(impl_->db, "DELETE FROM sync_peers WHERE id = ?1", id); });
}

// A failure leaves last_sync_at alone, so it still gives the time of the last success; a success
// stamps the time and clears the old error.
void Store::record_sync_result(std::string_view id, const std::optional<std::string>& error) {
  guard([&] {
    if (error)
      exec(impl_->db, "UPDATE sync_peers SET last_error = ?2 WHERE id = ?1", id, *error);
    else
      exec(impl_->db, "UPDATE sync_peers SET last_sync_at = ?2, last_error = NULL WHERE id = ?1", id,
           time::format_store_t(time::now()));
  });
}

}  // namespace tr_core::store
