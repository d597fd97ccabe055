#pragma once
// The devices this one syncs with, kept in the store's file.

namespace tr_core::db {
class Schema;
}

namespace tr_core::replica {

void add_schema(db::Schema& schema);

}  // namespace tr_core::replica
