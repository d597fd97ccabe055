// The schema of "ledger.db": the steps of every module that keeps tables in it,
// in the order they run within a version.
#include "tr_core/base/db.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/projects.hpp"

namespace tr_memory::ledger {

const tr_core::db::Schema& schema() {
  static const tr_core::db::Schema steps = [] {
    tr_core::db::Schema s;
    add_schema(s);
    learnlog::add_schema(s);
    projects::add_schema(s);
    return s;
  }();
  return steps;
}

}  // namespace tr_memory::ledger
