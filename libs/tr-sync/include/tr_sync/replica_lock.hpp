#pragma once
// The replica lock: every change of "replica.automerge" happens while its
// changer holds an exclusive flock on "replica.lock" beside it.
#include <chrono>
#include <filesystem>

#include "tr_core/base/unique_fd.hpp"
#include "tr_replica/replica.hpp"

namespace tr_sync {

// How long a process waits for the lock before it gives up.
inline constexpr std::chrono::milliseconds kReplicaLockWait{5000};

// The opened replica and the open lock file; dropping it releases the lock.
struct LockedReplica {
  tr_core::replica::Replica replica;
  tr_core::UniqueFd lock;
};

// The replica path with its extension replaced by "lock".
std::filesystem::path lock_path(const std::filesystem::path& replica);

// Takes the lock (a first try at once, then one every 50 ms), then opens the
// replica. Another holder for longer than kReplicaLockWait fails with "another tr
// process is syncing". The lock belongs to the open file, so a second call in
// the same process waits like another process. A failure to open the lock
// file is the file-system error; a failure to open the replica releases the
// lock first.
LockedReplica open_replica_locked(const std::filesystem::path& replica);

}  // namespace tr_sync
