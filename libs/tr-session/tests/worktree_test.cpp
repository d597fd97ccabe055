/*
 * Runs the worktree functions against real git in a temporary home and repository, and checks what
 * they did by asking git and the file system. The fixture sets up the environment and a
 * repository, then the tests take a Worktree through create_in, release and restore. That value
 * holds repo, path, branch and base, and is all that release and restore are given, so tests also
 * build or alter one by hand to reach failures. Errors are compared by message and causes, so the
 * wording is part of what is fixed here.
 */
#include "tr_session/workspace/worktree.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git_repo.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_test.hpp"

namespace tr_session::worktree {
namespace {

namespace fs = std::filesystem;
using git_test::worktree_folders;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The first eight characters hold no dash, so the short name is 0f3a9c1e. Several tests spell out
// that name and the branch tr/0f3a9c1e, so a new id means changing them too.
constexpr std::string_view kId = "0f3a9c1e-5b7d-4a1b-8c2d-1234567890ab";

struct Failure {
  std::string message;
  std::vector<std::string> causes;
};

// Catches tr_core::Error alone; another exception type leaves the helper and fails the test in
// GoogleTest. When f returns normally, the failure is recorded and an empty Failure comes back, so
// the caller's checks still run.
template <typename F>
Failure failure_of(F&& f) {
  try {
    f();
  } catch (const tr_core::Error& e) {
    return {e.message(), e.causes()};
  }
  ADD_FAILURE() << "did not fail";
  return {};
}

// A home of the test's own and a repository "project" on main with one commit.
class Worktrees : public ::testing::Test {
 protected:
  // The member initialisers below run before this body, so git_env_ and HOME are already in place
  // when the repository is made.
  Worktrees() { git_test::make_repo(repo_); }

  static std::string git(const fs::path& folder, std::vector<std::string> args) {
    return git_test::git(folder, std::move(args));
  }
  Worktree make(std::string_view id = kId) const { return create_in(root_, repo_, id); }
  // PATH without git, for the steps that must not run it.
  tr_test::EnvGuard no_git() const {
    // The folder exists but holds no programs, so looking up git on PATH finds nothing. Callers
    // keep the guard in a named variable, since a discarded one would be destroyed at the end of
    // its statement, and they call make() first because that needs git.
    fs::create_directories(dir_ / "empty-bin");
    return tr_test::EnvGuard("PATH", (dir_ / "empty-bin").string());
  }

  // The order of these members matters: the ones below build their paths from dir_, and
  // destruction in reverse order ends the guards before dir_ goes.
  tr_test::TempDir dir_;
  git_test::GitEnv git_env_{dir_.path()};
  tr_test::EnvGuard home_{"HOME", (dir_ / "home").string()};
  fs::path repo_ = dir_ / "project";
  fs::path root_ = dir_ / "home" / ".tallowreach" / "worktrees";
};

TEST_F(Worktrees, JsonFormKeepsItsKeysAndReadsObjectsAndLists) {
  const Worktree w{"/r", "/w", "tr/0f3a9c1e", "main"};
  // nlohmann::json keeps object keys sorted, hence base first although the struct starts with
  // repo.
  EXPECT_EQ(to_json(w).dump(), R"({"base":"main","branch":"tr/0f3a9c1e","path":"/w","repo":"/r"})");
  EXPECT_EQ(worktree_from_json(to_json(w)), w);
  EXPECT_EQ(worktree_from_json(nlohmann::json{
                {"repo", "/r"}, {"path", "/w"}, {"branch", "tr/0f3a9c1e"}, {"base", "main"}, {"other", 1}}),
            w);
  // The list form goes by position: repo, path, branch, base.
  EXPECT_EQ(worktree_from_json(nlohmann::json::array({"/r", "/w", "tr/0f3a9c1e", "main"})), w);

  // Decodes from text and not from a JSON value, because an nlohmann::json object holds one value
  // per key and a repeated key would be lost before decode saw it.
  const auto read_text = [](std::string_view text) {
    const auto doc = tr_core::json::Document::parse(text);
    Worktree out;
    decode(doc.node(), out);
    return out;
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // The first text lacks both path and base, and the error expected is the one for path.
  const std::vector<Case> cases = {
      {R"({"repo":"/r","branch":"b"})", "missing field `path`"},
      {R"({"path":"/w","branch":"b","base":"m"})", "missing field `repo`"},
      {R"({"repo":"/r","path":"/w","branch":"b","base":"m","base":"n"})", "duplicate field `base`"},
      {R"("main")", "expected struct Worktree"},
  };
  for (const auto& c : cases) EXPECT_THAT(failure_of([&] { read_text(c.text); }).message, HasSubstr(c.error)) << c.text;
}

// TALLOWREACH_HOME points elsewhere on purpose: the root has to come from HOME even when that
// variable is set.
TEST_F(Worktrees, TheRootIsAlwaysUnderHome) {
  const tr_core::UserFolders user =
      tr_test::user_folders({"HOME=" + (dir_ / "home").string(), "TALLOWREACH_HOME=" + (dir_ / "elsewhere").string()});
  EXPECT_EQ(root(user.home), root_);
  EXPECT_EQ(failure_of([] { root(""); }).message, "no home folder");
}

TEST_F(Worktrees, CreateMakesABranchAndAFolderFromTheIdsFirstEightLettersAndDigits) {
  struct Case {
    std::string id;
    std::string short_name;
  };
  // The second id shows the rule at work: dashes, the underscore and the dot are skipped, case is
  // kept, and counting stops at eight, giving 0f3A9c1e. The third has just three usable
  // characters, and a shorter name is accepted.
  const std::vector<Case> cases = {
      {std::string(kId), "0f3a9c1e"},
      {"-0f-3A_9c.1e5b7d", "0f3A9c1e"},
      {"ab-1", "ab1"},
  };
  for (const auto& c : cases) {
    const Worktree w = make(c.id);
    const fs::path folder = root_ / "project" / c.short_name;
    EXPECT_EQ(w, (Worktree{repo_.string(), folder.string(), "tr/" + c.short_name, "main"})) << c.id;
    EXPECT_EQ(tr_test::read_file(folder / "a.txt"), "a\n");
    EXPECT_EQ(git(folder, {"rev-parse", "--abbrev-ref", "HEAD"}), "tr/" + c.short_name);
    EXPECT_THAT(worktree_folders(repo_), Contains(folder.string()));
  }
  // The user's own checkout is left as it was.
  EXPECT_EQ(git(repo_, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  EXPECT_EQ(git(repo_, {"status", "--porcelain"}), "");
}

// The folder is named after the repository's top level, so it sits under "project" and not under
// "deep".
TEST_F(Worktrees, AFolderDeepInsideGivesTheTopLevelFolderAndItsName) {
  fs::create_directories(repo_ / "src" / "deep");
  const Worktree w = create_in(root_, repo_ / "src" / "deep", kId);
  EXPECT_EQ(w.repo, repo_.string());
  EXPECT_EQ(w.path, (root_ / "project" / "0f3a9c1e").string());
}

TEST_F(Worktrees, ADetachedHeadIsBranchedFromItsCommit) {
  tr_test::write_file(repo_ / "b.txt", "b\n");
  git(repo_, {"add", "b.txt"});
  git(repo_, {"commit", "-q", "-m", "second"});
  git(repo_, {"checkout", "-q", "--detach", "HEAD~1"});
  const std::string commit = git(repo_, {"rev-parse", "HEAD"});
  // Stops here unless git printed a full hash; otherwise two empty outputs could compare equal
  // below.
  ASSERT_EQ(commit.size(), 40u);
  const Worktree w = make();
  EXPECT_EQ(w.base, commit);
  EXPECT_EQ(git(w.path, {"rev-parse", "HEAD"}), commit);
  // b.txt came with the second commit, so its absence shows the branch starts at the detached
  // commit and not at main's tip.
  EXPECT_FALSE(fs::exists(fs::path(w.path) / "b.txt"));
}

TEST_F(Worktrees, AFolderOutsideAnyRepositoryMakesNothing) {
  fs::create_directories(dir_ / "outside");
  const Failure f = failure_of([&] { create_in(root_, dir_ / "outside", kId); });
  EXPECT_EQ(f.message, (dir_ / "outside").string() + " isn't in a git repository");
  EXPECT_THAT(f.causes, IsEmpty());
  // Inside the repository's own .git folder there is no worktree to branch either.
  EXPECT_EQ(failure_of([&] { create_in(root_, repo_ / ".git", kId); }).message,
            (repo_ / ".git").string() + " isn't in a git repository");
  // The check for a repository comes before any folder is made, so not even the parent of the root
  // appears.
  EXPECT_FALSE(fs::exists(dir_ / "home" / ".tallowreach"));
}

TEST_F(Worktrees, AnIdWithoutLettersOrDigitsMakesNothing) {
  EXPECT_EQ(failure_of([&] { make("--"); }).message, "the worktree name `--` holds no letter or digit");
  EXPECT_FALSE(fs::exists(root_));
  // The main checkout is itself in git's list, so one entry means no worktree was added.
  EXPECT_THAT(worktree_folders(repo_), ElementsAre(repo_.string()));
}

TEST_F(Worktrees, AnExistingBranchFailsWithGitsWordsAndMakesNoWorktree) {
  git(repo_, {"branch", "tr/0f3a9c1e"});
  const fs::path folder = root_ / "project" / "0f3a9c1e";
  const Failure f = failure_of([&] { make(); });
  EXPECT_THAT(f.message, StartsWith("git worktree add -b tr/0f3a9c1e " + folder.string() + " main: "));
  EXPECT_THAT(f.message, HasSubstr("fatal: a branch named 'tr/0f3a9c1e' already exists"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_THAT(worktree_folders(repo_), ElementsAre(repo_.string()));
}

TEST_F(Worktrees, ABranchNamedLikeAnOptionIsBranchedFromAndNotObeyed) {
  // Branch names may begin with dashes; git must not read them as its options.
  git(repo_, {"branch", "tr/taken"});
  struct Case {
    std::string branch;
    std::string id;
  };
  const std::vector<Case> cases = {{"--no-checkout", "one"}, {"--detach", "two"}, {"--force", "three"}};
  for (const auto& c : cases) {
    // Sets the refs directly, because git branch and git checkout would take such a name as an
    // option.
    git(repo_, {"update-ref", "refs/heads/" + c.branch, "HEAD"});
    git(repo_, {"symbolic-ref", "HEAD", "refs/heads/" + c.branch});
    const Worktree w = make(c.id);
    EXPECT_EQ(w.base, c.branch);
    // A detached checkout would print HEAD here instead of the branch name.
    EXPECT_EQ(git(w.path, {"rev-parse", "--abbrev-ref", "HEAD"}), "tr/" + c.id) << c.branch;
    // With --no-checkout obeyed, the folder would lack this file.
    EXPECT_EQ(tr_test::read_file(fs::path(w.path) / "a.txt"), "a\n") << c.branch;
  }
  // On "--force" the existing branch of the name is still not replaced.
  tr_test::write_file(repo_ / "b.txt", "b\n");
  // HEAD is still on the branch --force from the last case, so this commit moves the base ahead of
  // tr/taken. A replaced tr/taken would then show a different hash.
  git(repo_, {"add", "b.txt"});
  git(repo_, {"commit", "-q", "-m", "second"});
  const std::string taken = git(repo_, {"rev-parse", "tr/taken"});
  EXPECT_THAT(failure_of([&] { make("taken"); }).message, HasSubstr("already exists"));
  EXPECT_EQ(git(repo_, {"rev-parse", "tr/taken"}), taken);
}

TEST_F(Worktrees, AWorktreeWithAnyChangeIsKept) {
  struct Case {
    std::string id;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"untracked", [](const fs::path& p) { tr_test::write_file(p / "new.txt", "work in progress\n"); }},
      {"modified", [](const fs::path& p) { tr_test::write_file(p / "a.txt", "changed\n"); }},
      {"deleted", [](const fs::path& p) { fs::remove(p / "a.txt"); }},
      {"staged",
       [](const fs::path& p) {
         tr_test::write_file(p / "added.txt", "x\n");
         git_test::git(p, {"add", "added.txt"});
       }},
  };
  for (const auto& c : cases) {
    const Worktree w = make(c.id);
    c.change(w.path);
    // Comparing the status before and after shows that release leaves the index alone too, which
    // matters for the staged case.
    const std::string before = git(w.path, {"status", "--porcelain"});
    // True means the folder was kept; false means there is none left, whether release removed it
    // or it was already gone.
    EXPECT_TRUE(release(w)) << c.id;
    EXPECT_TRUE(fs::is_directory(w.path)) << c.id;
    EXPECT_EQ(git(w.path, {"status", "--porcelain"}), before) << c.id;
    EXPECT_THAT(worktree_folders(repo_), Contains(w.path)) << c.id;
  }
}

TEST_F(Worktrees, ACleanWorktreeIsRemovedAndItsBranchKept) {
  const Worktree w = make();
  tr_test::write_file(fs::path(w.path) / "done.txt", "done\n");
  git(w.path, {"add", "done.txt"});
  // Committing makes the status empty, so release may remove the folder while the work stays
  // reachable through the branch.
  git(w.path, {"commit", "-q", "-m", "the agent's work"});
  EXPECT_FALSE(release(w));
  EXPECT_FALSE(fs::exists(w.path));
  EXPECT_THAT(worktree_folders(repo_), Not(Contains(w.path)));
  EXPECT_EQ(git(repo_, {"show", "tr/0f3a9c1e:done.txt"}), "done");
}

TEST_F(Worktrees, AFolderThatIsGoneIsReleasedWithoutGit) {
  const Worktree w = make();
  fs::remove_all(w.path);
  const auto guard = no_git();
  // Running git here would fail with "couldn't run git", so a plain false shows that the missing
  // folder is noticed first.
  EXPECT_FALSE(release(w));
}

TEST_F(Worktrees, RestoreAddsAFolderDeletedByHandAgainOnItsBranch) {
  const Worktree w = make();
  tr_test::write_file(fs::path(w.path) / "done.txt", "done\n");
  git(w.path, {"add", "done.txt"});
  git(w.path, {"commit", "-q", "-m", "the agent's work"});
  fs::remove_all(w.path);  // git still has it registered: only a prune lets it be added again
  restore(w);
  EXPECT_EQ(tr_test::read_file(fs::path(w.path) / "done.txt"), "done\n");
  EXPECT_EQ(git(w.path, {"rev-parse", "--abbrev-ref", "HEAD"}), w.branch);
  EXPECT_EQ(git(w.path, {"status", "--porcelain"}), "");

  // Released clean, then restored: the same again.
  EXPECT_FALSE(release(w));
  restore(w);
  EXPECT_EQ(tr_test::read_file(fs::path(w.path) / "done.txt"), "done\n");
}

TEST_F(Worktrees, RestoreLeavesAFolderThatIsThereAlone) {
  const Worktree w = make();
  tr_test::write_file(fs::path(w.path) / "new.txt", "kept\n");
  const auto guard = no_git();
  // An existing folder is enough for restore to return without running git, so uncommitted files
  // in it stay.
  restore(w);
  EXPECT_EQ(tr_test::read_file(fs::path(w.path) / "new.txt"), "kept\n");
}

TEST_F(Worktrees, GitFailuresSayWhatRanAndWhatGitSaid) {
  const Worktree w = make();
  // With the folder still there, restore would return early and the bad branch name would not
  // reach git.
  fs::remove_all(w.path);
  Worktree lost = w;
  lost.branch = "no-such-branch";
  EXPECT_THAT(failure_of([&] { restore(lost); }).message,
              StartsWith("git worktree add " + w.path + " no-such-branch: fatal: "));

  fs::create_directories(dir_ / "outside");
  // The path exists, so release goes on to git status, which fails because the folder is in no
  // repository.
  const Worktree outside{(dir_ / "outside").string(), (dir_ / "outside").string(), "b", "main"};
  const Failure f = failure_of([&] { release(outside); });
  EXPECT_THAT(f.message, StartsWith("git status --porcelain: fatal: not a git repository"));
  EXPECT_THAT(f.causes, IsEmpty());

  // Git says nothing: its exit status stands in.
  tr_test::write_file(repo_ / "a.txt", "changed\n");
  EXPECT_EQ(failure_of([&] {
              // The qualifier is needed: inside the fixture, plain git means the test helper. With
              // --quiet, git diff prints nothing and exits with 1 when there are differences.
              worktree::git(repo_, {"diff", "--quiet"});
            }).message,
            "git diff --quiet: git exited with status 1");
}

TEST_F(Worktrees, GitThatCannotStartFailsWithTheSystemsReason) {
  const Worktree w = make();
  const auto guard = no_git();
  const Failure f = failure_of([&] { release(w); });
  EXPECT_EQ(f.message, "couldn't run git");
  // The system's reason is a separate cause, whereas the words of a git that did run go into the
  // message and leave the causes empty.
  EXPECT_THAT(f.causes, ElementsAre("No such file or directory"));
}

TEST_F(Worktrees, OutputsAreDecodedLossilyAndTrimmed) {
  git(repo_, {"config", "t.value", "\t caf\xff \xe2\x80\x83"});
  // The byte ff is not valid UTF-8 and becomes U+FFFD (ef bf bd). The bytes e2 80 83 are U+2003, a
  // Unicode space, so trimming has to cover more than ASCII blanks.
  EXPECT_EQ(worktree::git(repo_, {"config", "--get", "t.value"}), "caf\xef\xbf\xbd");

  const Failure f = failure_of([&] { worktree::git(repo_, {"checkout", "nope\xff"}); });
  // The bad byte appears twice, in the echoed command and in git's own words, and both have to be
  // decoded for the message to be valid UTF-8.
  EXPECT_THAT(f.message, StartsWith("git checkout nope\xef\xbf\xbd: error: "));
  EXPECT_THAT(f.message, HasSubstr("'nope\xef\xbf\xbd'"));
  EXPECT_TRUE(tr_core::text::valid_utf8(f.message));
  EXPECT_NE(f.message.back(), '\n');
}

}  // namespace
}  // namespace tr_session::worktree
