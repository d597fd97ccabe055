#pragma once
// Starting a child with fork and execve, shared by the pseudo-terminal and pipe children:
// everything the child needs is prepared before the fork, the child then makes system calls
// only, and a failed start comes back on a close-on-exec status pipe.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace tr_session::child_start {

using Fd = UniqueFd;

[[noreturn]] void fail_os(std::string what, int err);

// A close-on-exec copy of `fd` numbered 3 or above, so it never sits on a standard stream.
int dup_high(int fd, std::string_view what);
// A close-on-exec pipe whose ends are numbered 3 or above.
void open_pipe(Fd& read_end, Fd& write_end);

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The program's argument vector, environment, search paths and folder, ready for execve.
class Prepared {
 public:
  Prepared(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& cwd,
           const EnvChanges& env);
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  const std::string& cwd() const { return cwd_; }

  // In the forked child once its standard streams are in place: keeps only them and the
  // status pipe, enters the folder and runs the program; reports why it could not and ends.
  [[noreturn]] void exec(int status_fd) const noexcept;

 private:
  std::vector<std::string> env_;
  std::vector<std::string> paths_;
  std::vector<std::string> args_;
  std::vector<char*> envp_;
  std::vector<char*> argv_;
  std::string cwd_;
  int fd_limit_ = 0;
};

enum class Stage : int { folder = 0, program = 1, streams = 2 };

// In the forked child: the default signal dispositions and an empty mask.
void reset_signals() noexcept;
// In the forked child: reports the failed stage on the status pipe and ends.
[[noreturn]] void fail_child(int status_fd, Stage stage, int err) noexcept;

struct Failure {
  Stage stage;
  int err;
};
// In the parent, after closing its copy of the status pipe's write end: none when the
// program started; otherwise why not, with the child reaped.
std::optional<Failure> await_exec(const Fd& status_read, pid_t pid);

}  // namespace tr_session::child_start
