// The team commands as the desktop page, phones and the command line call them.
#include "tr_team/api/handle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "tr_team/lib/link.hpp"
#include "tr_test.hpp"

namespace {

using namespace team_fixture;
using tr_core::json::Value;
using tr_team::Teams;
namespace json = tr_core::json;
namespace api = tr_team::api;

using ApiDevice = team_fixture::TeamsHome;
using ApiPipe = team_fixture::InProcessPipe;

// This device's endpoint in one process: teammates it knows are reachable, its relay never is.
struct ApiEndpoint : tr_team::Network, tr_team::Dialer {
  const ApiDevice& self;
  std::vector<const ApiDevice*> online;
  mutable int online_waits = 0;
  explicit ApiEndpoint(const ApiDevice& s) : self(s) {}
  tr_net::EndpointAddr address() const override {
    return tr_net::EndpointAddr::parse_json(
        fmt::format(R"({{"id":"{}","addrs":[{{"Ip":"127.0.0.1:4100"}}]}})", self.teams.id()));
  }
  bool wait_online(std::chrono::milliseconds) const override {
    ++online_waits;
    return false;
  }
  Dialer& dialer() override { return *this; }
  std::unique_ptr<tr_team::Channel> dial(const std::string&, const std::string& member) override {
    for (const ApiDevice* d : online)
      if (d->teams.id() == member) return std::make_unique<ApiPipe>(self, *d);
    throw tr_core::Error("the teammate could not be reached");
  }
  std::unique_ptr<tr_team::Channel> dial_address(const tr_net::EndpointAddr&) override {
    throw tr_core::Error("no address");
  }
};

Value api_call(const ApiDevice& d, tr_team::Network* endpoint, std::string_view name,
               const Value& args = Value::object()) {
  auto value = api::try_handle(&d.teams, endpoint, name, args);
  EXPECT_TRUE(value.has_value()) << name;
  return value.value_or(Value());
}

std::string api_error(const ApiDevice& d, tr_team::Network* endpoint, std::string_view name,
                      const Value& args = Value::object()) {
  return tr_test::message_of([&] { api::try_handle(&d.teams, endpoint, name, args); });
}

void join_through_invite(const ApiDevice& joiner, const ApiDevice& admin, const std::string& team) {
  ApiEndpoint admin_end(admin);
  const auto link =
      tr_team::Link::decode(api_call(admin, &admin_end, "teams_invite", {{"team", team}})["link"].get<std::string>());
  ApiPipe p(joiner, admin);
  joiner.teams.join(link, "B", admin.teams.id(), p);
}

TEST(TeamApi, OnlyLowerCaseTeamsNamesAreTeamActionsAndUnknownOnesAreNamed) {
  ApiDevice d;
  for (const char* name : {"Teams_list", "teams", "team", "", "library_list", "sync_now"})
    EXPECT_FALSE(api::try_handle(&d.teams, nullptr, name, Value::object()).has_value()) << name;
  EXPECT_FALSE(api::try_handle(nullptr, nullptr, "Teams_list", Value::object()).has_value());
  EXPECT_EQ(tr_test::message_of([] { api::try_handle(nullptr, nullptr, "teams_list", Value::object()); }),
            "teams are not available");
  EXPECT_EQ(api_error(d, nullptr, "teams_Sync"), R"(unknown command "teams_Sync")");
  EXPECT_EQ(api_error(d, nullptr, "teams_"), R"(unknown command "teams_")");
}

TEST(TeamApi, ArgumentsThatAreNotTextCountAsMissing) {
  ApiDevice d;
  for (const Value& args : {Value(), Value::array({"x"}), Value(3), Value{{"team", 42}}}) {
    EXPECT_EQ(api_error(d, nullptr, "teams_leave", args), R"(missing argument "team")") << json::write(args);
    EXPECT_EQ(api_call(d, nullptr, "teams_list", args)["teams"], Value::array());
  }
  EXPECT_EQ(api_error(d, nullptr, "teams_create", {{"name", "Web"}}), R"(missing argument "member_name")");
  EXPECT_EQ(api_error(d, nullptr, "teams_role", {{"team", "t"}, {"member", "m"}}), R"(missing argument "role")");
  EXPECT_EQ(api_error(d, nullptr, "teams_restore", {{"path", "/x"}}), R"(missing argument "key")");
}

TEST(TeamApi, ListAndCreateAnswerWithViewsInKeyOrder) {
  ApiDevice d;
  const Value created = api_call(d, nullptr, "teams_create", {{"name", "Web"}, {"member_name", "Ann"}});
  const Value& team = created["team"];
  const std::string text = json::write(created);
  EXPECT_THAT(text, ::testing::StartsWith(R"({"team":{"backup":null,"id":")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("members":[{"id":")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("last_error":null,"last_sync_at":null,"name":"Ann","role":"admin",)"
                                         R"("this_device":true}],"name":"Web","role":"admin"}})"));
  const Value listed = api_call(d, nullptr, "teams_list", Value());
  EXPECT_EQ(listed, (Value{{"id", d.teams.id()}, {"teams", Value::array({team})}}));
  EXPECT_EQ(api_error(d, nullptr, "teams_create", {{"name", " "}, {"member_name", "Ann"}}), "a team needs a name");
}

TEST(TeamApi, NetworkActionsWithoutTheEndpointSayItIsStillConnecting) {
  ApiDevice d;
  const std::string web = d.teams.create("Web", "Ann").id;
  for (const Value& args : {Value(), Value{{"team", web}}})
    EXPECT_EQ(api_error(d, nullptr, "teams_sync", args), "still connecting; try again in a moment");
  EXPECT_EQ(api_error(d, nullptr, "teams_invite", {{"team", web}}), "still connecting; try again in a moment");
  // The link and the role are read before the network is needed.
  EXPECT_EQ(api_error(d, nullptr, "teams_join", {{"link", "tr://team/@@@"}}), "the invite link is damaged");
  EXPECT_EQ(api_error(d, nullptr, "teams_invite", {{"team", web}, {"role", "owner"}}),
            "unknown role `owner` (use admin or member)");
  ApiEndpoint end(d);
  const std::string link = api_call(d, &end, "teams_invite", {{"team", web}})["link"];
  EXPECT_EQ(api_error(d, nullptr, "teams_join", {{"link", link}, {"member_name", "B"}}),
            "still connecting; try again in a moment");
  EXPECT_EQ(api_error(d, &end, "teams_join", {{"link", link}}), R"(missing argument "member_name")");
  EXPECT_EQ(api_error(d, &end, "teams_join", Value::object()), R"(missing argument "link")");
}

TEST(TeamApi, AnInviteWaitsForTheRelayThenCarriesTheAddressAndTheParsedRole) {
  ApiDevice d;
  const std::string web = d.teams.create("Web", "Ann").id;
  ApiEndpoint end(d);
  struct Case {
    const char* role;
    const char* answered;
  };
  for (const Case& c : {Case{nullptr, "member"}, Case{"user", "member"}, Case{" admin ", "admin"}}) {
    Value args{{"team", web}};
    if (c.role) args["role"] = c.role;
    const Value invite = api_call(d, &end, "teams_invite", args);
    EXPECT_EQ(invite["role"], c.answered);
    const auto link = tr_team::Link::decode(invite["link"].get<std::string>());
    EXPECT_EQ(tr_team::log::role_name(link.grant.role), c.answered);
    EXPECT_EQ(link.team, web);
    ASSERT_EQ(link.addrs.size(), 1U);
    EXPECT_EQ(link.addrs[0], end.address());
    EXPECT_EQ(invite["expires_at"], link.grant.expires_at);
    EXPECT_EQ(invite["svg"], link.qr_svg());
    EXPECT_THAT(json::write(invite), ::testing::StartsWith(R"({"expires_at":)"));
  }
  // The team is read only after the wait.
  const int waits = end.online_waits;
  EXPECT_EQ(api_error(d, &end, "teams_invite", Value::object()), R"(missing argument "team")");
  EXPECT_EQ(end.online_waits, waits + 1);
}

TEST(TeamApi, SyncAnswersOneEntryPerTeammateAndATeamThatIsNoTextSyncsAll) {
  ApiDevice a;
  ApiDevice b;
  ApiDevice c;
  const std::string web = a.teams.create("Web", "Ann").id;
  ApiEndpoint end(a);
  EXPECT_EQ(api_call(a, &end, "teams_sync"), (Value{{"results", Value::array()}}));
  join_through_invite(b, a, web);
  join_through_invite(c, a, web);
  end.online = {&b};
  for (const Value& args : {Value{{"team", web}}, Value{{"team", 42}}, Value()}) {
    const Value results = api_call(a, &end, "teams_sync", args)["results"];
    ASSERT_EQ(results.size(), 2U) << json::write(args);
    EXPECT_EQ(results[0]["team"], web);
    EXPECT_EQ(results[0]["peer"], b.teams.id());
    EXPECT_EQ(results[0]["ok"], true);
    // Both joins went through A, so B has no entry that is new to A.
    EXPECT_EQ(results[0]["report"]["entries"], 0);
    EXPECT_EQ(
        results[1],
        (Value{{"team", web}, {"peer", c.teams.id()}, {"ok", false}, {"error", "the teammate could not be reached"}}));
  }
}

TEST(TeamApi, BackupsAreSetWrittenAndTheirKeyShown) {
  ApiDevice d;
  tr_test::TempDir folder;
  const std::string web = d.teams.create("Web", "Ann").id;
  EXPECT_EQ(api_error(d, nullptr, "teams_backup_now", {{"team", web}}), "backup is off for this team");
  const Value off = api_call(d, nullptr, "teams_backup_set", {{"team", web}, {"dir", "  "}});
  EXPECT_EQ(off["team"]["backup"], Value());
  const Value on = api_call(d, nullptr, "teams_backup_set", {{"team", web}, {"dir", folder.path().string()}});
  EXPECT_EQ(on["team"]["backup"]["dir"], folder.path().string());
  // Forced: a file each time, also with nothing changed.
  const Value first = api_call(d, nullptr, "teams_backup_now", {{"team", web}});
  const Value second = api_call(d, nullptr, "teams_backup_now", {{"team", web}});
  ASSERT_TRUE(first["file"].is_string());
  ASSERT_TRUE(second["file"].is_string());
  EXPECT_NE(first["file"], second["file"]);
  EXPECT_TRUE(std::filesystem::exists(second["file"].get<std::string>()));
  const std::string key = api_call(d, nullptr, "teams_recovery_key", {{"team", web}})["key"];
  EXPECT_THAT(key, ::testing::StartsWith("trkey1." + web + "."));

  // Restored into the team this device is still in.
  const Value restored = api_call(d, nullptr, "teams_restore", {{"path", folder.path().string()}, {"key", key}});
  EXPECT_EQ(restored["report"]["team"], web);
  EXPECT_EQ(restored["report"]["new_team"], false);
  EXPECT_EQ(restored["team"]["id"], web);
}

TEST(TeamApi, MembershipActionsAnswerWithTheTeamAndForgetNeedsLeavingFirst) {
  ApiDevice a;
  ApiDevice b;
  const std::string web = a.teams.create("Web", "Ann").id;
  join_through_invite(b, a, web);
  EXPECT_EQ(api_call(a, nullptr, "teams_rename", {{"team", web}, {"name", "Site"}})["team"]["name"], "Site");
  const Value role = api_call(a, nullptr, "teams_role", {{"team", web}, {"member", b.teams.id()}, {"role", "admin"}});
  EXPECT_EQ(role["team"]["members"][1]["role"], "admin");
  EXPECT_EQ(api_call(a, nullptr, "teams_remove", {{"team", web}, {"member", b.teams.id()}})["team"]["members"].size(),
            1U);
  EXPECT_EQ(api_error(b, nullptr, "teams_forget", {{"team", web}}),
            "leave the team before removing it from this device");
  EXPECT_TRUE(std::filesystem::exists(b.teams.path(web)));
  EXPECT_EQ(api_call(b, nullptr, "teams_leave", {{"team", web}})["team"]["role"], Value());
  EXPECT_EQ(api_call(b, nullptr, "teams_forget", {{"team", web}}), (Value{{"forgot", web}}));
  EXPECT_FALSE(std::filesystem::exists(b.teams.path(web)));
}

}  // namespace
