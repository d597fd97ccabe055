/*
 * Runs a child process with fork and execve and reads its standard output through a pipe, with
 * deadlines. Output gathers in one buffer from which all the line readers take, so a line returned
 * or skipped by one is gone for the others. Once wait has reaped the child it sets pid_ to -1,
 * which tells the destructor that there is nothing left to kill.
 */
#include "background.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "tr_test.hpp"

namespace tr_test {

Background::Background(const std::vector<std::string>& argv,
                       const std::map<std::string, std::optional<std::string>>& env) {
  // The child only calls exec: everything it needs is made here, before the fork.
  std::vector<std::string> entries = environment_with(env);
  // These are pointers into the strings of entries, as raw's are into args, so neither vector may
  // change before the exec. Both lists end with the null that execve needs.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the new program. The copy that dup2 puts on
  // descriptor 1 does not inherit the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::execve(raw[0], raw.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end, so a read reports the end once the child's side is closed
  // too.
  out_ = out[0];
}

Background::~Background() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_);
}

bool Background::read_more(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // This also keeps a negative timeout from reaching poll, which would wait without limit.
  if (left.count() <= 0) return false;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  // End of output and a read error look like a timeout to the callers. A last piece without a
  // newline stays in buffer_.
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string Background::line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string l = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return l;
    }
    if (!read_more(deadline)) return {};
  }
}

std::vector<std::string> Background::lines_until(std::string_view prefix, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  // One deadline covers the whole search, however many lines arrive before the match.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
      lines.push_back(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
      if (lines.back().starts_with(prefix)) return lines;
    }
    if (!read_more(deadline)) return {};
  }
}

std::string Background::line_starting(std::string_view prefix, std::chrono::milliseconds timeout) {
  const auto lines = lines_until(prefix, timeout);
  return lines.empty() ? std::string() : lines.back();
}

int Background::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // An exit with 3 gives 3, and a death by SIGKILL, signal 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int Background::stop(int sig, std::chrono::milliseconds timeout) {
  ::kill(pid_, sig);
  return wait(timeout);
}

}  // namespace tr_test
