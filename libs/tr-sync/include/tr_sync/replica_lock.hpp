#pragma once
// The replica lock: every change of "replica.automerge" happens while its
// changer holds an exclusive flock on "replica.lock" beside it.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tr_core/base/unique_fd.hpp"
#include "tr_replica/replica.hpp"

namespace tr_sync {

// How long a process waits for the lock before it gives up.
inline constexpr std::chrono::milliseconds kReplicaLockWait{5000};

// The opened replica and the open lock file; dropping it releases the lock.
struct LockedReplica {
  tr_replica::Replica replica;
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

// The replica kept open between uses (a node's sessions). Each use reads the
// file again first when it is no longer the file the replica last read or
// wrote, so what another process wrote under the lock is never written over
// with a stale copy.
class KeptReplica {
 public:
  explicit KeptReplica(std::filesystem::path path) : path_(std::move(path)) {}
  KeptReplica(const KeptReplica&) = delete;
  KeptReplica& operator=(const KeptReplica&) = delete;

  // The lock held and the kept replica current with its file. Unless `keep`
  // is called with everything saved, the replica is dropped at the end and
  // the next use reads the file again.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked();
    tr_replica::Replica& replica() { return *owner_.replica_; }
    void keep() { keep_ = true; }

   private:
    friend class KeptReplica;
    Locked(KeptReplica& owner, tr_core::UniqueFd lock, std::unique_lock<std::mutex> hold)
        : owner_(owner), lock_(std::move(lock)), hold_(std::move(hold)) {}
    KeptReplica& owner_;
    tr_core::UniqueFd lock_;
    std::unique_lock<std::mutex> hold_;
    bool keep_ = false;
  };
  // Takes the lock as open_replica_locked does; one holder at a time in the process too.
  Locked lock();

  // Read without the lock: from the kept replica (read again when the file
  // changed), or from the file while a holder has the kept one.
  std::vector<tr_replica::Device> devices();
  bool is_trusted(std::string_view id);

 private:
  // The kept replica, read again when the file is no longer the one it last read or wrote; mutex_ held.
  tr_replica::Replica& current();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<tr_replica::Replica> replica_;
};

}  // namespace tr_sync
