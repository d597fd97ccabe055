#pragma once
// Git for tests: settings of the test's own, and the git commands that set up a repository.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tr_test.hpp"

namespace git_test {

namespace fs = std::filesystem;

// Points every git run, the code's own included, at a config file in `dir` (an identity, the
// default branch "main"), turns the system's config off and stops the search for a repository
// at `dir`, so nothing of the user's settings or folders is seen.
class GitEnv {
 public:
  explicit GitEnv(const fs::path& dir)
      : config_("GIT_CONFIG_GLOBAL", write_config(dir / "gitconfig")),
        no_system_("GIT_CONFIG_NOSYSTEM", "1"),
        ceiling_("GIT_CEILING_DIRECTORIES", dir.string()) {}

 private:
  static std::string write_config(const fs::path& file) {
    tr_test::write_file(file, "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
    return file.string();
  }
  tr_test::EnvGuard config_;
  tr_test::EnvGuard no_system_;
  tr_test::EnvGuard ceiling_;
};

// The PATH the code under test finds git on: the test process's own.
inline std::string login_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
}

// "git -C folder args..."; its trimmed standard output. A failure fails the test.
inline std::string git(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/env", "git", "-C", folder.string()});
  const tr_test::RunResult r = tr_test::run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A repository on "main" with one commit of "a.txt".
inline void make_repo(const fs::path& repo) {
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  tr_test::write_file(repo / "a.txt", "a\n");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "first"});
}

// The folders of the repository's worktrees, as "git worktree list" gives them.
inline std::vector<std::string> worktree_folders(const fs::path& repo) {
  std::vector<std::string> out;
  const std::string list = git(repo, {"worktree", "list", "--porcelain"}) + "\n";
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find('\n', at);
    const std::string line = list.substr(at, end - at);
    if (line.starts_with("worktree ")) out.push_back(line.substr(9));
    at = end + 1;
  }
  return out;
}

}  // namespace git_test
