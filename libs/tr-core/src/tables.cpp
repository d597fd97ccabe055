// The schema of "tallowreach.db": the steps of every module that keeps tables
// in it, in the order they run within a version.
#include "learn/schema.hpp"
#include "store/sync_peers.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/store.hpp"
#include "webtest/store.hpp"

namespace tr_core::store {

const db::Schema& schema() {
  static const db::Schema steps = [] {
    db::Schema s;
    add_schema(s);
    learn::add_schema(s);
    webtest::add_schema(s);
    replica::add_schema(s);
    return s;
  }();
  return steps;
}

}  // namespace tr_core::store
