// Finding a repository and running git, with the real git.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tr_session/files.hpp"
#include "tr_test.hpp"

namespace tr_session::files {
namespace {

namespace fs = std::filesystem;

TEST(RepoRoot, TheNearestFolderWithADotGitEntryFromTheParentUp) {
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
  for (const Case& c : cases) EXPECT_EQ(repo_root(c.path), c.root) << c.path;
}

TEST(GitOutput, GivesOutputOnSuccessOrAnAcceptedStatusAndNothingElse) {
  tr_test::TempDir tmp;
  tr_test::write_file(tmp / "a.txt", "one\n");
  tr_test::write_file(tmp / "b.txt", "two\n");
  const std::vector<std::string> diff = {"diff", "--no-index", "--exit-code", "a.txt", "b.txt"};

  const std::optional<std::string> accepted = git_output(tmp.path(), diff, {1});
  ASSERT_TRUE(accepted.has_value());
  EXPECT_NE(accepted->find("+two"), std::string::npos) << *accepted;
  EXPECT_EQ(git_output(tmp.path(), diff), std::nullopt);
  EXPECT_EQ(git_output(tmp.path(), {"status"}), std::nullopt);  // not a repository: 128
  EXPECT_EQ(git_output(tmp / "missing", {"--version"}), std::nullopt);
}

TEST(GitOutput, RunsInTheFolderWithoutOptionalLocksAndWithoutInput) {
  tr_test::TempDir tmp;
  fs::create_directories(tmp / "here");
  const auto alias = [](const std::string& body) { return std::vector<std::string>{"-c", "alias.x=!" + body, "x"}; };
  EXPECT_EQ(git_output(tmp / "here", alias("printenv GIT_OPTIONAL_LOCKS")), "0\n");
  EXPECT_EQ(git_output(tmp / "here", alias("pwd")), fs::canonical(tmp / "here").string() + "\n");
  EXPECT_EQ(git_output(tmp / "here", alias("cat")), "");  // standard input is closed at once
}

}  // namespace
}  // namespace tr_session::files
