// Teammates' signed learnings taken into the ledger.
#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "tr_core/base/time.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_sync/device_key.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

namespace {

using namespace team_fixture;
using tr_memory::Episode;
using tr_team::TeamFile;
using tr_team::Teams;
namespace op = tr_team::log::op;

// Made before the tests run: earlier than any removal a test makes.
constexpr const char* kEarlier = "2026-01-05T09:00:00Z";

Episode signed_learning(const tr_net::SecretKey& key, const std::string& team, const std::string& text,
                        tr_memory::Space space = tr_memory::Space::team, const std::string& at = kEarlier) {
  Episode e = Episode::make("whoever", space, tr_memory::Kind::note, std::nullopt, text);
  e.created_at = at;
  e.team = team;
  e.by = id_of(key);
  e.sig = tr_team::log::sign_text(key, e.signed_bytes());
  return e;
}

TEST(TeamImport, OnlyLearningsOfTheTeamSignedBySomeoneWhoWasInItAreStored) {
  tr_test::TempDir home;
  const Teams teams = Teams::open(tr_core::Home::at(home.path()), home / "ledger.db");
  const auto own = tr_sync::device_key(home.path());
  const auto team = teams.create("Web", "Alice").id;
  const auto bob = key_of(2);
  const auto stranger = key_of(3);
  teams.locked(team, [&](TeamFile& f) {
    const auto g = tr_team::log::Grant::make(own, team, Role::member, "2999-01-01T00:00:00Z");
    f.log.entries.push_back(
        signed_entry(bob, team, tr_team::log::new_uuid(), tr_team::log::now(), f.log.heads(), op::Join{g, "Bob"}));
  });
  teams.remove(team, id_of(bob));  // a former member's learnings still count
  const auto state = teams.load(team).log.state();

  const Episode from_bob = signed_learning(bob, team, "Bob's learning");
  Episode tampered = signed_learning(bob, team, "Signed text");
  tampered.text = "Changed text";
  Episode unsigned_one = signed_learning(bob, team, "No signature");
  unsigned_one.sig.reset();
  Episode no_team = signed_learning(bob, team, "No team");
  no_team.team.reset();
  no_team.sig = tr_team::log::sign_text(bob, no_team.signed_bytes());
  const std::vector<Episode> received = {
      from_bob,
      tampered,
      unsigned_one,
      no_team,
      signed_learning(bob, "3f2a9c10-aaaa-4bbb-8ccc-0123456789ab", "Other team"),
      signed_learning(bob, team, "Private", tr_memory::Space::private_),
      signed_learning(stranger, team, "From a stranger"),
  };
  EXPECT_EQ(teams.import(team, state, received), 1U);
  EXPECT_EQ(teams.import(team, state, received), 0U);  // already stored
  const auto ledger = tr_memory::ledger::Ledger::open(teams.ledger());
  const auto stored = ledger.get(from_bob.uuid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->author, "Bob");
  EXPECT_EQ(stored->text, "Bob's learning");
  for (std::size_t i = 1; i < received.size(); ++i) EXPECT_FALSE(ledger.get(received[i].uuid)) << received[i].text;
}

std::string shifted(const std::string& at, std::chrono::seconds by) {
  return tr_core::time::format_whole_seconds(*tr_core::time::parse_memory(at) + by);
}

TEST(TeamImport, AFormerMembersLearningsAfterItsLastMembershipEndedAreNotStored) {
  tr_test::TempDir home;
  const Teams teams = Teams::open(tr_core::Home::at(home.path()), home / "ledger.db");
  const auto own = tr_sync::device_key(home.path());
  const auto team = teams.create("Web", "Alice").id;
  const auto bob = key_of(2);
  const auto carol = key_of(4);
  const auto join_of = [&](const tr_net::SecretKey& who, const std::string& name) {
    teams.locked(team, [&](TeamFile& f) {
      const auto g = tr_team::log::Grant::make(own, team, Role::member, "2999-01-01T00:00:00Z");
      f.log.entries.push_back(
          signed_entry(who, team, tr_team::log::new_uuid(), "2026-01-01T00:00:00Z", f.log.heads(), op::Join{g, name}));
    });
  };
  join_of(bob, "Bob");
  join_of(carol, "Carol");
  teams.remove(team, id_of(bob));
  const auto state = teams.load(team).log.state();
  const std::string left = *state.ever(id_of(bob))->left_at;

  struct LeftCase {
    const char* what;
    const tr_net::SecretKey& key;
    std::string at;
    bool stored;
  };
  const std::vector<LeftCase> cases = {
      {"Bob while in the team", bob, kEarlier, true},
      {"Bob the second his membership ended", bob, left, true},
      {"Bob a second later", bob, shifted(left, std::chrono::seconds(1)), false},
      {"Bob a day later", bob, shifted(left, std::chrono::hours(24)), false},
      {"Carol, still a member, later", carol, shifted(left, std::chrono::hours(24)), true},
  };
  std::vector<Episode> received;
  for (const auto& c : cases) received.push_back(signed_learning(c.key, team, c.what, tr_memory::Space::team, c.at));
  EXPECT_EQ(teams.import(team, state, received), 3U);
  const auto ledger = tr_memory::ledger::Ledger::open(teams.ledger());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(ledger.get(received[i].uuid).has_value(), cases[i].stored) << cases[i].what;
}

}  // namespace
