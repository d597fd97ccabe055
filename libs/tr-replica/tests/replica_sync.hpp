#pragma once
// Syncing two replicas in alternating rounds with one fresh state a side, as a session runs them.
#include <stdexcept>

#include "tr_replica/crdt.hpp"
#include "tr_replica/replica.hpp"

namespace replica_test {

// The number of rounds it took.
inline int sync(tr_replica::Replica& a, tr_replica::Replica& b) {
  tr_replica::crdt::SyncState sa, sb;
  for (int round = 1; round <= 200; ++round) {
    auto ma = a.sync_message(sa);
    if (ma) b.receive_sync_message(sb, *ma);
    auto mb = b.sync_message(sb);
    if (mb) a.receive_sync_message(sa, *mb);
    if (!ma && !mb) return round;
  }
  throw std::runtime_error("sync did not settle");
}

}  // namespace replica_test
