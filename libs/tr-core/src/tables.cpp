// The schema of "tallowreach.db": the steps of every module that keeps tables
// in it, in the order they run within a version.
#include <mutex>
#include <vector>

#include "learn/schema.hpp"
#include "store/sync_peers.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/store.hpp"

namespace tr_core::store {

namespace {

using AddSteps = void (*)(db::Schema&);

struct Handed {
  std::mutex mu;
  std::vector<AddSteps> steps;
  bool fixed = false;
};

Handed& handed() {
  static Handed h;
  return h;
}

}  // namespace

void add_schema_steps(AddSteps add) {
  Handed& h = handed();
  std::lock_guard lock(h.mu);
  for (AddSteps known : h.steps)
    if (known == add) return;
  if (h.fixed) fail("the store's schema was fixed when the first store was opened");
  h.steps.push_back(add);
}

const db::Schema& schema() {
  static const db::Schema steps = [] {
    db::Schema s;
    add_schema(s);
    learn::add_schema(s);
    sync_peers::add_schema(s);
    Handed& h = handed();
    std::lock_guard lock(h.mu);
    h.fixed = true;
    for (AddSteps add : h.steps) add(s);
    return s;
  }();
  return steps;
}

}  // namespace tr_core::store
