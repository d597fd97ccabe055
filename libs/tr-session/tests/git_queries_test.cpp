// Finding git and a repository, running git and reading its status, with the real git and
// with scripts standing in for it.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git_repo.hpp"
#include "tr_session/workspace/files.hpp"
#include "tr_test.hpp"

namespace tr_session::files {
namespace {

namespace fs = std::filesystem;
using git_test::git;

// An executable shell script.
void write_script(const fs::path& p, const std::string& body) {
  tr_test::write_file(p, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
}

// A touched file with only its path.
TouchedFile file_at(const fs::path& p) {
  TouchedFile f;
  f.path = p.string();
  return f;
}

TEST(GitRoot, TheNearestFolderWithADotGitEntryFromTheParentUp) {
  tr_test::TempDir tmp;
  fs::create_directories(tmp / "outer/.git");
  fs::create_directories(tmp / "outer/inner/deep");
  tr_test::write_file(tmp / "outer/inner/.git", "gitdir: elsewhere\n");  // a worktree's file
  fs::create_directories(tmp / "plain/a");
  struct Case {
    fs::path path;
    std::optional<fs::path> root;
  };
  const std::vector<Case> cases = {
      {tmp / "outer/inner/deep/x", tmp / "outer/inner"},
      {tmp / "outer/inner/x", tmp / "outer/inner"},
      {tmp / "outer/inner", tmp / "outer"},  // the search starts at the parent
      {tmp / "outer/x", tmp / "outer"},
      {tmp / "plain/a/x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(git_root(c.path), c.root) << c.path;
}

TEST(RunGit, GivesOutputOnSuccessOrAnAcceptedStatusAndNothingElse) {
  tr_test::TempDir tmp;
  tr_test::write_file(tmp / "a.txt", "one\n");
  tr_test::write_file(tmp / "b.txt", "two\n");
  const std::vector<std::string> diff = {"diff", "--no-index", "--exit-code", "a.txt", "b.txt"};

  const std::optional<std::string> accepted = run_git(git_test::login_path(), tmp.path(), diff, {1});
  ASSERT_TRUE(accepted.has_value());
  EXPECT_NE(accepted->find("+two"), std::string::npos) << *accepted;
  EXPECT_EQ(run_git(git_test::login_path(), tmp.path(), diff), std::nullopt);
  EXPECT_EQ(run_git(git_test::login_path(), tmp.path(), {"status"}), std::nullopt);  // not a repository: 128
  EXPECT_EQ(run_git(git_test::login_path(), tmp / "missing", {"--version"}), std::nullopt);
}

TEST(RunGit, RunsInTheFolderWithoutOptionalLocksAndWithoutInput) {
  tr_test::TempDir tmp;
  fs::create_directories(tmp / "here");
  const auto alias = [](const std::string& body) { return std::vector<std::string>{"-c", "alias.x=!" + body, "x"}; };
  EXPECT_EQ(run_git(git_test::login_path(), tmp / "here", alias("printenv GIT_OPTIONAL_LOCKS")), "0\n");
  EXPECT_EQ(run_git(git_test::login_path(), tmp / "here", alias("pwd")), fs::canonical(tmp / "here").string() + "\n");
  EXPECT_EQ(run_git(git_test::login_path(), tmp / "here", alias("cat")), "");  // standard input is closed at once
}

TEST(RunGit, GivesTheOutputByteForByteHoweverLarge) {
  tr_test::TempDir tmp;
  // More than a pipe holds, and no final line feed.
  const std::optional<std::string> out =
      run_git(git_test::login_path(), tmp.path(), {"-c", "alias.x=!head -c 1000000 /dev/zero", "x"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::string(1000000, '\0'));
}

TEST(RunGit, AGitThatOutlivesItsLimitIsKilledAndGivesNothing) {
  tr_test::TempDir tmp;
  // A child of its own keeps the output pipe open as well.
  write_script(tmp / "git", "printf partial\nsleep 30 &\nwait\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_git_with(tmp / "git", tmp.path(), {}, {}, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // not the sleep's 30 s
}

TEST(RunGit, AGitEndedByASignalHasTheStatusMinusOne) {
  tr_test::TempDir tmp;
  write_script(tmp / "git", "echo before\nkill -TERM $$\n");
  write_script(tmp / "exits", "echo done\nexit 3\n");
  const auto run = [&](const char* program, const std::vector<int>& allowed) {
    return run_git_with(tmp / program, tmp.path(), {}, allowed, kGitLimit);
  };
  EXPECT_EQ(run("git", {-1}), "before\n");
  EXPECT_EQ(run("git", {}), std::nullopt);
  EXPECT_EQ(run("git", {1, 143}), std::nullopt);
  EXPECT_EQ(run("exits", {3}), "done\n");
  EXPECT_EQ(run("exits", {-1}), std::nullopt);
  EXPECT_EQ(run_git_with(tmp / "none", tmp.path(), {}, {-1}, kGitLimit), std::nullopt);  // cannot start
}

TEST(GitProgram, IsTheFirstGitOnTheLoginPathGiven) {
  tr_test::TempDir tmp;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "bin");
  write_script(tmp / "bin" / "git", "printf '%s|' \"$@\"\nprintf '%s' \"$GIT_OPTIONAL_LOCKS\"\n");
  const std::string login_path = (tmp / "empty").string() + ":" + (tmp / "bin").string();
  EXPECT_EQ(git_program(login_path), tmp / "bin" / "git");
  EXPECT_EQ(run_git(login_path, tmp / "home", {"status", "--short"}),
            "-C|" + (tmp / "home").string() + "|status|--short|0");
}

TEST(GitProgram, WithoutGitEveryQueryGivesNothing) {
  tr_test::TempDir tmp;
  fs::create_directories(tmp / "bin");
  const std::string login_path = (tmp / "bin").string();
  fs::create_directories(tmp / "repo/.git");
  std::vector<TouchedFile> list = {file_at(tmp / "repo/a.txt")};
  git_status(login_path, list);
  EXPECT_EQ(git_program(login_path), std::nullopt);
  EXPECT_EQ(run_git(login_path, tmp.path(), {"--version"}), std::nullopt);
  EXPECT_EQ(list[0].git, std::nullopt);
}

TEST(RepoPathspecs, ThePositionsFilesBelowTheTopRelativeToIt) {
  std::vector<TouchedFile> list;
  for (const char* p : {"/r/a/x.txt", "/r/ab/y.txt", "/elsewhere/z", "/r/a/sub/w", "/r/a", "/r/a/bad\xff"})
    list.push_back(file_at(p));
  struct Case {
    std::vector<std::size_t> positions;
    std::vector<std::string> specs;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2, 3, 4}, {"x.txt", "sub/w"}},  // ab is not below a; a is the top itself
      {{3, 0}, {"sub/w", "x.txt"}},
      {{5}, {"bad\xef\xbf\xbd"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(repo_pathspecs(list, c.positions, "/r/a"), c.specs) << c.positions.size();
  EXPECT_EQ(repo_pathspecs(list, {0}, "/r/a/"), std::vector<std::string>{"x.txt"});
}

// A repository with a change of every kind, a nested repository and a folder outside both.
struct StatusFixture {
  tr_test::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  git_test::GitEnv env{root};
  fs::path repo = root / "repo";

  StatusFixture() {
    git_test::make_repo(repo);
    for (const char* name : {"changed.txt", "deleted.txt", "clean.txt", "to clean.txt", "staged.txt"})
      tr_test::write_file(repo / name, std::string(name) + "\n");
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "files"});
    tr_test::write_file(repo / "changed.txt", "changed again\n");
    fs::remove(repo / "deleted.txt");
    tr_test::write_file(repo / "staged.txt", "staged change\n");
    git(repo, {"add", "staged.txt"});
    tr_test::write_file(repo / "added.txt", "new\n");
    git(repo, {"add", "added.txt"});
    git(repo, {"mv", "to clean.txt", "renamed.txt"});
    tr_test::write_file(repo / "untracked.txt", "u\n");
    tr_test::write_file(repo / "sub/deep/untracked.md", "u\n");
    git_test::make_repo(repo / "inner");
    tr_test::write_file(repo / "inner/a.txt", "changed in the inner repository\n");
    tr_test::write_file(root / "plain/free.txt", "f\n");
  }
};

TEST(GitStatus, EachFileGetsItsTwoLetterStateFromItsOwnRepository) {
  StatusFixture f;
  struct Case {
    fs::path path;
    std::optional<std::string> git;
  };
  const std::vector<Case> cases = {
      {f.repo / "changed.txt", " M"},
      {f.repo / "staged.txt", "M "},
      {f.repo / "added.txt", "A "},
      {f.repo / "deleted.txt", " D"},
      {f.repo / "renamed.txt", "R "},
      // The rename's source is not a record: read as one, "to clean.txt" would give clean.txt "to".
      {f.repo / "to clean.txt", std::nullopt},
      {f.repo / "clean.txt", std::nullopt},
      {f.repo / "a.txt", std::nullopt},
      {f.repo / "untracked.txt", "??"},
      {f.repo / "sub/deep/untracked.md", "??"},
      {f.repo / "inner/a.txt", " M"},  // the outer repository sees only an untracked folder
      {f.repo / "missing.txt", std::nullopt},
  };
  std::vector<TouchedFile> list;
  for (const Case& c : cases) list.push_back(file_at(c.path));
  list.push_back(file_at(f.root / "plain/free.txt"));
  list.back().git = "kept";
  git_status(git_test::login_path(), list);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(list[i].git, cases[i].git) << cases[i].path;
  EXPECT_EQ(list.back().git, "kept");  // in no repository: left as it was
  EXPECT_EQ(list[0].path, (f.repo / "changed.txt").string());
}

TEST(GitStatus, ARecordDifferingOnlyInLetterCaseStillMatches) {
  StatusFixture f;
  tr_test::write_file(f.repo / "docs/Notes.txt", "n\n");
  // As on a volume that ignores case: git is asked for docs/notes.txt and prints docs/Notes.txt.
  tr_test::EnvGuard icase("GIT_ICASE_PATHSPECS", "1");
  std::vector<TouchedFile> list = {file_at(f.repo / "docs/notes.txt"), file_at(f.repo / "CHANGED.TXT")};
  git_status(git_test::login_path(), list);
  EXPECT_EQ(list[0].git, "??");
  EXPECT_EQ(list[1].git, " M");
}

TEST(GitStatus, AFailingGitLeavesTheRepositorysFilesEmpty) {
  StatusFixture f;
  // A ".git" that is no repository: git status fails there.
  tr_test::write_file(f.root / "broken/.git", "not a repository\n");
  tr_test::write_file(f.root / "broken/a.txt", "a\n");
  std::vector<TouchedFile> list = {file_at(f.root / "broken/a.txt"), file_at(f.repo / "changed.txt")};
  list[0].git = "??";
  git_status(git_test::login_path(), list);
  EXPECT_EQ(list[0].git, std::nullopt);
  EXPECT_EQ(list[1].git, " M");
}

}  // namespace
}  // namespace tr_session::files
