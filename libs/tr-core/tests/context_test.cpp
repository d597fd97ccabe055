/*
 * Checks how a folder is turned into a project context, using real git repositories made in
 * temporary folders. repo_root climbs from the given folder to the nearest one with a .git entry;
 * detect then looks for marker files in that root alone and takes the project's name from the root
 * path's last component. The helpers run git without the user's settings, so results do not depend
 * on the machine. The path tests also fix the exact spelling returned, because the walk works on
 * the path as written.
 */
#include "tr_core/context.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tr_test.hpp"

namespace fs = std::filesystem;
using tr_core::context::detect;
using tr_core::context::ProjectContext;
using tr_core::context::repo_root;

namespace {

// Keeps the global and system git configuration out, so that settings such as signed commits or
// templates cannot change what the tests build.
tr_test::RunOptions git_options() {
  tr_test::RunOptions opts;
  opts.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  opts.env["GIT_CONFIG_NOSYSTEM"] = "1";
  return opts;
}

// With the configuration shut out, commits have no author, so one is passed with -c, which has to
// come before the subcommand. A failing ASSERT here leaves this helper only; the calling test runs
// on.
void git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/git", "-c", "user.name=Test", "-c", "user.email=test@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tr_test::run(argv, git_options());
  ASSERT_EQ(r.status, 0) << r.err;
}

void git_init(const fs::path& dir) {
  fs::create_directories(dir);
  git({"init", "-q", dir.string()});
  ASSERT_TRUE(fs::is_directory(dir / ".git"));
}

void touch(const fs::path& p) { tr_test::write_file(p, ""); }

using tr_test::CwdGuard;

}  // namespace

TEST(ContextTest, LanguagesFromMarkersInTheRepositoryRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"rust and javascript", {"Cargo.toml", "package.json"}, {}, {"rust", "javascript"}},
      {"typescript hides javascript", {"package.json", "tsconfig.json"}, {}, {"typescript"}},
      {"python once", {"requirements.txt", "pyproject.toml"}, {}, {"python"}},
      {"build.gradle is no marker", {"build.gradle"}, {}, {}},
      {"a folder counts as a marker", {}, {"go.mod"}, {"go"}},
      {"markers only in a subfolder", {"sub/Cargo.toml", "sub/go.mod"}, {}, {}},
      {"table order, not file order",
       {"Package.swift", "build.gradle.kts", "pom.xml", "Gemfile", "go.mod", "requirements.txt", "package.json",
        "Cargo.toml"},
       {},
       {"rust", "javascript", "python", "go", "ruby", "java", "kotlin", "swift"}},
      {"no markers", {"README.md"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_test::TempDir tmp;
    auto root = tmp / "my-project";
    git_init(root);
    fs::create_directories(root / "sub" / "deeper");
    for (const auto& f : c.files) touch(root / f);
    for (const auto& d : c.dirs) fs::create_directories(root / d);

    // The name is the root folder's own, and it is expected even where no language is found.
    ProjectContext expected{c.expected, "my-project"};
    EXPECT_EQ(detect(root / "sub" / "deeper"), expected);
    EXPECT_EQ(detect(root), expected);
  }
}

TEST(ContextTest, OutsideAnyRepositoryIsTheEmptyContext) {
  tr_test::TempDir tmp;
  // A marker outside a repository counts for nothing, even in the folder asked about.
  touch(tmp / "Cargo.toml");
  fs::create_directories(tmp / "sub");
  ASSERT_FALSE(repo_root(tmp.path()));  // the temporary folder must not sit in a repository
  EXPECT_EQ(detect(tmp / "sub"), ProjectContext{});
  EXPECT_EQ(detect(tmp.path()), ProjectContext{});
  // A folder that does not exist is no error: its parents are still tried, and the result is
  // empty.
  EXPECT_EQ(detect(tmp / "missing" / "folder"), ProjectContext{});
}

TEST(ContextTest, WorktreeWhoseGitEntryIsAFile) {
  tr_test::TempDir tmp;
  auto main = tmp / "main";
  git_init(main);
  // A worktree is checked out from a commit, and --allow-empty makes one without needing any file.
  git({"-C", main.string(), "commit", "-q", "--allow-empty", "-m", "first"});
  auto wt = tmp / "feature-wt";
  git({"-C", main.string(), "worktree", "add", "-q", wt.string()});
  // In an added worktree .git is a small file pointing to the main repository, so a search for a
  // .git folder would miss this root.
  ASSERT_TRUE(fs::is_regular_file(wt / ".git"));
  touch(wt / "Cargo.toml");
  fs::create_directories(wt / "src");

  EXPECT_EQ(repo_root(wt / "src"), wt);
  EXPECT_EQ(detect(wt / "src"), (ProjectContext{{"rust"}, "feature-wt"}));
  // The marker lies in the worktree, so the main checkout must not report it.
  EXPECT_EQ(detect(main), (ProjectContext{{}, "main"}));
}

TEST(ContextTest, GitEntriesAndMarkersFollowLinks) {
  tr_test::TempDir tmp;
  auto outer = tmp / "outer";
  git_init(outer);
  touch(tmp / "elsewhere.toml");

  // A link to an existing .git folder makes a root; a dangling one does not.
  auto linked = outer / "linked";
  fs::create_directories(linked / "sub");
  fs::create_directory_symlink(outer / ".git", linked / ".git");
  auto dangling = outer / "dangling";
  fs::create_directories(dangling / "sub");
  fs::create_symlink(tmp / "nothing-here", dangling / ".git");

  EXPECT_EQ(repo_root(linked / "sub"), linked);
  // The dangling .git is passed over and the climb goes on to the repository above.
  EXPECT_EQ(repo_root(dangling / "sub"), outer);

  // Markers: a link to a file counts, a dangling link does not.
  fs::create_symlink(tmp / "elsewhere.toml", linked / "Cargo.toml");
  fs::create_symlink(tmp / "gone.json", linked / "package.json");
  // Had the dangling package.json counted, "javascript" would be listed too.
  EXPECT_EQ(detect(linked / "sub"), (ProjectContext{{"rust"}, "linked"}));
}

TEST(ContextTest, RootIsReturnedAsWrittenAndTheWalkKeepsComponents) {
  tr_test::TempDir tmp;
  auto root = tmp / "repo";
  git_init(root);
  fs::create_directories(root / "a" / "b");
  touch(root / "go.mod");

  // The folder itself is returned unchanged, trailing separator included.
  auto with_slash = fs::path(root.string() + "/");
  // The native strings are compared because path equality goes by components and would let a//b
  // pass for a/b.
  EXPECT_EQ(repo_root(with_slash)->native(), with_slash.native());
  // The name is still found, although the last component of a path ending in a slash is empty.
  EXPECT_EQ(detect(with_slash), (ProjectContext{{"go"}, "repo"}));

  // Ancestors come from dropping components; ".." is not interpreted.
  EXPECT_EQ(repo_root(root / "a" / "b" / "")->native(), root.native());
  EXPECT_EQ(repo_root(root / "a" / "." / "b")->native(), root.native());

  {
    // A relative walk ends at the empty path, the current folder.
    CwdGuard cwd(root);
    // The steps are "a/b", "a" and then "", which stands for the current folder and holds .git.
    auto r = repo_root("a/b");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->native(), "");
    // The marker is found through the empty path, but that path has no last component to take a
    // name from.
    EXPECT_EQ(detect("a/b"), (ProjectContext{{"go"}, std::nullopt}));
  }
  {
    // From inside the repository, a relative path does not reach the root
    // above the current folder, but ".." names it directly.
    CwdGuard cwd(root / "a");
    // The climb goes from "b" to "", which is the folder "a" and has no .git, and ends there.
    EXPECT_FALSE(repo_root("b"));
    EXPECT_EQ(detect("b"), ProjectContext{});
    EXPECT_EQ(repo_root("b/../..")->native(), "b/../..");  // the folder itself, as written
    EXPECT_EQ(repo_root("..")->native(), "..");
    // ".." reaches the root but is not a folder's name, so none is given.
    EXPECT_EQ(detect(".."), (ProjectContext{{"go"}, std::nullopt}));
  }
}

// A lone 0xE9 is not valid UTF-8 and becomes U+FFFD in the name. The file system must accept such
// bytes in names.
TEST(ContextTest, RepositoryNameWithInvalidUtf8IsReplaced) {
  tr_test::TempDir tmp;
  auto root = tmp / std::string("caf\xe9-proj");
  git_init(root);
  touch(root / "Gemfile");
  EXPECT_EQ(detect(root), (ProjectContext{{"ruby"}, "caf\xEF\xBF\xBD-proj"}));
}
