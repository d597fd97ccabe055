// `tr team` on the team files of temporary homes, through the real executable; teammates that
// join are other stores of this process, their exchanges passed as JSON texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/team.hpp"
#include "fake_team_service.hpp"
#include "team/open.hpp"
#include "tr_core/home.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_team/lib/link.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

namespace {
namespace team_cli_test {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// One device: a home folder that `tr` and this process's team store both use.
struct TeamHome {
  TeamHome() { fs::create_directories(dir / "home"); }
  tr_test::RunResult tr(std::vector<std::string> args, std::optional<std::string> user = "tester",
                        std::optional<std::string> input = std::nullopt) const {
    tr_test::RunOptions o;
    o.env["TALLOWREACH_HOME"] = dir.path().string();
    o.env["HOME"] = (dir / "home").string();
    o.env["USER"] = user;
    for (const char* v : {"TR_MEMORY_HOME", "EG_MEMORY_HOME", "TR_MEMORY_ENV", "TR_TEAM_ID", "TR_USER_ID",
                          "TR_MEMORY_WORKER_URL", "TR_MEMORY_TOKEN", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL",
                          "GIT_CONFIG_NOSYSTEM", "LLM_PROVIDER", "LLM_MODEL", "LLM_API_KEY"})
      o.env[v] = std::nullopt;
    o.stdin_data = std::move(input);
    o.cwd = dir / "home";
    args.insert(args.begin(), "team");
    return tr_test::run_tr(args, o);
  }
  std::shared_ptr<tr_team::Teams> teams() const { return tr_cli::teams::open_teams(tr_core::Home::at(dir.path())); }
  tr_memory::ledger::Ledger ledger() const { return tr_memory::ledger::Ledger::open(dir / "memory" / "ledger.db"); }
  tr_test::TempDir dir;
};

// A connection between two stores of this process.
struct Pipe : tr_team::Channel {
  const tr_team::Teams& from;
  const tr_team::Teams& to;
  std::string last;
  Pipe(const tr_team::Teams& f, const tr_team::Teams& t) : from(f), to(t) {}
  std::string request(const std::string& json) override {
    last = json;
    return to.answer_json(from.id(), json);
  }
  void finish(const std::string& json) override { to.take_final(from.id(), last, json); }
  void abandon() override {}
};

void join(const TeamHome& joiner, const TeamHome& admin, const std::string& team, const std::string& name) {
  const auto a = admin.teams();
  const auto link = a->invite(team, tr_team::log::Role::member,
                              tr_net::EndpointAddr::parse_json(fmt::format(R"({{"id":"{}","addrs":[]}})", a->id())));
  const auto j = joiner.teams();
  Pipe p(*j, *a);
  j->join(link, name, a->id(), p);
  // The join's own sync is not what these tests look at.
  a->locked(team, [&](tr_team::TeamFile& f) { f.peers.erase(j->id()); });
}

std::string created_team(const TeamHome& h, const std::string& name, const std::string& as) {
  const auto r = h.tr({"create", name, "--as", as});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& v : h.teams()->list())
    if (v.name == name) return v.id;
  ADD_FAILURE() << "no team " << name;
  return {};
}

TEST(TeamCli, WithoutTeamsListSaysSoAndOtherActionsAskForOne) {
  TeamHome h;
  auto r = h.tr({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "You're not in a team. Create one with `tr team create <name>`, or join with a link.\n");
  r = h.tr({"rename", "X"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: you're not in a team. Create one with `tr team create <name>`, or join with a link.\n");
}

TEST(TeamCli, CreatePrintsTheTeamAndListShowsEachMembersState) {
  TeamHome a;
  TeamHome b;
  TeamHome c;
  auto r = a.tr({"create", "Web", "--as", "Ann"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string web = a.teams()->list().at(0).id;
  EXPECT_EQ(r.out, fmt::format("Created Web ({}). You are its admin.\nInvite teammates with `tr team invite`.\n", web));
  join(b, a, web, "Bob");
  join(c, a, web, "A name longer than twenty");
  // A recorded error wins over a recorded sync time; a sync time is printed as stored.
  a.teams()->locked(web, [&](tr_team::TeamFile& f) {
    f.peers[b.teams()->id()] = {"2026-01-02T03:04:05Z", "connection refused"};
    f.peers[c.teams()->id()] = {"2026-01-02T03:04:05Z", std::nullopt};
  });
  const std::string other = created_team(a, "Alone", "Ann");
  r = a.tr({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Alone (admin)  {}\n"
                               "  Ann                  admin   you\n"
                               "Web (admin)  {}\n"
                               "  Ann                  admin   you\n"
                               "  Bob                  member  last sync failed: connection refused\n"
                               "  A name longer than twenty member  synced 2026-01-02T03:04:05Z\n",
                               other, web));
  r = b.tr({"list"});
  EXPECT_EQ(r.out, fmt::format("Web (member)  {}\n"
                               "  Ann                  admin   never synced\n"
                               "  Bob                  member  you\n",
                               web));
}

TEST(TeamCli, TheMemberNameComesFromAsThenGitThenUser) {
  TeamHome h;
  auto r = h.tr({"create", "One", "--as", "  "}, std::nullopt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: say what your teammates should call you with --as <name>\n");
  r = h.tr({"create", "One", "--as", "  "}, "unix-login");
  EXPECT_EQ(r.status, 0) << r.err;
  tr_test::write_file(h.dir / "home" / ".gitconfig", "[user]\n\tname = Git Name \n");
  r = h.tr({"create", "Two"}, "unix-login");
  EXPECT_EQ(r.status, 0) << r.err;
  r = h.tr({"create", "Three", "--as", " Spaced "}, "unix-login");
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> names;
  for (const auto& v : h.teams()->list()) names[v.name] = v.members.at(0).name;
  EXPECT_EQ(names,
            (std::map<std::string, std::string>{{"One", "unix-login"}, {"Two", "Git Name"}, {"Three", "Spaced"}}));
}

TEST(TeamCli, MembersAreNamedByIdOrByNameInAnyCase) {
  TeamHome a;
  TeamHome b;
  TeamHome c;
  const std::string web = created_team(a, "Web", "Ann");
  join(b, a, web, "bo");
  join(c, a, web, "BO");
  const std::string b_id = b.teams()->id();
  const std::string c_id = c.teams()->id();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& k : {Case{{"remove", "Bo"}, "several members are called Bo; use their id (see `tr team list`)"},
                        Case{{"remove", "Zed"}, "no member called Zed in Web"},
                        Case{{"role", "zed", "admin"}, "no member called zed in Web"},
                        Case{{"role", c_id, "owner"}, "unknown role `owner` (use admin or member)"}}) {
    const auto r = a.tr(k.args);
    EXPECT_EQ(r.status, 1) << k.args[1];
    EXPECT_EQ(r.err, "Error: " + k.error + "\n");
  }
  auto r = a.tr({"role", c_id, "admin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Web (admin)  {}\n"
                               "  Ann                  admin   you\n"
                               "  bo                   member  never synced\n"
                               "  BO                   admin   never synced\n",
                               web));
  r = a.tr({"remove", b_id, "--team", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Web (admin)  {}\n"
                               "  Ann                  admin   you\n"
                               "  BO                   admin   never synced\n"
                               "Removed. Teammates stop syncing with them as they hear of it; they keep what they "
                               "already had.\n",
                               web));
  // Now one member is left with that name.
  r = a.tr({"role", "bo", "member"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  BO                   member  never synced\n"));
}

TEST(TeamCli, RenameAndLeave) {
  TeamHome a;
  TeamHome b;
  const std::string web = created_team(a, "Web", "Ann");
  join(b, a, web, "Bob");
  auto r = a.tr({"rename", "Site"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Site (admin)  {}\n"
                               "  Ann                  admin   you\n"
                               "  Bob                  member  never synced\n",
                               web));
  r = b.tr({"leave"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "You left Web. Teammates learn of it when they next sync.\n");
  r = b.tr({"list"});
  EXPECT_EQ(r.out,
            fmt::format("Web (you left or were removed)  {}\n  Ann                  admin   never synced\n", web));
  r = b.tr({"leave"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: you're not in a team."));
}

TEST(TeamCli, InviteAndJoinRefuseBadWordsBeforeGoingOnLine) {
  TeamHome a;
  created_team(a, "Web", "Ann");
  auto r = a.tr({"invite", "--role", "owner"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unknown role `owner` (use admin or member)\n");
  r = a.tr({"join", "https://example.com/team"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: not a Tallowreach team invite (it starts with tr://team/)\n");
  EXPECT_FALSE(fs::exists(a.dir / "sync" / "port"));
}

TEST(TeamCli, ShareListsWhatWouldGoAndSharesItWithYes) {
  TeamHome a;
  created_team(a, "Web", "Ann");
  auto r = a.tr({"share"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "    0 to share with Web: by themselves with the next sync while `auto_share` is on, or with --yes.\n");
  {
    auto ledger = a.ledger();
    using tr_memory::Episode;
    auto project = Episode::make("Ann", tr_memory::Space::private_, tr_memory::Kind::failed, "shop", "npm ci hangs");
    project = std::move(project).with_reason(tr_memory::Reason::make("no lockfile", "commit the lockfile"));
    ASSERT_TRUE(ledger.insert(project, false));
    ASSERT_TRUE(ledger.insert(
        Episode::make("Ann", tr_memory::Space::private_, tr_memory::Kind::note, std::nullopt, "my own errand"), false));
  }
  r = a.tr({"share"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string full = [&] {
    for (const auto& e : a.ledger().all(tr_memory::Space::private_))
      if (e.project) return e.full_text();
    return std::string();
  }();
  EXPECT_EQ(r.out, fmt::format("[failed] shop: {}\n"
                               "    1 stay private: from a personal task, not a project\n"
                               "    1 to share with Web: by themselves with the next sync while `auto_share` is "
                               "on, or with --yes.\n",
                               full));
  r = a.tr({"share", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "    1 stay private: from a personal task, not a project\n"
            "    1 shared with Web; they go out with the next sync.\n");
  ASSERT_EQ(a.ledger().all(tr_memory::Space::team).size(), 1U);
  EXPECT_EQ(a.ledger().all(tr_memory::Space::team)[0].team, a.teams()->list()[0].id);
  r = a.tr({"share"});
  EXPECT_THAT(r.out, HasSubstr("    0 to share with Web:"));
}

TEST(TeamCli, BackupsAndRestore) {
  TeamHome a;
  TeamHome fresh;
  const std::string web = created_team(a, "Web", "Ann");
  const fs::path folder = a.dir / "backups";
  auto r = a.tr({"backup", "now"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: backup is off for this team\n");
  r = a.tr({"backup", "on", folder.string(), "--team", "Web"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto files = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_EQ(files().size(), 1U);
  EXPECT_EQ(r.out, fmt::format("Backing up Web to {} (encrypted on this computer).\nFirst snapshot: {}\n"
                               "Keep the recovery key apart from the backup: `tr team backup key`.\n",
                               folder.string(), files()[0]));
  // Nothing changed, and still a new snapshot.
  r = a.tr({"backup", "--team", "Web", "now"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(files().size(), 2U);
  EXPECT_EQ(r.out, "Wrote " + files()[1] + "\n");
  r = a.tr({"backup", "key"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, a.teams()->recovery_key(web) + "\n");
  const std::string key = r.out.substr(0, r.out.size() - 1);
  r = a.tr({"backup", "off"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Backup is off for Web on this device; snapshots already written stay.\n");
  EXPECT_EQ(a.teams()->view(web).backup, std::nullopt);

  r = a.tr({"restore", folder.string(), "--key", key});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Restored 0 learnings into Web.\n");
  r = fresh.tr({"restore", folder.string(), "--key", key}, std::nullopt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: say what your teammates should call you with --as <name>\n");
  r = fresh.tr({"restore", "--key", key, folder.string(), "--as", "Ann again"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Restored 0 learnings into a new team Web with you as its admin. Invite your teammates again.\n");
  r = fresh.tr({"restore", folder.string(), "--key", "nokey"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: not a Tallowreach recovery key (it starts with trkey1.)\n");
}

TEST(TeamCli, BackupTextsNameTheFoldersOfThisComputer) {
  TeamHome a;
  created_team(a, "Web", "Ann");
  auto r = a.tr({"backup", "on", "relative/dir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: choose a full folder path, like ~/Nextcloud/Backups\n");
  for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"backup", "--help"}}) {
    r = a.tr(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("(say, one Nextcloud or Dropbox syncs)"));
    EXPECT_THAT(r.out, testing::Not(HasSubstr("iCloud")));
  }
}

TEST(TeamCli, BackupFilesAreNamedToTheMillisecondAndKeptNewestFirstBesideOlderNames) {
  TeamHome a;
  created_team(a, "Web", "Ann");
  const fs::path folder = a.dir / "backups";
  auto r = a.tr({"backup", "on", folder.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto names = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_EQ(names().size(), 1U);
  const fs::path first = names()[0];
  const std::string name = first.filename().string();
  EXPECT_THAT(name, testing::MatchesRegex("[0-9]{8}T[0-9]{6}\\.[0-9]{3}Z-[0-9a-z]{8}\\.trbackup")) << name;
  // A file named in the older form, without milliseconds, in the first snapshot's second: written before it.
  const fs::path older = first.parent_path() / (name.substr(0, 15) + "Z" + name.substr(20));
  fs::copy_file(first, older);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(a.tr({"backup", "now"}).status, 0);
  // Five are kept: the older name went, the first snapshot stayed.
  const auto kept = names();
  EXPECT_EQ(kept.size(), 5U);
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(first));
}

TEST(TeamCli, ApiPrintsTheTeamScreensAnswerAsOneLine) {
  TeamHome a;
  const std::string web = created_team(a, "Web", "Ann");
  auto r = a.tr({"api", "teams_list"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto listed = tr_core::json::parse(r.out);
  EXPECT_EQ(listed["id"], a.teams()->id());
  EXPECT_EQ(listed["teams"][0]["id"], web);
  EXPECT_EQ(r.out, tr_core::json::write(listed) + "\n");
  r = a.tr({"api", "teams_rename", fmt::format(R"({{"team":"{}","name":"Site"}})", web)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(a.teams()->view(web).name, "Site");
  r = a.tr({"api", "library_list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith(R"({"chunks":)"));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& k : {Case{{"api", "teams_list", "{"}, "args must be JSON"},
                        Case{{"api", "teams_Sync"}, R"(unknown command "teams_Sync")"},
                        Case{{"api", "teams_leave", "[]"}, R"(missing argument "team")"},
                        Case{{"api", "Teams_list"}, "unknown team command `Teams_list`"}}) {
    r = a.tr(k.args);
    EXPECT_EQ(r.status, 1) << k.args[1];
    EXPECT_THAT(r.err, StartsWith("Error: " + k.error + "\n")) << k.args[1];
  }
}

TEST(TeamCli, CloudShowsAndChangesTheTeamSettings) {
  TeamHome a;
  auto r = a.tr({"cloud", "show"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string env_file = (a.dir / "memory" / ".env").string();
  EXPECT_EQ(r.out, "Settings file: " + env_file +
                       "\nTeam:          -\nYou:           -\nWorker:        -\nMember token:  not set\n"
                       "LLM:           - / -  (key not set)\n");
  r = a.tr({"cloud", "set", "--team", "acme", "--user", "dana", "--worker", "https://w.example", "--llm-provider",
            "groq", "--llm-model", "m1", "--token-stdin", "--llm-key-stdin"},
           "tester", "  tok-123  \n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Settings file: " + env_file +
                       "\nTeam:          acme\nYou:           dana\nWorker:        https://w.example\n"
                       "Member token:  set\nLLM:           groq / m1  (key not set)\n");
  EXPECT_THAT(tr_test::read_file(env_file), HasSubstr("tok-123"));
  r = a.tr({"cloud", "set", "--worker", "http://w.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the Worker URL must use https\n");
  r = a.tr({"cloud", "api", "team_get"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tr_core::json::parse(r.out)["settings"]["TR_TEAM_ID"], "acme");
  r = a.tr({"cloud", "api", "team_get", "{"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: args must be JSON\n"));
}

TEST(TeamCli, CloudAsksTheTeamMemoryServiceWhoAndWhichMembers) {
  TeamHome a;
  tr_test::FakeTeamService service({{"tok-dana", {"blue", "dana"}}});
  auto r = a.tr({"cloud", "set", "--team", "blue", "--user", "dana", "--worker", service.url(), "--token-stdin"},
                "tester", "tok-dana");
  ASSERT_EQ(r.status, 0) << r.err;
  r = a.tr({"cloud", "whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dana in team blue (member)\n");
  // This service answers an added member without a token.
  r = a.tr({"cloud", "add-member", "--admin", "eve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no token in reply\n");
  EXPECT_THAT(service.received(), HasSubstr(R"({"role":"admin","user":"eve"})"));
  r = a.tr({"cloud", "remove-member", "eve"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed eve; their token no longer works.\n");
  // The token went to the service and nowhere in the output.
  EXPECT_THAT(r.out + r.err, testing::Not(HasSubstr("tok-dana")));
}

TEST(TeamCli, ListenSyncsNoMoreOftenThanEveryTenSeconds) {
  struct Case {
    std::int64_t every;
    std::chrono::seconds interval;
  };
  for (const Case& c :
       {Case{3, std::chrono::seconds(10)}, Case{0, std::chrono::seconds(10)}, Case{-5, std::chrono::seconds(10)},
        Case{10, std::chrono::seconds(10)}, Case{300, std::chrono::seconds(300)}})
    EXPECT_EQ(tr_cli::teams::listen_interval(c.every), c.interval) << c.every;
}

}  // namespace team_cli_test
}  // namespace
