// Agent tabs in worktrees of their own, through the session commands: made by
// create_worktree, tidied on close and brought back on reopen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git_repo.hpp"
#include "manager_fixture.hpp"
#include "tr_session/manager/api.hpp"

namespace {

using namespace session_test;
using namespace tr_session;
using Json = nlohmann::json;
using git_test::worktree_folders;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the commands against a real repository with a script standing in for the agent, so
// worktrees, branches and started processes can be checked on disk.
class WorktreeTabs : public ManagerTest {
 protected:
  WorktreeTabs() {
    git_test::make_repo(repo());
    // The agent notes the folder it runs in and waits for input.
    write_script(bin() / "claude", "pwd -P > \"$TR_TEST_RECORD/cwd-$$\"\nexec /bin/cat\n");
  }

  fs::path repo() const { return work() / "project"; }
  fs::path root() const { return home() / ".tallowreach" / "worktrees"; }

  Manager& open_with_agent() {
    // The settings are read, changed and written back whole, so the others keep their values. This
    // must happen before a tab is made, or the fake agent wouldn't be the one started.
    Manager& m = open();
    Settings s = m.settings();
    s.claude_path = (bin() / "claude").string();
    m.set_settings(s);
    return m;
  }

  // Needs an open manager, since manager_ is dereferenced; errors thrown by the command reach the
  // caller.
  Json run(std::string_view name, const Json& args) { return api::dispatch(*manager_, name, args); }

  // Waits until the fake agent has been started `times` times in `folder`.
  bool agent_ran_in(const fs::path& folder, std::size_t times = 1) const {
    // The script's pwd -P prints the path with links resolved and a newline, so the expected text
    // is built the same way. Comparing the whole content also leaves out a record that is still
    // empty.
    const std::string noted = fs::weakly_canonical(folder).string() + "\n";
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      // Counted afresh in each round because the whole records folder is read again. Each start
      // writes a file named after its process id, so several starts in one folder add up.
      std::size_t seen = 0;
      for (const auto& e : fs::directory_iterator(records()))
        if (e.path().filename().string().starts_with("cwd-") && tr_test::read_file(e.path()) == noted) ++seen;
      if (seen >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Members are initialized after the base class, which provides dir_, and before the constructor
  // body, so this is already in place when make_repo runs.
  git_test::GitEnv git_env_{dir_.path()};
};

TEST_F(WorktreeTabs, CreateWorktreeOpensAnAgentTabOnANewBranch) {
  open_with_agent();
  fs::create_directories(repo() / "src");
  // Starting from a subfolder still gives a worktree of the whole repository: the tab opens at the
  // worktree's root, not in src, and takes the repository's name as its title.
  const Json session = run("create_worktree", {{"cwd", "~/work/project/src"}})["session"];

  const Json& w = session["worktree"];
  const std::string branch = w["branch"].get<std::string>();
  // Three characters for "tr/" and eight for the short name, which is also the name of the
  // worktree's folder.
  ASSERT_EQ(branch.size(), 11u);
  EXPECT_EQ(branch.substr(0, 3), "tr/");
  // The short name comes from a fresh id, not from the tab's.
  EXPECT_NE(session["id"].get<std::string>().substr(0, 8), branch.substr(3));
  const fs::path folder = root() / "project" / branch.substr(3);
  // The whole object is compared, so an extra or missing key fails too.
  EXPECT_EQ(w, (Json{{"base", "main"}, {"branch", branch}, {"path", folder.string()}, {"repo", repo().string()}}));
  EXPECT_EQ(session["cwd"], folder.string());
  EXPECT_EQ(session["title"], "project");
  EXPECT_EQ(session["agent"], true);
  EXPECT_EQ(session["shell"], false);
  EXPECT_EQ(git_test::git(folder, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
  EXPECT_TRUE(agent_ran_in(folder));

  const Json listed = run("list", Json::object())["sessions"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], session["id"]);
  EXPECT_EQ(listed[0]["worktree"], w);
  // Each tab gets its own worktree.
  const Json second = run("create_worktree", {{"cwd", repo().string()}})["session"];
  EXPECT_NE(second["worktree"]["path"], w["path"]);
  // The repository's own folder is counted along with the two worktrees.
  EXPECT_EQ(worktree_folders(repo()).size(), 3u);
}

TEST_F(WorktreeTabs, AFolderThatCannotHoldAWorktreeFailsAndOpensNoTab) {
  open_with_agent();
  fs::create_directories(work() / "plain");
  struct Case {
    Json args;
    std::string error;
  };
  // In turn: a folder outside a repository, a missing folder, whose message shows "~" already
  // expanded, and a value of the wrong type.
  const std::vector<Case> cases = {
      {{{"cwd", (work() / "plain").string()}}, (work() / "plain").string() + " isn't in a git repository"},
      {{{"cwd", "~/work/gone"}}, "folder does not exist: " + (work() / "gone").string()},
      {{{"cwd", 5}}, "bad `cwd`"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { run("create_worktree", c.args); }), c.error) << c.args;
  manager_->shutdown();
  // Empty user folders leave the manager without a home, so there is no place to put a worktree
  // even though the repository is fine.
  open_as(tr_core::UserFolders{});
  EXPECT_EQ(message_of([&] { run("create_worktree", {{"cwd", repo().string()}}); }), "no home folder");
  // The failed calls must leave no tab, no worktrees folder and no extra worktree known to git.
  EXPECT_TRUE(manager_->list().empty());
  EXPECT_FALSE(fs::exists(home() / ".tallowreach"));
  EXPECT_EQ(worktree_folders(repo()).size(), 1u);
}

TEST_F(WorktreeTabs, ClosingRemovesACleanWorktreeAndReopeningBringsItBack) {
  open_with_agent();
  const Json session = run("create_worktree", {{"cwd", repo().string()}})["session"];
  const std::string id = session["id"];
  const fs::path folder = session["worktree"]["path"].get<std::string>();
  // Waiting for the first start makes the later count reliable: closing earlier could end the
  // agent before it wrote its record, and two would then not be reached.
  ASSERT_TRUE(agent_ran_in(folder));
  // The agent's committed work lives on its branch.
  tr_test::write_file(folder / "done.txt", "done\n");
  git_test::git(folder, {"add", "done.txt"});
  // With everything committed the worktree counts as clean, and the branch keeps the commit when
  // the folder goes.
  git_test::git(folder, {"commit", "-q", "-m", "the agent's work"});

  run("close", {{"id", id}});
  EXPECT_FALSE(fs::exists(folder));
  // Git's own list must drop the worktree as well, not just the disk.
  EXPECT_THAT(worktree_folders(repo()), Not(Contains(folder.string())));

  const Json reopened = run("reopen", {{"id", id}})["session"];
  EXPECT_EQ(reopened["worktree"], session["worktree"]);
  EXPECT_EQ(reopened["cwd"], folder.string());
  // The folder was gone, so the file can only come from the branch being checked out again.
  EXPECT_EQ(tr_test::read_file(folder / "done.txt"), "done\n");
  EXPECT_EQ(git_test::git(folder, {"rev-parse", "--abbrev-ref", "HEAD"}),
            session["worktree"]["branch"].get<std::string>());
  // The record of the first start is still there, so two means that reopening started the agent
  // once more.
  EXPECT_TRUE(agent_ran_in(folder, 2));
}

TEST_F(WorktreeTabs, ClosingKeepsAWorktreeWithChangesAndReopeningUsesItAsItIs) {
  open_with_agent();
  const Json session = run("create_worktree", {{"cwd", repo().string()}})["session"];
  const std::string id = session["id"];
  const fs::path folder = session["worktree"]["path"].get<std::string>();
  // An untracked file is enough to count as a change; nothing has to be added or committed.
  tr_test::write_file(folder / "draft.txt", "not committed\n");

  run("close", {{"id", id}});
  EXPECT_EQ(tr_test::read_file(folder / "draft.txt"), "not committed\n");
  EXPECT_THAT(worktree_folders(repo()), Contains(folder.string()));

  run("reopen", {{"id", id}});
  EXPECT_EQ(tr_test::read_file(folder / "draft.txt"), "not committed\n");
  EXPECT_EQ(manager_->cwd(id), folder.string());
}

TEST_F(WorktreeTabs, GitFailingOnCloseOrReopenIsPrintedAndTheTabGoesOn) {
  open_with_agent();
  const Json session = run("create_worktree", {{"cwd", repo().string()}})["session"];
  const std::string id = session["id"];
  const std::string folder = session["worktree"]["path"];
  {
    // PATH is cut down to the folder with the fake agent, so git can't be found. The worktree had
    // to be made before this, and the guard ends with the block.
    tr_test::EnvGuard no_git("PATH", bin().string());
    ::testing::internal::CaptureStderr();
    run("close", {{"id", id}});
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("couldn't tidy the worktree " + folder + ": couldn't run git: No such file or directory\n"));
    // When tidying fails, the folder stays where it is.
    EXPECT_TRUE(fs::is_directory(folder));
    // Removed by hand so that reopening has something to bring back and has to call git, which
    // fails again.
    fs::remove_all(folder);
    ::testing::internal::CaptureStderr();
    run("reopen", {{"id", id}});
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("couldn't bring back the worktree " + folder +
                                                                    ": couldn't run git: No such file or directory\n"));
  }
  // The tab is open again under its old id even though its worktree couldn't be restored.
  ASSERT_EQ(manager_->list().size(), 1u);
  EXPECT_EQ(manager_->list()[0].id, id);
}

}  // namespace
