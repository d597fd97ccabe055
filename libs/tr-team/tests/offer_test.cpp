// The learnings and projects a device offers to its teams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tr_memory/common/credentials.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/projects.hpp"
#include "tr_memory/sync/share.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

namespace {

using tr_memory::Episode;
using tr_team::Teams;
namespace fs = std::filesystem;

struct OfferDevice {
  tr_test::TempDir dir;
  Teams teams = Teams::open(tr_core::Home::at(dir.path()), dir / "ledger.db");

  tr_memory::ledger::Ledger ledger() const { return tr_memory::ledger::Ledger::open(teams.ledger()); }
  std::string record(const std::string& text, std::optional<std::string> team = std::nullopt,
                     tr_memory::Space space = tr_memory::Space::team, std::optional<std::string> project = {}) const {
    Episode e = Episode::make("me", space, tr_memory::Kind::note, std::move(project), text);
    e.team = std::move(team);
    EXPECT_TRUE(ledger().insert(e, false));
    return e.uuid;
  }
  Episode get(const std::string& uuid) const { return ledger().get(uuid).value(); }
  std::vector<std::string> offered(const std::string& team) const {
    std::vector<std::string> uuids;
    for (const auto& e : teams.prepare(team, teams.load(team).log.state())) uuids.push_back(e.uuid);
    return uuids;
  }
  void auto_share(bool on) const {
    tr_test::write_file(tr_core::Home::at(dir.path()).memory_env,
                        on ? "TR_AGENT_AUTO_SHARE=on\n" : "TR_AGENT_AUTO_SHARE=off\n");
  }
  // A clone of the repository in a folder of that name, seen by the ledger.
  void works_in(const std::string& folder, const std::string& url) const {
    const fs::path at = dir / "src" / folder;
    fs::create_directories(at);
    ASSERT_EQ(tr_test::run({"/usr/bin/git", "init", "-q", at.string()}).status, 0);
    ASSERT_EQ(tr_test::run({"/usr/bin/git", "-C", at.string(), "remote", "add", "origin", url}).status, 0);
    auto l = ledger();
    tr_memory::projects::saw(l, at);
  }
};

const std::string kToken = "ghp_" + std::string(36, 'a');

TEST(TeamOffer, OwnLearningsAreSignedForTheirTeamOrTheOnlyTeamAndNeverWithASecret) {
  ASSERT_TRUE(tr_memory::credentials::find(kToken));
  OfferDevice d;
  const auto web = d.teams.create("Web", "Alice").id;
  const std::string elsewhere = "3f2a9c10-aaaa-4bbb-8ccc-0123456789ab";
  const auto no_team = d.record("Use pnpm, not npm");
  const auto for_web = d.record("The staging URL is in the wiki", web);
  const auto with_secret = d.record("The token is " + kToken);
  const auto secret_for_web = d.record("Deploy with " + kToken, web);
  const auto for_other = d.record("Another team's learning", elsewhere);
  const auto kept_private = d.record("Mine alone", std::nullopt, tr_memory::Space::private_);

  EXPECT_EQ(d.offered(web), (std::vector<std::string>{no_team, for_web}));
  for (const auto& uuid : {no_team, for_web}) {
    const Episode e = d.get(uuid);
    EXPECT_EQ(e.team, web);
    EXPECT_EQ(e.by, d.teams.id());
    EXPECT_EQ(e.author, "Alice");
    ASSERT_TRUE(e.sig);
    const auto [former, current] = e.accepted_bytes();
    EXPECT_TRUE(tr_team::log::verify_sig(d.teams.id(), std::array<std::string, 2>{former, current}, *e.sig));
  }
  for (const auto& uuid : {with_secret, secret_for_web, for_other, kept_private})
    EXPECT_FALSE(d.get(uuid).sig) << d.get(uuid).text;
  EXPECT_FALSE(d.get(with_secret).team);

  // Once signed, a learning keeps its signature.
  const auto sig = d.get(for_web).sig;
  EXPECT_EQ(d.offered(web), (std::vector<std::string>{no_team, for_web}));
  EXPECT_EQ(d.get(for_web).sig, sig);
}

TEST(TeamOffer, InSeveralTeamsALearningWithoutATeamStaysUnsigned) {
  OfferDevice d;
  const auto web = d.teams.create("Web", "Alice").id;
  const auto ops = d.teams.create("Ops", "Alice").id;
  const auto no_team = d.record("Ask before force-pushing");
  const auto for_ops = d.record("Pager rota lives in the ops repo", ops);
  EXPECT_TRUE(d.offered(web).empty());
  EXPECT_EQ(d.offered(ops), std::vector<std::string>{for_ops});
  EXPECT_FALSE(d.get(no_team).sig);
  EXPECT_FALSE(d.get(no_team).team);
}

TEST(TeamOffer, ADeviceOutOfTheTeamSignsNothingButStillOffersWhatItHolds) {
  OfferDevice d;
  const auto web = d.teams.create("Web", "Alice").id;
  const auto before = d.record("Cache keys include the locale");
  EXPECT_EQ(d.offered(web), std::vector<std::string>{before});
  d.teams.leave(web);
  const auto after = d.record("Written after leaving", web);
  EXPECT_EQ(d.offered(web), std::vector<std::string>{before});
  EXPECT_FALSE(d.get(after).sig);
}

TEST(TeamOffer, AutomaticSharingMakesProjectLearningsTeamLearningsUnlessOff) {
  OfferDevice d;
  d.works_in("web", "https://github.com/acme/web.git");
  const auto web = d.teams.create("Web", "Alice").id;
  d.auto_share(false);
  const auto own = d.record("Signed even with sharing off", web);
  const auto project_one = d.record("The web build needs node 22", std::nullopt, tr_memory::Space::private_, "web");
  EXPECT_EQ(d.offered(web), std::vector<std::string>{own});
  EXPECT_TRUE(d.teams.my_projects(web).empty());

  d.auto_share(true);
  const auto offered = d.offered(web);
  EXPECT_THAT(offered, testing::UnorderedElementsAre(own, tr_memory::share::shared_uuid(project_one)));
  const Episode shared = d.get(tr_memory::share::shared_uuid(project_one));
  EXPECT_EQ(shared.space, tr_memory::Space::team);
  EXPECT_EQ(shared.by, d.teams.id());
  EXPECT_EQ(d.teams.my_projects(web), std::set<std::string>{tr_team::project_hash(web, "github.com/acme/web")});
}

TEST(TeamOffer, ProjectNamedLikeTheUsersHomeFolderIsNotSharedWhateverHomeSays) {
  OfferDevice d;
  d.works_in("alice", "https://github.com/acme/alice.git");
  tr_core::UserFolders user;
  user.home = d.dir / "home" / "alice";
  tr_test::EnvGuard home("HOME", (d.dir / "home" / "bob").string());
  const Teams teams = Teams::open(tr_core::Home::at(d.dir.path(), user), d.dir / "ledger.db");
  const auto web = teams.create("Web", "Alice").id;
  d.auto_share(true);
  const auto personal = d.record("My dotfiles live in ~/src", std::nullopt, tr_memory::Space::private_, "alice");
  std::vector<std::string> offered;
  for (const auto& e : teams.prepare(web, teams.load(web).log.state())) offered.push_back(e.uuid);
  EXPECT_THAT(offered, testing::Not(testing::Contains(tr_memory::share::shared_uuid(personal))));
  EXPECT_FALSE(d.ledger().get(tr_memory::share::shared_uuid(personal)));
}

TEST(TeamProjects, AProjectHashHidesTheRepositoryAndDiffersPerTeam) {
  EXPECT_EQ(tr_team::project_hash("3f2a9c10-aaaa-4bbb-8ccc-0123456789ab", "github.com/acme/web"),
            "6068b7460dad23aea2d62d0dc43aa4ee1dc96f13d37899b4a56face39168ce5c");
  EXPECT_NE(tr_team::project_hash("3f2a9c10-aaaa-4bbb-8ccc-0123456789ab", "github.com/acme/web"),
            tr_team::project_hash("3f2a9c10-aaaa-4bbb-8ccc-0123456789ac", "github.com/acme/web"));
}

TEST(TeamProjects, ARepositoryWithTwoFoldersGivesOneHash) {
  OfferDevice d;
  d.works_in("web", "https://github.com/acme/web.git");
  d.works_in("web-copy", "git@github.com:acme/web.git");
  const auto web = d.teams.create("Web", "Alice").id;
  EXPECT_EQ(d.teams.my_projects(web), std::set<std::string>{tr_team::project_hash(web, "github.com/acme/web")});
  auto ledger = d.ledger();
  const auto [projects, several] = d.teams.projects_for(web, d.teams.load(web).log.state(), ledger);
  EXPECT_EQ(projects, (std::map<std::string, std::string>{{"web", "web"}, {"web-copy", "web"}}));
  EXPECT_FALSE(several);
}

}  // namespace
