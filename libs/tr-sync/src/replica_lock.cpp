// Taking the replica lock.
#include "tr_sync/replica_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "tr_core/base/error.hpp"

namespace tr_sync {

std::filesystem::path lock_path(const std::filesystem::path& replica) {
  auto p = replica;
  p.replace_extension("lock");
  return p;
}

LockedReplica open_replica_locked(const std::filesystem::path& replica) {
  const auto path = lock_path(replica);
  tr_core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw tr_core::Error(tr_core::Error::Kind::io, tr_core::os_error(errno));
  const auto deadline = std::chrono::steady_clock::now() + kReplicaLockWait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) throw tr_core::Error(tr_core::Error::Kind::io, tr_core::os_error(err));
    if (std::chrono::steady_clock::now() >= deadline) tr_core::fail("another tr process is syncing");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Dropping fd on a failure here releases the lock.
  auto opened = tr_core::replica::Replica::open(replica);
  return LockedReplica{std::move(opened), std::move(fd)};
}

}  // namespace tr_sync
