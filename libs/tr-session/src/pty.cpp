#include "tr_session/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tr_session::pty {

struct Access {
  template <typename Handle>
  static void own(Handle& h, int fd) {
    h.fd_ = fd;
    h.owner_ = std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
  }
  static void set_pid(Killer& k, pid_t pid) { k.pid_ = pid; }
  static void set_pid(Child& c, pid_t pid) { c.pid_ = pid; }
};

namespace {

// An owned descriptor, closed when it goes out of scope unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void fail_os(std::string what, int err) {
  throw tr_core::Error(std::move(what), {tr_core::os_error(err)});
}

// A close-on-exec copy of `fd` numbered 3 or above, so it never sits on a standard stream.
int dup_high(int fd, std::string_view what) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) fail_os(fmt::format("could not copy the {} descriptor", what), errno);
  return copy;
}

// The highest descriptor number a process may hold, plus one.
int open_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1048576) return 1048576;
  return static_cast<int>(r.rlim_cur);
}

// Closes every descriptor from `first` on; one call where the kernel has close_range.
// Only system calls: it runs in a forked child.
void close_from(int first, int limit) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
  for (int fd = first; fd < limit; ++fd) ::close(fd);
}

// What the child reports on the close-on-exec pipe when it cannot start the program.
struct ChildFailure {
  int stage;  // 0: folder, 1: program, 2: terminal
  int err;
};

void report(int fd, int stage, int err) {
  ChildFailure f{stage, err};
  ssize_t n;
  do {
    n = ::write(fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
}

// "NAME=value" entries of the inherited environment with the changes applied in order.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> order;
  std::map<std::string, std::string, std::less<>> values;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(entry.substr(0, eq));
    if (values.emplace(key, std::string(entry.substr(eq + 1))).second) order.push_back(key);
  }
  for (const auto& [key, value] : command.env) {
    if (value) {
      if (values.insert_or_assign(key, *value).second) order.push_back(key);
    } else {
      values.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const auto& key : order) {
    auto it = values.find(key);
    if (it != values.end()) out.push_back(key + "=" + it->second);
  }
  return out;
}

// The paths execve tries, in order: the program itself when it names a path, else the
// program in each folder of the child's PATH (an empty entry is the current folder).
std::vector<std::string> candidates(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::size_t Reader::read(std::span<char> buffer) {
  while (true) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
      continue;
    }
    return 0;  // EIO once the child side has closed, or another error: the end either way
  }
}

void Writer::write_all(std::string_view bytes) {
  // The descriptor does not block: a full terminal is waited out in poll(), which
  // reports the child side closing (a write blocked in the kernel is not always
  // woken by that).
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) fail_os("could not write to the terminal", errno);
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      fail_os("could not write to the terminal", errno);
    }
    if ((p.revents & POLLOUT) == 0) fail_os("could not write to the terminal", EIO);
  }
}

void Master::resize(std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(fd_, TIOCSWINSZ, &size) != 0) fail_os("could not resize the terminal", errno);
}

std::optional<pid_t> Master::foreground_group() const {
  pid_t group = ::tcgetpgrp(fd_);
  if (group <= 0) return std::nullopt;
  return group;
}

void Killer::hangup() noexcept {
  if (pid_ > 0) ::kill(-pid_, SIGHUP);
}

int Child::wait() {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    fail_os(fmt::format("could not wait for process {}", pid_), errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

Spawned spawn(const Command& command, std::uint16_t rows, std::uint16_t cols) {
  if (command.program.empty()) throw tr_core::Error("no program to start");

  // Everything the child needs is prepared here: after fork it only makes system calls.
  std::vector<std::string> env = child_environment(command);
  std::vector<std::string> paths = candidates(command.program, env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_store;
  args_store.push_back(command.program);
  args_store.insert(args_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string cwd = command.cwd.string();
  int fd_limit = open_fd_limit();

  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  int m = -1;
  int s = -1;
  if (::openpty(&m, &s, nullptr, nullptr, &size) != 0) fail_os("could not open a terminal", errno);
  Fd master_raw(m);
  Fd slave_raw(s);
  Fd master(dup_high(master_raw.get(), "terminal"));
  master_raw.reset();
  // The controlling side never blocks: the reader and the writer wait in poll(), which
  // also reports the child side closing.
  if (int flags = ::fcntl(master.get(), F_GETFL); flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    fail_os("could not set up the terminal", errno);
  Fd slave(dup_high(slave_raw.get(), "terminal"));
  slave_raw.reset();

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail_os("could not open a pipe", errno);
  Fd status_read(pipe_fds[0]);
  Fd status_write_raw(pipe_fds[1]);
  Fd status_write(dup_high(status_write_raw.get(), "pipe"));
  status_write_raw.reset();

  Fd reader(dup_high(master.get(), "terminal"));
  Fd writer(dup_high(master.get(), "terminal"));

  pid_t pid = ::fork();
  if (pid < 0) fail_os("could not start a process", errno);
  if (pid == 0) {
    // The child: async-signal-safe calls only.
    int out = status_write.get();
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) {
      ::signal(sig, SIG_DFL);
    }
    if (::setsid() < 0 || ::ioctl(slave.get(), TIOCSCTTY, 0) != 0) {
      report(out, 2, errno);
      ::_exit(127);
    }
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(slave.get(), fd) < 0) {
        report(out, 2, errno);
        ::_exit(127);
      }
    }
    // Keep only the standard streams and the status pipe.
    if (out != 3) {
      if (::dup3(out, 3, O_CLOEXEC) < 0) ::_exit(127);
      out = 3;
    }
    close_from(4, fd_limit);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      report(out, 0, errno);
      ::_exit(127);
    }
    int err = ENOENT;
    for (auto& p : paths) {
      ::execve(p.c_str(), argv.data(), envp.data());
      // Like execvp: a folder without the program is skipped, a refused one remembered.
      if (errno == EACCES) {
        err = EACCES;
      } else if (errno != ENOENT && errno != ENOTDIR) {
        err = errno;
        break;
      }
    }
    report(out, 1, err);
    ::_exit(127);
  }

  status_write.reset();
  slave.reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(status_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (failure.stage) {
      case 0:
        fail_os(fmt::format("could not enter the folder {}", cwd), failure.err);
      case 1:
        fail_os(fmt::format("could not start {}", command.program), failure.err);
      default:
        fail_os("could not attach the terminal", failure.err);
    }
  }

  Spawned out;
  Access::own(out.reader, reader.release());
  Access::own(out.writer, writer.release());
  Access::own(out.master, master.release());
  Access::set_pid(out.killer, pid);
  Access::set_pid(out.child, pid);
  return out;
}

}  // namespace tr_session::pty
