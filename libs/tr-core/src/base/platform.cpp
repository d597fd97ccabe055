#include "tr_core/base/platform.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/unique_fd.hpp"

namespace tr_core::platform {

namespace {

namespace fs = std::filesystem;

// A regular file (following links) with at least one execute bit set.
bool is_executable(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  return (st.st_mode & S_IFMT) == S_IFREG && (st.st_mode & 0111) != 0;
}

}  // namespace

void owner_only(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) throw Error(os_error(errno));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

FileLock lock_file(const fs::path& path) {
  auto failed = [&](int err) { return Error(fmt::format("locking {}", path.string()), {os_error(err)}); };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw failed(errno);
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw failed(errno);
  }
  return lock;
}

std::optional<FileLock> try_lock_file(const fs::path& path) {
  auto failed = [&](int err) { return Error(fmt::format("locking {}", path.string()), {os_error(err)}); };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw failed(errno);
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) throw failed(errno);
  }
  return lock;
}

std::vector<std::string> program_names(std::string_view name) { return {std::string(name)}; }

std::optional<fs::path> find_program(std::string_view name, std::string_view search_list) {
  const auto candidates = program_names(name);
  if (name.find_first_of("/\\") != std::string_view::npos) {
    for (const auto& candidate : candidates) {
      fs::path p{std::string(name)};
      p.replace_filename(fs::path(candidate).filename());
      if (is_executable(p)) return p;
    }
    return std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    auto end = search_list.find(':', start);
    auto dir = search_list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    for (const auto& candidate : candidates) {
      std::string joined(dir);
      if (!joined.empty() && joined.back() != '/') joined += '/';
      joined += candidate;
      if (is_executable(joined)) return fs::path(std::move(joined));
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

std::optional<int> spawn_in_own_group(const char* program, char* const argv[], char* const envp[], bool keep_stdin,
                                      int& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!keep_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  err = ::posix_spawn(&pid, program, &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::nullopt;
  return pid;
}

bool ProgramOutput::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::optional<ProgramOutput> run_for_output(const std::string& program, const std::vector<std::string>& args,
                                            std::size_t cap) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int err = ::posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), env_block());
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (err != 0) return std::nullopt;
  ProgramOutput result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Read to the end all the same, so the program never blocks on a full pipe.
    const auto room = cap - std::min(cap, result.out.size());
    result.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  while (::waitpid(child, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

void kill_pid(std::uint32_t pid) {
  std::string id = std::to_string(pid);
  std::string program = "kill";
  char* argv[] = {program.data(), id.data(), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, "kill", nullptr, nullptr, argv, env_block()) != 0) return;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  (void)!::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

void default_stop_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (const int sig : kStopSignals) ::sigaction(sig, &dfl, nullptr);
}

}  // namespace

void on_stop_signal(std::function<void(int signal)> then) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  std::thread([then = std::move(then)] {
    unsigned char byte = 0;
    ssize_t n = 0;
    while ((n = ::read(stop_pipe[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return;
    default_stop_signals();
    then(byte);
  }).detach();
  struct sigaction act {};
  act.sa_handler = on_stop;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  for (const int sig : kStopSignals) ::sigaction(sig, &act, nullptr);
}

void die_of(int signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

std::string read_whole(const std::filesystem::path& path, FinalLink final_link) {
  const int flags = O_RDONLY | O_CLOEXEC | (final_link == FinalLink::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) throw Error(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw Error(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

// The kernel's struct sched_attr (up to its utilization limits), which the C library does not declare.
struct SchedAttr {
  std::uint32_t size = 0;
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0;
  std::uint64_t deadline = 0;
  std::uint64_t period = 0;
  std::uint32_t util_min = 0;
  std::uint32_t util_max = 0;
};

constexpr std::uint64_t kResetOnFork = 0x01;

}  // namespace

void prefer_short_slices() {
  SchedAttr attr;
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  // Only the fair policies have slices; a real-time or idle thread is left alone.
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return;
  attr.size = sizeof attr;
  attr.flags &= kResetOnFork;
  attr.runtime = kShortSliceNs;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace tr_core::platform
