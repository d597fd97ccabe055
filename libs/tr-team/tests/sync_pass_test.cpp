// The sync pass over every team and teammate, its recorded statuses and its JSON answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_team/api/results.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

namespace {

using namespace team_fixture;
using tr_team::Teams;

using TeamDevice = team_fixture::TeamsHome;
using Pipe = team_fixture::InProcessPipe;

// Dials the devices it knows; the others cannot be reached.
struct Network : tr_team::Dialer {
  const TeamDevice& self;
  std::vector<const TeamDevice*> online;
  explicit Network(const TeamDevice& s) : self(s) {}
  std::unique_ptr<tr_team::Channel> dial(const std::string&, const std::string& member) override {
    for (const TeamDevice* d : online)
      if (d->teams.id() == member) return std::make_unique<Pipe>(self, *d);
    throw tr_core::Error("the teammate could not be reached", {"connection refused"});
  }
};

void join_via(const TeamDevice& joiner, const TeamDevice& admin, const std::string& team) {
  const auto link = admin.teams.invite(
      team, Role::member,
      tr_net::EndpointAddr::parse_json(fmt::format(R"({{"id":"{}","addrs":[]}})", admin.teams.id())));
  Pipe p(joiner, admin);
  joiner.teams.join(link, "M", admin.teams.id(), p);
}

TEST(TeamSyncPass, EachTeammateIsTriedAndItsOutcomeRecorded) {
  TeamDevice a;
  TeamDevice b;
  TeamDevice c;
  const auto web = a.teams.create("Web", "A").id;
  a.teams.create("Alone", "A");
  join_via(b, a, web);
  join_via(c, a, web);
  // The joins were answered by A, which noted when each joiner synced.
  const auto c_synced = a.teams.load(web).peers.at(c.teams.id()).last_sync_at;
  ASSERT_TRUE(c_synced.has_value());
  Network net(a);
  net.online = {&b};
  const auto results = a.teams.sync_all(net);
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(std::get<1>(results[0]), b.teams.id());
  ASSERT_TRUE(std::get<2>(results[0]).report);
  EXPECT_EQ(std::get<2>(results[0]).report->entries, 0U);  // B held every entry A holds
  EXPECT_EQ(std::get<2>(results[1]).error, "the teammate could not be reached: connection refused");
  auto peers = a.teams.load(web).peers;
  EXPECT_TRUE(peers.at(b.teams.id()).last_sync_at.has_value());
  EXPECT_EQ(peers.at(b.teams.id()).last_error, std::nullopt);
  EXPECT_EQ(peers.at(c.teams.id()).last_error, "the teammate could not be reached: connection refused");
  EXPECT_EQ(peers.at(c.teams.id()).last_sync_at, c_synced);

  // A failure keeps the last success; the next success clears the error.
  net.online = {&c};
  a.teams.sync_team(net, web);
  peers = a.teams.load(web).peers;
  EXPECT_EQ(peers.at(b.teams.id()).last_error, "the teammate could not be reached: connection refused");
  EXPECT_TRUE(peers.at(b.teams.id()).last_sync_at.has_value());
  EXPECT_EQ(peers.at(c.teams.id()).last_error, std::nullopt);

  const auto json = tr_team::api::results_json(results);
  EXPECT_EQ(tr_core::json::write(json),
            fmt::format(
                R"({{"results":[{{"ok":true,"peer":"{0}","report":{{"collections":0,"collections_sent":0,"entries":0,)"
                R"("peer":"{0}",)"
                R"("received":0,"sent":0}},"team":"{2}"}},{{"error":"the teammate could not be reached: )"
                R"(connection refused","ok":false,"peer":"{1}","team":"{2}"}}]}})",
                b.teams.id(), c.teams.id(), web));
  EXPECT_EQ(tr_core::json::write(tr_team::api::results_json({})), R"({"results":[]})");
}

TEST(TeamSyncPass, TeamsThisDeviceLeftAreSkippedAndALeftTeamEndsATeamSync) {
  TeamDevice a;
  TeamDevice b;
  const auto web = a.teams.create("Web", "A").id;
  join_via(b, a, web);
  b.teams.leave(web);
  Network net(b);
  net.online = {&a};
  EXPECT_TRUE(b.teams.sync_all(net).empty());
  EXPECT_EQ(tr_test::message_of([&] { b.teams.sync_team(net, web); }), "this device is no longer in Web");
  EXPECT_FALSE(b.teams.load(web).peers.contains(a.teams.id()));
}

TEST(TeamSyncPass, ABusyTeamFileIsTheOutcomeAndLeavesTheStatus) {
  TeamDevice a;
  TeamDevice b;
  const auto web = a.teams.create("Web", "A").id;
  join_via(b, a, web);
  const auto before = a.teams.load(web).peers;
  Network net(a);
  net.online = {&b};
  const auto held = tr_core::platform::lock_file(a.teams.dir() / (web + ".lock"));
  const auto outcome = a.teams.sync_peer(net, web, b.teams.id());
  EXPECT_FALSE(outcome.report);
  EXPECT_EQ(outcome.error, "the team is busy; try again");
  EXPECT_EQ(a.teams.load(web).peers, before);
}

}  // namespace
