// The process lookups against real processes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tr_session/agents/cli.hpp"
#include "tr_test.hpp"

extern char** environ;

namespace tr_session::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A child in its own process group, killed with its group and reaped at the end. With
// `ready`, the child's standard output is a pipe and the start waits for its first line:
// until the child is running, its command line may still read empty.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd = {}, bool ready = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    int fds[2] = {-1, -1};
    if (ready) {
      if (pipe(fds) != 0) throw std::runtime_error("pipe");
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
      posix_spawn_file_actions_addclose(&actions, fds[1]);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    pid_ = pid;
    if (ready) {
      close(fds[1]);
      char c = 0;
      while (read(fds[0], &c, 1) == 1 && c != '\n') {
      }
      close(fds[0]);
    }
  }
  ~Child() {
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::int32_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(CliProcs, PsGivesEachLivingProcessItsExactArgumentsAndStart) {
  const auto before = Clock::now();
  const std::vector<std::string> argv = {"/bin/sh", "-c", "echo ready; /bin/sleep 30; :", "a name with blanks", ""};
  Child child(argv, {}, true);
  const std::int32_t self = getpid();
  const std::int32_t missing = 2147483647;  // above any pid the system hands out

  auto procs = ps({self, child.pid(), missing});
  ASSERT_EQ(procs.size(), 2U);
  ASSERT_TRUE(procs.count(child.pid()));
  EXPECT_EQ(procs[child.pid()].args, argv);
  // The start is read to the clock tick, the boot time to the second.
  EXPECT_GE(procs[child.pid()].started, before - seconds(2));
  EXPECT_LE(procs[child.pid()].started, Clock::now() + seconds(1));

  ASSERT_TRUE(procs.count(self));
  ASSERT_FALSE(procs[self].args.empty());
  EXPECT_EQ(fs::path(procs[self].args.front()).filename(), "tr_session_tests");
  EXPECT_LE(procs[self].started, procs[child.pid()].started);
  // The same process reads the same start every time.
  EXPECT_EQ(ps({child.pid()})[child.pid()].started, procs[child.pid()].started);

  EXPECT_TRUE(ps({}).empty());
  EXPECT_TRUE(ps({missing, 0, -1}).empty());
}

TEST(CliProcs, PsLeavesOutAProcessThatHasEnded) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
  // Wait until it has ended but leave it unreaped: a zombie has no command line.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(ps({pid}).empty());
  EXPECT_FALSE(proc_cwd(pid).has_value());
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(ps({pid}).empty());
}

TEST(CliProcs, ProcCwdIsTheChildsWorkingFolder) {
  tr_test::TempDir dir;
  fs::create_directories(dir / "work here");
  Child child({"/bin/sh", "-c", "echo ready; exec /bin/sleep 30"}, dir / "work here", true);
  EXPECT_EQ(proc_cwd(child.pid()), fs::canonical(dir / "work here").string());
  EXPECT_EQ(proc_cwd(2147483647), std::nullopt);
  EXPECT_EQ(proc_cwd(-1), std::nullopt);
}

TEST(CliProcs, FindAntigravityReadsThePresenceLockTheProcessHoldsOpen) {
  tr_test::TempDir dir;
  const fs::path presence = fs::canonical(dir.path()) / ".gemini" / "antigravity-cli" / "presence";
  tr_test::write_file(presence / "conv-42.lock", "");
  tr_test::write_file(presence / "other.txt", "");
  tr_test::write_file(dir / "unrelated.lock", "");
  // The lock opened third, after two files that do not qualify.
  const std::string script = "exec 3<\"$1\" 4<\"$2\" 5<\"$3\"; echo ready; exec /bin/sleep 30";
  Child holder({"/bin/sh", "-c", script, "sh", (presence / "other.txt").string(), (dir / "unrelated.lock").string(),
                (presence / "conv-42.lock").string()},
               {}, true);
  EXPECT_EQ(find_antigravity(holder.pid()), "conv-42");

  Child plain(
      {"/bin/sh", "-c", "exec 3<\"$1\"; echo ready; exec /bin/sleep 30", "sh", (dir / "unrelated.lock").string()}, {},
      true);
  EXPECT_EQ(find_antigravity(plain.pid()), std::nullopt);
  EXPECT_EQ(find_antigravity(2147483647), std::nullopt);
}

}  // namespace
}  // namespace tr_session::cli
