// The replica lock between processes and within one.
#include "tr_sync/replica_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sync_home.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using sync_test::seconds_since;

// A child process that takes the lock, says so on a pipe, and keeps it for `hold`.
pid_t hold_in_child(const fs::path& replica, std::chrono::milliseconds hold) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto locked = tr_sync::open_replica_locked(replica);
    const char ready = 'x';
    (void)!::write(fds[1], &ready, 1);
    std::this_thread::sleep_for(hold);
    ::_exit(0);
  }
  ::close(fds[1]);
  char got = 0;
  EXPECT_EQ(::read(fds[0], &got, 1), 1);
  ::close(fds[0]);
  return pid;
}

TEST(ReplicaLock, AnotherProcessWaitsForTheHolderOrGivesUpAfterFiveSeconds) {
  struct Case {
    std::chrono::milliseconds hold;
    bool gets_it;
  };
  for (const Case c : {Case{std::chrono::milliseconds(1200), true}, Case{std::chrono::milliseconds(7500), false}}) {
    tr_test::TempDir dir;
    const fs::path replica = dir / "replica.automerge";
    const pid_t child = hold_in_child(replica, c.hold);
    const auto start = Clock::now();
    const std::string error = tr_test::error_of([&] { auto locked = tr_sync::open_replica_locked(replica); });
    const double waited = seconds_since(start);
    if (c.gets_it) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_GT(waited, 0.9);
      EXPECT_LT(waited, 4.0);
    } else {
      EXPECT_EQ(error, "another tr process is syncing");
      EXPECT_GE(waited, 5.0);
      EXPECT_LT(waited, 6.5);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
  }
}

TEST(ReplicaLock, IsNotReEntrantWithinOneProcess) {
  tr_test::TempDir dir;
  const fs::path replica = dir / "replica.automerge";
  std::optional<tr_sync::LockedReplica> first = tr_sync::open_replica_locked(replica);
  const auto start = Clock::now();
  EXPECT_EQ(tr_test::error_of([&] { auto again = tr_sync::open_replica_locked(replica); }),
            "another tr process is syncing");
  EXPECT_GE(seconds_since(start), 5.0);
  // Released by dropping the holder; another thread that waits gets it then.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.reset();
  });
  const auto second = Clock::now();
  EXPECT_EQ(tr_test::error_of([&] { auto again = tr_sync::open_replica_locked(replica); }), "(no error)");
  EXPECT_LT(seconds_since(second), 2.0);
  later.join();
}

TEST(ReplicaLock, CreatesAMissingLockFileLeavesAnExistingOneAsItIsAndStartsAFreshReplica) {
  tr_test::TempDir dir;
  const fs::path replica = dir / "replica.automerge";
  {
    auto locked = tr_sync::open_replica_locked(replica);
    EXPECT_TRUE(fs::exists(dir / "replica.lock"));
    EXPECT_TRUE(locked.replica.devices().empty());
  }
  tr_test::write_file(dir / "replica.lock", "someone's notes");
  {
    auto locked = tr_sync::open_replica_locked(replica);
    locked.replica.add_device("aa", "one", std::chrono::system_clock::now());
    locked.replica.save();
  }
  EXPECT_EQ(tr_test::read_file(dir / "replica.lock"), "someone's notes");
  EXPECT_EQ(tr_sync::open_replica_locked(replica).replica.devices().size(), 1U);
  // A replica that does not read releases the lock before the error.
  tr_test::write_file(replica, "not a document");
  EXPECT_NE(tr_test::error_of([&] { auto locked = tr_sync::open_replica_locked(replica); }), "(no error)");
  tr_test::write_file(replica, "");
  fs::remove(replica);
  const auto start = Clock::now();
  EXPECT_EQ(tr_test::error_of([&] { auto locked = tr_sync::open_replica_locked(replica); }), "(no error)");
  EXPECT_LT(seconds_since(start), 1.0);
}

}  // namespace
