#pragma once
// The tables of the learning loop in the store's file: patterns, the patterns
// given to goals, work episodes and their vectors.

namespace tr_core::db {
class Schema;
}

namespace tr_core::learn {

void add_schema(db::Schema& schema);

}  // namespace tr_core::learn
