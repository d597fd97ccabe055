/*
 * Starts a program on a new pseudo-terminal and hands back separate handles for reading, writing,
 * control, hanging up and waiting. spawn() opens the terminal, forks, and fills the handles only
 * once the program is known to have started. The reader, writer and master each own a descriptor
 * of the same non-blocking controlling side, so reads and writes wait in poll(). The killer and
 * the child hold just the process id, which is also the id of the child's process group.
 */
#include "tr_session/platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/child_start.hpp"
#include "tr_core/base/error.hpp"

namespace tr_session::pty {

// Lets spawn() fill the handles' members without giving them public setters.
struct Access {
  template <typename Handle>
  static void own(Handle& h, int fd) {
    h.fd_ = fd;
    // A shared_ptr runs its deleter even for a null pointer, so the descriptor is closed once,
    // when the last copy of owner_ goes.
    h.owner_ = std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
  }
  static void set_pid(Killer& k, pid_t pid) { k.pid_ = pid; }
  static void set_pid(Child& c, pid_t pid) { c.pid_ = pid; }
};

using child_start::fail_os;
using child_start::Fd;

// Blocks until there is output although the descriptor does not; 0 means the end.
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
      // The terminal may take only part of the bytes; the rest goes in the next round.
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
    // poll() woke without room to write, so the other side has hung up or failed; trying again
    // would spin.
    if ((p.revents & POLLOUT) == 0) fail_os("could not write to the terminal", EIO);
  }
}

void Master::resize(std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(fd_, TIOCSWINSZ, &size) != 0) fail_os("could not resize the terminal", errno);
}

// A result of 0 or less names no group and must not reach kill(), where such values have other
// meanings.
std::optional<pid_t> Master::foreground_group() const {
  pid_t group = ::tcgetpgrp(fd_);
  if (group <= 0) return std::nullopt;
  return group;
}

// With ICANON off, the program gets keys as they are typed instead of whole lines. Settings that
// cannot be read count as no.
bool Master::reads_keys() const {
  termios settings{};
  if (::tcgetattr(fd_, &settings) != 0) return false;
  return (settings.c_lflag & ICANON) == 0;
}

void Killer::hangup() noexcept {
  // The minus sign addresses the whole process group, which exists under this id because the child
  // calls setsid(). The check matters since kill(0) would signal the caller's own group.
  if (pid_ > 0) ::kill(-pid_, SIGHUP);
}

// Also reaps the process, so it is meant to be called once. Death by a signal is reported as 1.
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
  const child_start::Prepared prepared(command.program, command.args, command.cwd, command.env);

  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  int m = -1;
  int s = -1;
  if (::openpty(&m, &s, nullptr, nullptr, &size) != 0) fail_os("could not open a terminal", errno);
  Fd master_raw(m);
  Fd slave_raw(s);
  Fd master(child_start::dup_high(master_raw.get(), "terminal"));
  master_raw.reset();
  // The controlling side never blocks: the reader and the writer wait in poll(), which
  // also reports the child side closing.
  if (int flags = ::fcntl(master.get(), F_GETFL); flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    fail_os("could not set up the terminal", errno);
  Fd slave(child_start::dup_high(slave_raw.get(), "terminal"));
  slave_raw.reset();

  Fd status_read;
  Fd status_write;
  child_start::open_pipe(status_read, status_write);

  // Each handle needs a descriptor of its own to close; the duplicates share the O_NONBLOCK set
  // above.
  Fd reader(child_start::dup_high(master.get(), "terminal"));
  Fd writer(child_start::dup_high(master.get(), "terminal"));

  pid_t pid = ::fork();
  if (pid < 0) fail_os("could not start a process", errno);
  if (pid == 0) {
    // The child: async-signal-safe calls only.
    const int out = status_write.get();
    child_start::reset_signals();
    // Only a session leader without a terminal can take one as its controlling terminal, so
    // setsid() has to come first.
    if (::setsid() < 0 || ::ioctl(slave.get(), TIOCSCTTY, 0) != 0)
      child_start::fail_child(out, child_start::Stage::streams, errno);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(slave.get(), fd) < 0) child_start::fail_child(out, child_start::Stage::streams, errno);
    }
    prepared.exec(out);
  }

  // The status pipe reads as ended only when no writer is left, so the parent's copy must go
  // before the wait.
  status_write.reset();
  // An open copy here would keep the child side alive, and the reader would never see the end.
  slave.reset();
  if (auto failure = child_start::await_exec(status_read, pid)) {
    switch (failure->stage) {
      case child_start::Stage::folder:
        fail_os(fmt::format("could not enter the folder {}", prepared.cwd()), failure->err);
      case child_start::Stage::program:
        fail_os(fmt::format("could not start {}", command.program), failure->err);
      default:
        fail_os("could not attach the terminal", failure->err);
    }
  }

  Spawned out;
  // release() passes ownership on only now, so a failure above leaves the descriptors with their
  // Fd objects.
  Access::own(out.reader, reader.release());
  Access::own(out.writer, writer.release());
  Access::own(out.master, master.release());
  Access::set_pid(out.killer, pid);
  Access::set_pid(out.child, pid);
  return out;
}

}  // namespace tr_session::pty
