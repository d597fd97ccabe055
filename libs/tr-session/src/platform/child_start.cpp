#include "platform/child_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"

namespace tr_session::child_start {

namespace {

struct Report {
  int stage;
  int err;
};

// The highest descriptor number a process may hold, plus one.
int open_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1048576) return 1048576;
  return static_cast<int>(r.rlim_cur);
}

// Closes every descriptor from `first` on; one call where the kernel has close_range.
void close_from(int first, int limit) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
  for (int fd = first; fd < limit; ++fd) ::close(fd);
}

// "NAME=value" entries of the inherited environment with the changes applied in order.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> order;
  std::map<std::string, std::string, std::less<>> values;
  for (char* const* e = tr_core::env_block(); e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(entry.substr(0, eq));
    if (values.emplace(key, std::string(entry.substr(eq + 1))).second) order.push_back(key);
  }
  for (const auto& [key, value] : changes) {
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
    out.push_back(dir.empty() ? program : dir.append("/").append(program));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

void fail_os(std::string what, int err) { throw tr_core::Error(std::move(what), {tr_core::os_error(err)}); }

int dup_high(int fd, std::string_view what) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) fail_os(fmt::format("could not copy the {} descriptor", what), errno);
  return copy;
}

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

Prepared::Prepared(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const EnvChanges& env)
    : env_(child_environment(env)), cwd_(cwd.string()), fd_limit_(open_fd_limit()) {
  paths_ = candidates(program, env_);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
  args_.push_back(program);
  args_.insert(args_.end(), args.begin(), args.end());
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
}

void reset_signals() noexcept {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::signal(sig, SIG_DFL);
  }
}

void fail_child(int status_fd, Stage stage, int err) noexcept {
  Report r{static_cast<int>(stage), err};
  ssize_t n;
  do {
    n = ::write(status_fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

void Prepared::exec(int status_fd) const noexcept {
  // Keep only the standard streams and the status pipe.
  if (status_fd != 3) {
    if (::dup3(status_fd, 3, O_CLOEXEC) < 0) ::_exit(127);
    status_fd = 3;
  }
  close_from(4, fd_limit_);
  if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) fail_child(status_fd, Stage::folder, errno);
  int err = ENOENT;
  for (const auto& p : paths_) {
    ::execve(p.c_str(), argv_.data(), envp_.data());
    // Like execvp: a folder without the program is skipped, a refused one remembered.
    if (errno == EACCES) {
      err = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      err = errno;
      break;
    }
  }
  fail_child(status_fd, Stage::program, err);
}

std::optional<Failure> await_exec(const Fd& status_read, pid_t pid) {
  Report r{};
  ssize_t n;
  do {
    n = ::read(status_read.get(), &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof r)) return std::nullopt;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return Failure{static_cast<Stage>(r.stage), r.err};
}

}  // namespace tr_session::child_start
