#include "tr_memory/ledger/projects.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tr_memory/ledger.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace projects = tr_memory::projects;
using testing::ElementsAre;
using tr_memory::ledger::Ledger;

std::vector<std::string> rows(const Ledger& l) {
  std::vector<std::string> out;
  SQLite::Statement st(l.db(), "SELECT name || '|' || repo || '|' || short FROM projects ORDER BY 1");
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

void git(const fs::path& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  args.insert(args.begin(), "/usr/bin/env");
  tr_test::RunOptions opts;
  opts.cwd = cwd;
  opts.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  opts.env["GIT_AUTHOR_NAME"] = opts.env["GIT_COMMITTER_NAME"] = "t";
  opts.env["GIT_AUTHOR_EMAIL"] = opts.env["GIT_COMMITTER_EMAIL"] = "t@example.com";
  auto r = tr_test::run(args, opts);
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(ProjectUrls, RepositoryFromUrl) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"git@githost:Owner/Repo.git", "githost/owner/repo"},
      {"https://githost/Owner/Repo.git", "githost/owner/repo"},
      {"ssh://git@host:2222/group/sub/repo.git", "host/group/sub/repo"},
      {"https://user:p%40ss@Host.example:8443/Team/App", "host.example/team/app"},
      {"https://githost/Owner/Repo/", "githost/owner/repo"},
      {"host:owner/repo.git/", "host/owner/repo"},
      {"host:Owner/Repo.GIT", "host/owner/repo.git"},
      {"https://GitHost/\xC3\x84rger/Repo", "githost/\xC3\xA4rger/repo"},
      {"https://githost", std::nullopt},
      {"https://githost/", std::nullopt},
      {"host:", std::nullopt},
      {"host:.git", std::nullopt},
      {"file:///srv/repo.git", std::nullopt},
      {"/srv/git/repo.git", std::nullopt},
      {"../repo", std::nullopt},
      {"C:\\repo", std::nullopt},
      {"C:/repo", std::nullopt},
      {"dir/sub:path", std::nullopt},
  };
  for (const auto& [url, repo] : cases) EXPECT_EQ(projects::repo_from_url(url), repo) << url;
  EXPECT_EQ(projects::short_name("githost/owner/repo"), "repo");
  EXPECT_EQ(projects::short_name("bare"), "bare");
}

TEST(ProjectUrls, OriginUrlOfAConfiguration) {
  EXPECT_EQ(projects::origin_url("[core]\n\turl = nope\n[remote \"origin\"]\r\n\tfetch = x\n\turl = git@h:o/r.git\n"),
            "git@h:o/r.git");
  EXPECT_EQ(projects::origin_url("[remote \"origin\"]\n  url=first\n  url = second\n"), "first");
  EXPECT_FALSE(projects::origin_url("[remote \"Origin\"]\nurl = git@h:o/r\n"));
  EXPECT_FALSE(projects::origin_url("[remote  \"origin\"]\nurl = git@h:o/r\n"));
  EXPECT_FALSE(projects::origin_url("[remote \"origin\"]\nURL = git@h:o/r\n"));
  EXPECT_FALSE(projects::origin_url("[remote \"origin\"]\n[branch \"main\"]\nurl = git@h:o/r\n"));
}

struct ProjectsTable : testing::Test {
  tr_test::TempDir dir;
  Ledger ledger = Ledger::open(dir / "ledger.db");

  fs::path repo(const std::string& name, const std::string& config) {
    fs::create_directories(dir / name / ".git");
    tr_test::write_file(dir / name / ".git" / "config", config);
    return dir / name;
  }
};

TEST_F(ProjectsTable, SawRecordsTheFolderWithItsRepository) {
  fs::path app = dir / "app";
  fs::create_directories(app);
  git(app, {"init", "-q"});
  git(app, {"remote", "add", "origin", "git@githost:Team/App.git"});
  fs::create_directories(app / "src" / "lib");
  projects::saw(ledger, app / "src" / "lib");
  projects::saw(ledger, app);
  EXPECT_THAT(rows(ledger), ElementsAre("app|githost/team/app|app"));

  // A worktree made by git itself finds the main repository's origin through "commondir".
  git(app, {"commit", "-q", "--allow-empty", "-m", "first"});
  git(app, {"worktree", "add", "-q", (dir / "app-wt").string()});
  projects::saw(ledger, dir / "app-wt");
  EXPECT_THAT(rows(ledger), ElementsAre("app-wt|githost/team/app|app", "app|githost/team/app|app"));
  EXPECT_THAT(projects::same(ledger, "app-wt"), ElementsAre("app", "app-wt"));
}

TEST_F(ProjectsTable, SawRecordsNothingWithoutAUsableOrigin) {
  projects::saw(ledger, dir / "no-repo");
  projects::saw(ledger, repo("local", "[remote \"origin\"]\n\turl = /srv/git/local.git\n"));
  projects::saw(ledger, repo("mixed", "[remote \"origin\"]\n\turl = ../x\n\turl = git@h:o/r.git\n"));
  projects::saw(ledger, repo("none", "[core]\n\tbare = false\n"));
  fs::create_directories(dir / "badfile");
  tr_test::write_file(dir / "badfile" / ".git", "not a gitdir line");
  projects::saw(ledger, dir / "badfile");
  fs::create_directories(dir / "invalid" / ".git");
  tr_test::write_file(dir / "invalid" / ".git" / "config", "[remote \"origin\"]\nurl = git@h:o/\xFF.git\n");
  projects::saw(ledger, dir / "invalid");
  EXPECT_THAT(rows(ledger), ElementsAre());
}

TEST_F(ProjectsTable, WorktreeFilesWithAndWithoutCommondir) {
  repo("main", "[remote \"origin\"]\n\turl = https://githost/o/main.git\n");
  fs::path wtdir = dir / "main" / ".git" / "worktrees" / "wt";
  fs::create_directories(wtdir);
  tr_test::write_file(wtdir / "config", "[remote \"origin\"]\n\turl = https://githost/o/own.git\n");
  fs::create_directories(dir / "wt");
  tr_test::write_file(dir / "wt" / ".git", "gitdir: " + wtdir.string() + "\n");
  projects::saw(ledger, dir / "wt");
  tr_test::write_file(wtdir / "commondir", "../..\n");
  fs::create_directories(dir / "wt2");
  tr_test::write_file(dir / "wt2" / ".git", "gitdir: ../main/.git/worktrees/wt");  // relative to the root
  projects::saw(ledger, dir / "wt2");
  EXPECT_THAT(rows(ledger), ElementsAre("wt2|githost/o/main|main", "wt|githost/o/own|own"));
}

TEST_F(ProjectsTable, SameAndRepos) {
  const std::string cfg = "[remote \"origin\"]\n\turl = git@githost:team/webapp.git\n";
  projects::saw(ledger, repo("app", cfg));
  projects::saw(ledger, repo("app-2", cfg));
  projects::saw(ledger, repo("other", "[remote \"origin\"]\n\turl = git@githost:team/other.git\n"));
  EXPECT_THAT(projects::same(ledger, "app"), ElementsAre("app", "app-2", "webapp"));
  EXPECT_THAT(projects::same(ledger, "stranger"), ElementsAre("stranger"));
  auto repos = projects::repos(ledger);
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_THAT(repos["githost/team/webapp"], ElementsAre("app", "app-2"));
  EXPECT_THAT(repos["githost/team/other"], ElementsAre("other"));
}

TEST_F(ProjectsTable, BackfillRunsOncePerLedger) {
  fs::path app = repo("app", "[remote \"origin\"]\n\turl = git@githost:team/app.git\n");
  ledger.queue_writeback("s1", "/t", app.string());
  ledger.queue_writeback("s2", "/t", (dir / "gone").string());
  ledger.finish_writeback("s3");
  projects::backfill(ledger);
  EXPECT_THAT(rows(ledger), ElementsAre("app|githost/team/app|app"));
  fs::path later = repo("later", "[remote \"origin\"]\n\turl = git@githost:team/later.git\n");
  ledger.queue_writeback("s4", "/t", later.string());
  projects::backfill(ledger);
  EXPECT_THAT(rows(ledger), ElementsAre("app|githost/team/app|app"));
}

}  // namespace
