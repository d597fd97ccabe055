#include "tr_core/base/platform.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tr_core/base/error.hpp"
#include "tr_test.hpp"

namespace fs = std::filesystem;
using tr_core::platform::find_program;
using tr_core::platform::kill_pid;
using tr_core::platform::owner_only;
using tr_core::platform::program_names;

extern char** environ;

namespace {

using tr_test::CwdGuard;

void make_file(const fs::path& p, mode_t mode) {
  tr_test::write_file(p, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

}  // namespace

class FindProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "dirs" / "tool");
    make_file(tmp / "noexec" / "tool", 0644);
    make_file(tmp / "others" / "tool", 0001);
    make_file(tmp / "owner" / "tool", 0700);
    make_file(tmp / "owner" / "a\\b", 0755);
    fs::create_directories(tmp / "links");
    fs::create_symlink("../owner/tool", tmp / "links" / "tool");
    fs::create_directories(tmp / "dangling");
    fs::create_symlink("../nowhere/tool", tmp / "dangling" / "tool");
    make_file(tmp / "tool", 0755);  // the bare name in the current folder
    make_file(tmp / "x\\y", 0755);
  }

  tr_test::TempDir tmp;
};

TEST_F(FindProgramTest, SearchListOrderAndExecutableTest) {
  struct Case {
    std::string name;
    std::string list;
    std::optional<std::string> expected;
  };
  const std::string abs = tmp.path().string();
  const Case cases[] = {
      {"tool", "dirs:owner", "owner/tool"},      // a folder named like the program is passed over
      {"tool", "noexec:others", "others/tool"},  // no execute bit: passed over; others-only: passes
      {"tool", "links:owner", "links/tool"},     // a link passes and is returned as the link
      {"tool", "dangling:owner", "owner/tool"},  // a dangling link fails silently
      {"tool", "missing:owner", "owner/tool"},
      {"tool", "noexec::owner", "tool"},  // empty middle entry: the bare name
      {"tool", "others::owner", "others/tool"},
      {"tool", "noexec:dirs:", "tool"},  // trailing colon
      {"tool", ":owner", "tool"},        // leading colon
      {"tool", "", "tool"},              // empty list: the bare name only
      {"tool", "noexec", std::nullopt},
      {"tool", abs + "/owner/", abs + "/owner/tool"},  // no doubled separator
      {"tool", abs + "/owner", abs + "/owner/tool"},
      {"./tool", "owner", "./tool"},  // names with a folder part ignore the list
      {"owner/tool", "", "owner/tool"},
      {"noexec/tool", "owner", std::nullopt},
      {abs + "/others/tool", "", abs + "/others/tool"},
      {"dirs/tool", "owner", std::nullopt},
      {"a\\b", "owner", std::nullopt},  // a backslash makes it a path in the current folder
      {"x\\y", "owner", "x\\y"},
      {"", "owner:dirs:", std::nullopt},  // an empty name finds nothing
      {"", "", std::nullopt},
      {"absent", "owner:others::dirs", std::nullopt},
  };
  CwdGuard cwd(tmp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE("name '" + c.name + "', list '" + c.list + "'");
    auto found = find_program(c.name, c.list);
    std::optional<std::string> got;
    if (found) got = found->native();
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(FindProgramTest, SeesProgramsInstalledAndRemovedBetweenCalls) {
  CwdGuard cwd(tmp.path());
  EXPECT_FALSE(find_program("late", "owner"));
  make_file(tmp / "owner" / "late", 0755);
  EXPECT_EQ(find_program("late", "owner"), fs::path("owner/late"));
  fs::remove(tmp / "owner" / "late");
  EXPECT_FALSE(find_program("late", "owner"));
}

TEST(ProgramNamesTest, TheNameItselfOnly) {
  for (std::string name : {"tool", "tool.exe", "", "a/b"})
    EXPECT_EQ(program_names(name), std::vector<std::string>{name});
}

TEST(OwnerOnlyTest, MissingFileGivesTheSystemError) {
  tr_test::TempDir tmp;
  try {
    owner_only(tmp / "missing");
    FAIL() << "no error";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.message(), std::strerror(ENOENT));
    EXPECT_TRUE(e.causes().empty());
  }
}

TEST(OwnerOnlyTest, LeavesExactly0600) {
  tr_test::TempDir tmp;
  for (mode_t before : {mode_t{0755}, mode_t{0000}, mode_t{0666}, mode_t{06777}}) {
    SCOPED_TRACE(before);
    auto p = tmp / "file";
    make_file(p, before);
    owner_only(p);
    EXPECT_EQ(mode_of(p), 0600u);
  }
}

TEST(OwnerOnlyTest, ChangesTheTargetOfALink) {
  tr_test::TempDir tmp;
  make_file(tmp / "target", 0755);
  fs::create_symlink("target", tmp / "link");
  owner_only(tmp / "link");
  EXPECT_EQ(mode_of(tmp / "target"), 0600u);
}

TEST(KillPidTest, TerminatesALiveChild) {
  pid_t pid = spawn({"/bin/sleep", "30"});
  ASSERT_GT(pid, 0);
  kill_pid(static_cast<std::uint32_t>(pid));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(KillPidTest, EndedProcessReturnsNormally) {
  pid_t pid = spawn({"/bin/true"});
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  kill_pid(static_cast<std::uint32_t>(pid));
  // Only "kill" was waited for: no other child is left behind.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(KillPidTest, MissingKillProgramIsIgnored) {
  pid_t pid = spawn({"/bin/sleep", "30"});
  ASSERT_GT(pid, 0);
  {
    tr_test::TempDir empty;
    tr_test::EnvGuard path("PATH", empty.path().string());
    kill_pid(static_cast<std::uint32_t>(pid));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);  // still running
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

TEST(RunForOutputTest, KeepsTheFirstBytesReadsToTheEndAndTellsTheStatus) {
  // More output than the pipe holds: the program must not block on it.
  const auto big = tr_core::platform::run_for_output(
      "sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' x; printf ' done'; exit 3"}, 4);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->out, "xxxx");
  EXPECT_FALSE(big->succeeded());
  EXPECT_TRUE(WIFEXITED(big->status));
  EXPECT_EQ(WEXITSTATUS(big->status), 3);

  const auto ok = tr_core::platform::run_for_output("/bin/sh", {"-c", "echo hello"}, 4096);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->out, "hello\n");
  EXPECT_TRUE(ok->succeeded());

  EXPECT_FALSE(tr_core::platform::run_for_output("/nonexistent/program", {}, 10).has_value());
}

TEST(WriteAllTest, WritesEveryByteOrTellsTheError) {
  // More than a pipe holds, read on another thread while it is written.
  const std::string bytes(300000, 'x');
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_EQ(tr_core::platform::write_all(ends[1], bytes), 0);
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(got, bytes);

  EXPECT_EQ(tr_core::platform::write_all(-1, "x"), EBADF);
  EXPECT_EQ(tr_core::platform::write_all(-1, ""), 0);  // nothing to write
}

namespace short_slices_test {

// The calling thread's time slice in nanoseconds, as the kernel's own account of the thread gives it;
// none where the kernel keeps no such account.
std::optional<std::uint64_t> own_slice() {
  std::ifstream in("/proc/thread-self/sched");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("se.slice")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::stoull(line.substr(colon + 1));
  }
  return std::nullopt;
}

int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// On threads of their own, so that the test's thread keeps its slice: a thread of a lower priority keeps
// it with its short slice, and passes both on to a thread it starts; an idle thread is left alone.
TEST(ShortSlicesTest, KeepPriorityAndPassToLaterThreadsButLeaveAnIdleThreadAlone) {
  const std::optional<std::uint64_t> before = own_slice();
  if (!before) GTEST_SKIP() << "this kernel shows no thread's time slice";
  ASSERT_NE(*before, tr_core::platform::kShortSliceNs);
  std::optional<std::uint64_t> fair;
  std::optional<std::uint64_t> started;
  int policy = -1;
  int nice = 0;
  int started_nice = 0;
  std::thread([&] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 7), 0);
    tr_core::platform::prefer_short_slices();
    fair = own_slice();
    policy = ::sched_getscheduler(0);
    nice = own_nice();
    std::thread([&] {
      started = own_slice();
      started_nice = own_nice();
    }).join();
  }).join();
  if (fair == before) GTEST_SKIP() << "this kernel keeps no time slice of a thread's own";
  EXPECT_EQ(fair, tr_core::platform::kShortSliceNs);
  EXPECT_EQ(policy, SCHED_OTHER);
  EXPECT_EQ(nice, 7);
  EXPECT_EQ(started, tr_core::platform::kShortSliceNs);
  EXPECT_EQ(started_nice, 7);
  EXPECT_EQ(own_slice(), before);

  std::optional<std::uint64_t> idle;
  std::thread([&] {
    const sched_param none{};
    ASSERT_EQ(::sched_setscheduler(0, SCHED_IDLE, &none), 0) << std::strerror(errno);
    tr_core::platform::prefer_short_slices();
    idle = own_slice();
    policy = ::sched_getscheduler(0);
  }).join();
  EXPECT_EQ(policy, SCHED_IDLE);
  EXPECT_NE(idle, tr_core::platform::kShortSliceNs);
}

}  // namespace short_slices_test
