#include "tr_session/worktree.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"
#include "tr_test.hpp"

namespace tr_session::worktree {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A repository with one commit and a worktree of it on branch "tab".
class Worktrees : public ::testing::Test {
 protected:
  void SetUp() override {
    git({"init", "-q", "-b", "main", repo_.string()});
    tr_test::write_file(repo_ / "a.txt", "a\n");
    git({"-C", repo_.string(), "add", "a.txt"});
    git({"-C", repo_.string(), "commit", "-q", "-m", "first"});
    git({"-C", repo_.string(), "worktree", "add", "-q", "-b", "tab", wt_.string()});
  }
  static void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "git", "-c", "user.name=t", "-c", "user.email=t@example.com"});
    tr_test::RunOptions options;
    options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}};
    auto r = tr_test::run(args, options);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Worktree tab() const { return {repo_.string(), wt_.string(), "tab", "main"}; }
  tr_test::TempDir dir_;
  fs::path repo_ = dir_ / "repo";
  fs::path wt_ = dir_ / "wt" / "tab";
};

TEST_F(Worktrees, JsonFormRoundTrips) {
  EXPECT_EQ(nlohmann::json::parse(R"({"base":"main","branch":"tab","path":")" + wt_.string() + R"(","repo":")" +
                                  repo_.string() + R"("})"),
            to_json(tab()));
  EXPECT_EQ(worktree_from_json(to_json(tab())), tab());
  EXPECT_THROW(worktree_from_json(nlohmann::json{{"repo", "r"}}), tr_core::Error);
}

TEST_F(Worktrees, ReleaseRemovesACleanWorktreeAndRestoreBringsItBack) {
  release(tab());
  EXPECT_FALSE(fs::exists(wt_));
  release(tab());  // a folder that is gone is left alone
  restore(tab());
  EXPECT_EQ(tr_test::read_file(wt_ / "a.txt"), "a\n");
  restore(tab());  // nothing to do when the folder is there
  EXPECT_TRUE(fs::exists(wt_ / "a.txt"));
}

TEST_F(Worktrees, AWorktreeWithChangesIsKept) {
  tr_test::write_file(wt_ / "new.txt", "work in progress\n");
  release(tab());
  EXPECT_EQ(tr_test::read_file(wt_ / "new.txt"), "work in progress\n");
}

TEST_F(Worktrees, GitFailuresAreErrorsWithGitsOwnWords) {
  fs::remove_all(wt_);
  Worktree lost = tab();
  lost.branch = "no-such-branch";
  try {
    restore(lost);
    ADD_FAILURE() << "restored a missing branch";
  } catch (const tr_core::Error& e) {
    EXPECT_THAT(e.message(), HasSubstr("bringing back the worktree"));
    EXPECT_THAT(e.chain(), HasSubstr("git worktree add"));
    EXPECT_THAT(e.chain(), HasSubstr("no-such-branch"));
  }
  Worktree outside = tab();
  outside.repo = dir_.path().string();  // not a repository
  fs::create_directories(wt_);
  try {
    release(outside);
    ADD_FAILURE() << "released outside a repository";
  } catch (const tr_core::Error& e) {
    EXPECT_THAT(e.chain(), HasSubstr("not a git repository"));
  }
}

}  // namespace
}  // namespace tr_session::worktree
