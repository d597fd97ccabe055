/*
 * Turns a worktree record into JSON and back, and removes or recreates its folder by running git
 * as a child process. release and restore call step, which makes an error of a non-zero exit; step
 * calls git, which spawns the process and collects its output. release removes the folder only
 * when git status prints nothing, and restore adds it again from the recorded path and branch, so
 * that branch must still exist by then.
 */
#include "tr_session/worktree.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tr_session::worktree {

namespace fs = std::filesystem;
namespace json = tr_core::json;

nlohmann::json to_json(const Worktree& w) {
  return {{"repo", w.repo}, {"path", w.path}, {"branch", w.branch}, {"base", w.base}};
}

void decode(const json::Node& n, Worktree& w) {
  static constexpr std::array<std::string_view, 4> names = {"repo", "path", "branch", "base"};
  json::Fields f(n, "Worktree", names);
  w.repo = f.required<std::string>("repo");
  w.path = f.required<std::string>("path");
  w.branch = f.required<std::string>("branch");
  w.base = f.required<std::string>("base");
}

Worktree worktree_from_json(const nlohmann::json& v) {
  Worktree w;
  decode(json::Node(v), w);
  return w;
}

namespace {

struct GitRun {
  int status = 0;
  std::string output;  // standard output and error together
};

// Runs git with an argument list (never through a shell) in `folder`; fails when it
// cannot be started.
GitRun git(const std::string& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", folder});
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of git; the copies made as 1 and 2 by dup2
  // stay open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw tr_core::Error("running git", {tr_core::os_error(errno)});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    throw tr_core::Error("running git", {tr_core::os_error(err)});
  }
  GitRun run;
  char buf[4096];
  // Reads to the end before waiting: git would block on a full pipe if nobody emptied it. The end
  // comes only because the write end here is closed already.
  while (true) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw tr_core::Error("waiting for git", {tr_core::os_error(errno)});
  }
  // An end by signal is mapped as shells do it: signal 9 gives 137, so it counts as a failure in
  // step.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Runs one git step; its failure is an error naming the step, with git's own words.
std::string step(const std::string& folder, std::vector<std::string> args) {
  std::string what = "git";
  for (const auto& a : args) what += " " + a;
  GitRun run;
  try {
    run = git(folder, std::move(args));
  } catch (const tr_core::Error& e) {
    throw e.context(fmt::format("{} in {}", what, folder));
  }
  if (run.status != 0) {
    std::string said(tr_core::text::trim_unicode(tr_core::text::lossy_utf8(run.output)));
    std::vector<std::string> causes;
    if (!said.empty()) causes.push_back(said);
    causes.push_back(fmt::format("git exited with status {}", run.status));
    throw tr_core::Error(fmt::format("{} in {}", what, folder), causes);
  }
  return run.output;
}

bool folder_exists(const std::string& path) {
  // With an error code is_directory doesn't throw; a path that can't be looked at counts as no
  // folder.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

void release(const Worktree& w) {
  tr_core::with_context(fmt::format("tidying the worktree {}", w.path), [&] {
    if (!folder_exists(w.path)) return;
    // Standard error is part of the output, so a mere warning keeps the folder as well.
    if (!step(w.path, {"status", "--porcelain"}).empty()) return;  // changes stay
    step(w.repo, {"worktree", "remove", w.path});
  });
}

void restore(const Worktree& w) {
  tr_core::with_context(fmt::format("bringing back the worktree {}", w.path), [&] {
    if (folder_exists(w.path)) return;
    // Drops git's entries for worktrees whose folders are gone; with the old entry in place git
    // would refuse to add the same path again.
    step(w.repo, {"worktree", "prune"});
    step(w.repo, {"worktree", "add", w.path, w.branch});
  });
}

}  // namespace tr_session::worktree
