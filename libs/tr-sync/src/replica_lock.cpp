// Taking the replica lock, and the replica kept open between uses.
#include "tr_sync/replica_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "tr_core/base/error.hpp"

namespace tr_sync {

using tr_replica::Replica;

namespace {

// The lock belongs to the open descriptor, so it lasts as long as the returned UniqueFd. The lock
// file itself stays on disk.
tr_core::UniqueFd take_lock(const std::filesystem::path& replica) {
  const auto path = lock_path(replica);
  tr_core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw tr_core::Error(tr_core::Error::Kind::io, tr_core::os_error(errno));
  const auto deadline = std::chrono::steady_clock::now() + kReplicaLockWait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) throw tr_core::Error(tr_core::Error::Kind::io, tr_core::os_error(err));
    // Checked after a failed try, so at least one attempt is made however short the wait is.
    if (std::chrono::steady_clock::now() >= deadline) tr_core::fail("another tr process is syncing");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fd;
}

}  // namespace

// Only the last extension is replaced: "a/replica.db" gives "a/replica.lock".
std::filesystem::path lock_path(const std::filesystem::path& replica) {
  auto p = replica;
  p.replace_extension("lock");
  return p;
}

LockedReplica open_replica_locked(const std::filesystem::path& replica) {
  auto fd = take_lock(replica);
  // Dropping fd on a failure here releases the lock.
  auto opened = Replica::open(replica);
  return LockedReplica{std::move(opened), std::move(fd)};
}

// Callers hold mutex_. The old replica is dropped first, so a failed open leaves none and the next
// call tries again.
Replica& KeptReplica::current() {
  if (!replica_ || replica_->file_changed()) {
    replica_.reset();
    replica_.emplace(Replica::open(path_));
  }
  return *replica_;
}

// Unsaved changes are discarded with the replica, and the next use reads the file again.
KeptReplica::Locked::~Locked() {
  if (!keep_ || owner_.replica_->unsaved()) owner_.replica_.reset();
}

KeptReplica::Locked KeptReplica::lock() {
  // The file lock comes before the mutex, so waiting for another process does not hold up
  // devices(). current() runs under both.
  auto fd = take_lock(path_);
  std::unique_lock hold(mutex_);
  current();
  return Locked(*this, std::move(fd), std::move(hold));
}

std::vector<tr_replica::Device> KeptReplica::devices() {
  // While a Locked holds the mutex, the list comes from a separate open of the file instead of
  // waiting.
  std::unique_lock hold(mutex_, std::try_to_lock);
  if (!hold.owns_lock()) return Replica::open(path_).devices();
  return current().devices();
}

bool KeptReplica::is_trusted(std::string_view id) {
  for (const auto& d : devices())
    if (d.id == id) return !d.revoked_at;
  return false;
}

}  // namespace tr_sync
