#pragma once
// The devices this one syncs with, kept in the store's file.

namespace tr_core::db {
class Schema;
}

namespace tr_core::store::sync_peers {

// The table of the devices this one syncs with.
void add_schema(db::Schema& schema);

}  // namespace tr_core::store::sync_peers
