#include "tr_session/platform/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "platform/child_start.hpp"
#include "tr_core/base/error.hpp"

namespace tr_session::proc {

struct Access {
  template <typename Handle>
  static void own(Handle& h, int fd) {
    h.fd_ = fd;
    h.owner_ = std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
  }
  static void set_pid(Child& c, pid_t pid) { c.pid_ = pid; }
};

using child_start::fail_os;
using child_start::Fd;

namespace {

constexpr std::size_t kReadChunk = 8192;

// Appends one read of the pipe to `out`; false at its end or on an error.
bool read_chunk(int fd, std::string& out) {
  const std::size_t old = out.size();
  out.resize(old + kReadChunk);
  ssize_t n;
  do {
    n = ::read(fd, out.data() + old, kReadChunk);
  } while (n < 0 && errno == EINTR);
  out.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  return n > 0;
}

[[noreturn]] void fail_write(int err) {
  throw tr_core::Error(tr_core::Error::Kind::io, "could not write to the process", {tr_core::os_error(err)});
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
    if (!read_chunk(fd_, buffer_)) ended_ = true;
  }
}

std::string LineReader::rest() {
  if (fd_ < 0) return {};
  std::string out = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  while (!ended_)
    if (!read_chunk(fd_, out)) ended_ = true;
  return out;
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
  const child_start::Prepared prepared(command.program, command.args, command.cwd, command.env);

  Fd in_read, in_write, out_read, out_write, err_read, err_write, status_read, status_write;
  try {
    child_start::open_pipe(in_read, in_write);
    child_start::open_pipe(out_read, out_write);
    child_start::open_pipe(err_read, err_write);
    child_start::open_pipe(status_read, status_write);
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
    const int out = status_write.get();
    child_start::reset_signals();
    ::setpgid(0, 0);
    if (::dup2(in_read.get(), 0) < 0 || ::dup2(out_write.get(), 1) < 0 || ::dup2(err_write.get(), 2) < 0)
      child_start::fail_child(out, child_start::Stage::streams, errno);
    prepared.exec(out);
  }
  // Also from this side, so a kill of the group right after spawn() reaches the child.
  ::setpgid(pid, pid);

  status_write.reset();
  in_read.reset();
  out_write.reset();
  err_write.reset();
  if (auto failure = child_start::await_exec(status_read, pid)) {
    switch (failure->stage) {
      case child_start::Stage::folder:
        throw tr_core::Error(
            what, {fmt::format("could not enter the folder {}", prepared.cwd()), tr_core::os_error(failure->err)});
      case child_start::Stage::program:
        fail_os(what, failure->err);
      default:
        throw tr_core::Error(what, {"could not set up the standard streams", tr_core::os_error(failure->err)});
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

Watchdog::Watchdog(std::shared_ptr<Child> child, std::chrono::milliseconds limit)
    : thread_([this, child = std::move(child), limit] {
        std::unique_lock lock(mu_);
        if (!ended_cv_.wait_for(lock, limit, [this] { return ended_; })) child->kill();
      }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  ended_cv_.notify_one();
  thread_.join();
}

Captured capture(const Command& command, std::optional<std::chrono::milliseconds> limit) {
  Spawned run = spawn(command);
  run.in.close();
  Captured done;
  std::optional<Watchdog> watchdog;
  try {
    // A child of the child that keeps a pipe open is ended with it at the time limit.
    if (limit) watchdog.emplace(run.child, *limit);
    // Standard error is read beside standard output, so the child cannot stall on either pipe.
    std::thread errors([&done, err = std::move(run.err)]() mutable {
      try {
        done.err = err.rest();
      } catch (const std::exception&) {
        // Out of memory: the error text is lost, the run is not.
      }
    });
    try {
      done.out = run.out.rest();
    } catch (...) {
      run.child->kill();
      errors.join();
      throw;
    }
    errors.join();
  } catch (...) {
    // End the child rather than leave it running unread.
    run.child->kill();
    run.child->wait();
    throw;
  }
  done.code = run.child->wait();
  return done;
}

std::optional<Finished> run_to_end(const Command& command, std::chrono::milliseconds limit) {
  Captured run;
  try {
    run = capture(command, limit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Finished done{run.code, std::move(run.out)};
  if (!done.output.empty() && done.output.back() != '\n') done.output += '\n';
  return done;
}

}  // namespace tr_session::proc
