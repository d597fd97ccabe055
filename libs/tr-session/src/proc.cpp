#include "tr_session/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tr_session::proc {

struct Access {
  template <typename Handle>
  static void own(Handle& h, int fd) {
    h.fd_ = fd;
    h.owner_ = std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
  }
  static void set_pid(Child& c, pid_t pid) { c.pid_ = pid; }
};

namespace {

constexpr std::size_t kReadChunk = 8192;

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

[[noreturn]] void fail_write(int err) {
  throw tr_core::Error(tr_core::Error::Kind::io, "could not write to the process", {tr_core::os_error(err)});
}

// A close-on-exec pipe whose two ends are numbered 3 or above, so that neither sits on a
// standard stream the child is about to replace.
void open_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_os("could not open a pipe", errno);
  Fd r(fds[0]);
  Fd w(fds[1]);
  for (auto* end : {&r, &w}) {
    if (end->get() < 3) {
      int copy = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
      if (copy < 0) fail_os("could not open a pipe", errno);
      end->reset(copy);
    }
  }
  read_end.reset(r.release());
  write_end.reset(w.release());
}

int open_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1048576) return 1048576;
  return static_cast<int>(r.rlim_cur);
}

// Closes every descriptor from `first` on. Only system calls: it runs in a forked child.
void close_from(int first, int limit) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
  for (int fd = first; fd < limit; ++fd) ::close(fd);
}

// What the child reports on the close-on-exec status pipe when it cannot start the program.
struct ChildFailure {
  int stage;  // 0: folder, 1: program, 2: standard streams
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

// Writes to a pipe with SIGPIPE held back for this thread: a reader that went away shows
// up as EPIPE, and the signal it raised is taken off the thread before the mask returns.
ssize_t write_quietly(int fd, const char* data, std::size_t size, int& err) {
  sigset_t pipe_only;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  ::sigemptyset(&pending);
  ::sigpending(&pending);
  bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data, size);
  err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

}  // namespace

std::optional<std::string> LineReader::next_line() {
  if (fd_ < 0) return std::nullopt;
  std::size_t scanned = start_;
  while (true) {
    auto nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(start_, nl - start_);
      start_ = nl + 1;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
      return line;
    }
    if (ended_) {
      if (start_ >= buffer_.size()) return std::nullopt;
      std::string last = buffer_.substr(start_);
      buffer_.clear();
      start_ = 0;
      return last;
    }
    // Drop what was handed out before reading more, so a long stream does not grow the buffer.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scanned = buffer_.size();
    std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data() + old, kReadChunk);
    } while (n < 0 && errno == EINTR);
    buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) ended_ = true;
  }
}

void LineReader::close() {
  fd_ = -1;
  owner_.reset();
  buffer_.clear();
  start_ = 0;
  ended_ = true;
}

void Writer::write_all(std::string_view bytes) { write_all(bytes, kWriteLimit); }

void Writer::write_all(std::string_view bytes, std::chrono::milliseconds limit) {
  if (fd_ < 0) fail_write(EBADF);
  // The descriptor does not block: a full pipe is waited out in poll(), and the whole write
  // takes no longer than the limit, so a child that reads slowly or not at all cannot hold
  // the caller (who may hold a lock).
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    int err = 0;
    ssize_t n = write_quietly(fd_, bytes.data(), bytes.size(), err);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && err != EAGAIN) fail_write(err);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw tr_core::Error(tr_core::Error::Kind::io, "could not write to the process",
                           {fmt::format("it did not take the input within {} ms", limit.count())});
    }
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) fail_write(errno);
    if (r > 0 && (p.revents & POLLOUT) == 0) fail_write(EPIPE);
  }
}

void Writer::close() {
  fd_ = -1;
  owner_.reset();
}

std::optional<int> Child::wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return code_;
  }
  // Wait without reaping, so the pid stays ours while kill() may still use it; reap under
  // the lock that kill() takes.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(mu_);
  if (reaped_) return code_;
  if (r == 0) {
    siginfo_t done{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &done, WEXITED) < 0 && errno == EINTR) {
    }
    if (info.si_code == CLD_EXITED) code_ = info.si_status;
  }
  reaped_ = true;
  return code_;
}

void Child::kill() noexcept {
  std::lock_guard lock(mu_);
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // also when the program moved itself to another group
}

Spawned spawn(const Command& command) {
  std::string what = fmt::format("running {}", command.program);
  if (command.program.empty()) throw tr_core::Error(what, {"no program was given"});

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

  Fd in_read, in_write, out_read, out_write, err_read, err_write, status_read, status_write;
  try {
    open_pipe(in_read, in_write);
    open_pipe(out_read, out_write);
    open_pipe(err_read, err_write);
    open_pipe(status_read, status_write);
    if (int flags = ::fcntl(in_write.get(), F_GETFL);
        flags < 0 || ::fcntl(in_write.get(), F_SETFL, flags | O_NONBLOCK) != 0)
      fail_os("could not set up a pipe", errno);
  } catch (const tr_core::Error& e) {
    throw tr_core::Error::wrap(what, e);
  }

  pid_t pid = ::fork();
  if (pid < 0) fail_os(what, errno);
  if (pid == 0) {
    // The child: async-signal-safe calls only.
    int out = status_write.get();
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) {
      ::signal(sig, SIG_DFL);
    }
    ::setpgid(0, 0);
    if (::dup2(in_read.get(), 0) < 0 || ::dup2(out_write.get(), 1) < 0 || ::dup2(err_write.get(), 2) < 0) {
      report(out, 2, errno);
      ::_exit(127);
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
  // Also from this side, so a kill of the group right after spawn() reaches the child.
  ::setpgid(pid, pid);

  status_write.reset();
  in_read.reset();
  out_write.reset();
  err_write.reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(status_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    switch (failure.stage) {
      case 0:
        throw tr_core::Error(what, {fmt::format("could not enter the folder {}", cwd), tr_core::os_error(failure.err)});
      case 1:
        fail_os(what, failure.err);
      default:
        throw tr_core::Error(what, {"could not set up the standard streams", tr_core::os_error(failure.err)});
    }
  }

  Spawned s;
  s.child = std::make_shared<Child>();
  Access::set_pid(*s.child, pid);
  Access::own(s.in, in_write.release());
  Access::own(s.out, out_read.release());
  Access::own(s.err, err_read.release());
  return s;
}

}  // namespace tr_session::proc
