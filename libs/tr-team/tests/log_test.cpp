// Membership log records, their signatures and the replay of a log into the team.
#include "tr_team/lib/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "tr_team/lib/forms.hpp"
#include "tr_test.hpp"

namespace {

using namespace team_fixture;
using tr_team::log::Log;
using tr_team::log::State;
namespace op = tr_team::log::op;

constexpr const char* kTeam = "1b4e28ba-2fa1-4d2e-883f-0016d3cca427";

tr_net::SecretKey vector_key_a() { return key_of(0x00); }
tr_net::SecretKey vector_key_b() { return key_of(0x20); }

Entry vector_create() {
  return signed_entry(vector_key_a(), kTeam, kTeam, "2025-03-01T10:00:00Z", {}, op::Create{"Web Team", "Alice"});
}

Grant vector_grant() {
  return signed_grant(vector_key_a(), kTeam, "9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f", Role::member,
                      "2025-03-08T10:00:00Z");
}

TEST(TeamLogVectors, CreateGrantAndJoinSignLikeTheIndependentSigner) {
  EXPECT_EQ(id_of(vector_key_a()), "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  EXPECT_EQ(id_of(vector_key_b()), "29acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd7");

  const Entry create = vector_create();
  EXPECT_EQ(
      create.signed_bytes(tr_team::log::kEntryDomain),
      R"(["emberglade-team-entry-v1","1b4e28ba-2fa1-4d2e-883f-0016d3cca427","1b4e28ba-2fa1-4d2e-883f-0016d3cca427","2025-03-01T10:00:00Z","03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8",[],{"op":"create","name":"Web Team","member_name":"Alice"}])");
  EXPECT_EQ(
      tr_team::forms::entry_json(create),
      R"({"team":"1b4e28ba-2fa1-4d2e-883f-0016d3cca427","id":"1b4e28ba-2fa1-4d2e-883f-0016d3cca427","at":"2025-03-01T10:00:00Z","by":"03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8","after":[],"op":"create","name":"Web Team","member_name":"Alice","sig":"wA8T5ZvsEXbzNRvOwsdEhqRUaX1paNoeuC3-OwtxbOnCK9RxiAv0xU4vh1G97IOfMp9ZlTNVyXKlp7h8VFtNCw"})");

  const Grant grant = vector_grant();
  EXPECT_EQ(
      grant.signed_bytes(tr_team::log::kGrantDomain),
      R"(["emberglade-team-grant-v1","1b4e28ba-2fa1-4d2e-883f-0016d3cca427","9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f","member","2025-03-08T10:00:00Z","03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8"])");
  EXPECT_EQ(
      tr_team::forms::grant_json(grant),
      R"({"team":"1b4e28ba-2fa1-4d2e-883f-0016d3cca427","invite":"9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f","role":"member","expires_at":"2025-03-08T10:00:00Z","by":"03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8","sig":"t_M89qJU57h3oaObdLC6J32XvYNh4mD2_i6IfX09YWjr7DV-VBSvn_YA1yOqlEjmSuabSXip3jpsb8IfKxI7Aw"})");

  const Entry join = signed_entry(vector_key_b(), kTeam, "0c8d7b6a-5f4e-4d3c-9b2a-190817161514", "2025-03-01T10:05:00Z",
                                  {kTeam}, op::Join{grant, "Bob \"B\"\t\xC3\x9C"});
  EXPECT_EQ(
      join.signed_bytes(tr_team::log::kEntryDomain),
      "[\"emberglade-team-entry-v1\",\"1b4e28ba-2fa1-4d2e-883f-0016d3cca427\",\"0c8d7b6a-5f4e-4d3c-9b2a-190817161514\","
      "\"2025-03-01T10:05:00Z\",\"29acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd7\",[\"1b4e28ba-2fa1-"
      "4d2e-883f-0016d3cca427\"],{\"op\":\"join\",\"grant\":{\"team\":\"1b4e28ba-2fa1-4d2e-883f-0016d3cca427\","
      "\"invite\":\"9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f\",\"role\":\"member\",\"expires_at\":\"2025-03-08T10:00:00Z\","
      "\"by\":\"03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8\",\"sig\":\"t_"
      "M89qJU57h3oaObdLC6J32XvYNh4mD2_i6IfX09YWjr7DV-VBSvn_YA1yOqlEjmSuabSXip3jpsb8IfKxI7Aw\"},\"member_name\":\"Bob "
      "\\\"B\\\"\\t\xC3\x9C\"}]");
  EXPECT_EQ(join.sig, "Vg00R05OxWQHHxUIzaAdbZ1RySWUofNwccH-sUNvH7lZ6WgN9hTNHWe3E-m77TAL1QYiJLXcmEmekLB54vmdDg");
  EXPECT_TRUE(create.verify());
  EXPECT_TRUE(grant.verify());
  EXPECT_TRUE(join.verify());
  // The vector's JSON reads back into the same entry.
  EXPECT_EQ(tr_team::forms::read_entry(tr_team::forms::entry_json(join)), join);
}

TEST(TeamLog, CreateStartsALogWhoseOnlyEntryIsTheTeamWithTrimmedNames) {
  const auto key = key_of(7);
  const Log log = Log::create(key, "  Web Team \t", "\n Alice  ");
  ASSERT_EQ(log.entries.size(), 1U);
  const Entry& e = log.entries[0];
  EXPECT_EQ(e.id, log.team);
  EXPECT_EQ(e.team, log.team);
  EXPECT_TRUE(e.after.empty());
  EXPECT_EQ(e.by, id_of(key));
  EXPECT_EQ(std::get<op::Create>(e.op), (op::Create{"Web Team", "Alice"}));
  EXPECT_TRUE(e.verify());
  EXPECT_EQ(e.at.size(), 20U);
  EXPECT_EQ(e.at.back(), 'Z');
  EXPECT_EQ(log.heads(), std::vector<std::string>{log.team});
}

TEST(TeamLog, RolesReadOnlyTheirOwnWords) {
  struct Case {
    const char* text;
    const char* result;
  };
  const Case cases[] = {
      {"admin", "admin"},
      {"  user \n", "member"},
      {"member", "member"},
      {"Admin", "unknown role `Admin` (use admin or member)"},
      {" members ", "unknown role `members` (use admin or member)"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = std::string(tr_team::log::role_name(tr_team::log::parse_role(c.text)));
    } catch (const tr_core::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(TeamLog, EitherAcceptedDomainTextVerifiesAndNoOther) {
  const auto key = key_of(1);
  const auto make = [&](std::string_view domain) {
    return signed_entry(key, kTeam, kTeam, "2025-03-01T10:00:00Z", {}, op::Create{"T", "A"}, domain);
  };
  EXPECT_TRUE(make("emberglade-team-entry-v1").verify());
  EXPECT_TRUE(make("tallowreach-team-entry-v1").verify());
  EXPECT_FALSE(make("emberglade-team-entry-v2").verify());
  EXPECT_FALSE(make("emberglade-team-grant-v1").verify());

  Grant g = vector_grant();
  g.sig = tr_team::log::sign_text(vector_key_a(), g.signed_bytes("tallowreach-team-grant-v1"));
  EXPECT_TRUE(g.verify());
  g.sig = tr_team::log::sign_text(vector_key_a(), g.signed_bytes("tallowreach-team-entry-v1"));
  EXPECT_FALSE(g.verify());
}

TEST(TeamLog, ChangingAnySignedFieldBreaksTheSignature) {
  const auto key = vector_key_b();
  const Entry join =
      signed_entry(key, kTeam, eid(1), "2025-03-01T10:05:00Z", {eid(2), eid(3)}, op::Join{vector_grant(), "Bob"});
  ASSERT_TRUE(join.verify());
  using Change = std::function<void(Entry&)>;
  const std::vector<std::pair<const char*, Change>> changes = {
      {"team", [](Entry& e) { e.team = eid(9); }},
      {"id", [](Entry& e) { e.id = eid(9); }},
      {"at", [](Entry& e) { e.at = "2025-03-01T10:05:01Z"; }},
      {"by", [](Entry& e) { e.by = id_of(key_of(0)); }},
      {"after order", [](Entry& e) { std::swap(e.after[0], e.after[1]); }},
      {"member_name", [](Entry& e) { std::get<op::Join>(e.op).member_name = "Bobby"; }},
      {"grant team", [](Entry& e) { std::get<op::Join>(e.op).grant.team = eid(9); }},
      {"grant invite", [](Entry& e) { std::get<op::Join>(e.op).grant.invite = eid(9); }},
      {"grant role", [](Entry& e) { std::get<op::Join>(e.op).grant.role = Role::admin; }},
      {"grant expiry", [](Entry& e) { std::get<op::Join>(e.op).grant.expires_at = "2026-01-01T00:00:00Z"; }},
      {"grant by", [](Entry& e) { std::get<op::Join>(e.op).grant.by = id_of(key_of(5)); }},
      {"grant sig", [](Entry& e) { std::get<op::Join>(e.op).grant.sig[3] ^= 1; }},
      {"op", [](Entry& e) { e.op = op::Leave{}; }},
  };
  for (const auto& [what, change] : changes) {
    Entry e = join;
    change(e);
    EXPECT_FALSE(e.verify()) << what;
  }
  using GrantChange = std::function<void(Grant&)>;
  const std::vector<std::pair<const char*, GrantChange>> grant_changes = {
      {"team", [](Grant& g) { g.team = eid(9); }},
      {"invite", [](Grant& g) { g.invite = eid(9); }},
      {"role", [](Grant& g) { g.role = Role::admin; }},
      {"expires_at", [](Grant& g) { g.expires_at = "2025-03-08T10:00:01Z"; }},
      {"by", [](Grant& g) { g.by = id_of(key_of(5)); }},
  };
  for (const auto& [what, change] : grant_changes) {
    Grant g = vector_grant();
    change(g);
    EXPECT_FALSE(g.verify()) << what;
  }
}

TEST(TeamLog, ASignatureTextMustBeExactlyUnpaddedBase64urlOf64Bytes) {
  const Entry good = vector_create();
  ASSERT_EQ(good.sig.size(), 86U);
  for (const std::string& sig : {good.sig + "==", good.sig.substr(0, 85), good.sig + "A",
                                 std::string(good.sig).replace(10, 1, "+"), std::string()}) {
    Entry e = good;
    e.sig = sig;
    EXPECT_FALSE(e.verify()) << sig;
  }
  Entry bad_signer = good;
  bad_signer.by = "not a key";
  EXPECT_FALSE(bad_signer.verify());
}

TEST(TeamLog, HeadsAreTheEntriesNoOtherFollows) {
  const auto a = key_of(1);
  Log log{kTeam, {signed_entry(a, kTeam, kTeam, "2025-03-01T10:00:00Z", {}, op::Create{"T", "A"})}};
  log.entries.push_back(signed_entry(a, kTeam, eid(3), "2025-03-01T10:01:00Z", {kTeam}, op::Rename{"U"}));
  log.entries.push_back(signed_entry(a, kTeam, eid(2), "2025-03-01T10:01:00Z", {kTeam}, op::Rename{"V"}));
  EXPECT_EQ(log.heads(), (std::vector<std::string>{eid(2), eid(3)}));
  log.entries.push_back(signed_entry(a, kTeam, eid(4), "2025-03-01T10:02:00Z", {eid(2), eid(3)}, op::Rename{"W"}));
  EXPECT_EQ(log.heads(), std::vector<std::string>{eid(4)});
  EXPECT_TRUE(Log{}.heads().empty());
}

// A log built entry by entry with chosen ids and times.
struct Built {
  Log log{kTeam, {}};
  const Entry& add(const tr_net::SecretKey& k, const std::string& id, const std::string& at,
                   std::vector<std::string> after, Op o) {
    log.entries.push_back(signed_entry(k, kTeam, id, at, std::move(after), std::move(o)));
    return log.entries.back();
  }
  std::string rule(const std::string& id) const {
    const State s = log.state();
    if (s.applied.contains(id)) return "applied";
    auto it = s.rejected.find(id);
    return it == s.rejected.end() ? "neither" : it->second;
  }
};

std::string t(int minute, int second = 0) { return fmt::format("2025-03-01T10:{:02d}:{:02d}Z", minute, second); }

// A team of admin A, made at 10:00, and B joined through A's grant at 10:01 with the given role.
Built team_ab(Role b_role = Role::member, const tr_net::SecretKey& a = key_of(1),
              const tr_net::SecretKey& b = key_of(2)) {
  Built x;
  x.add(a, kTeam, t(0), {}, op::Create{"Web", "A"});
  x.add(b, eid(100), t(1), {kTeam}, op::Join{signed_grant(a, kTeam, eid(900), b_role, t(59)), "B"});
  return x;
}

TEST(TeamReplay, TheCreateEntryAloneMakesItsSignerTheOnlyAdmin) {
  Built x;
  x.add(key_of(1), kTeam, t(0), {}, op::Create{" Web ", "Alice"});
  const State s = x.log.state();
  EXPECT_EQ(s.name, " Web ");
  ASSERT_EQ(s.members.size(), 1U);
  EXPECT_EQ(s.members[0], (tr_team::log::Member{id_of(key_of(1)), "Alice", t(0), std::nullopt, Role::admin}));
  EXPECT_TRUE(s.is_admin(id_of(key_of(1))));
  EXPECT_EQ(s.applied, std::set<std::string>{kTeam});
}

TEST(TeamReplay, AJoinHeldWithoutTheCreateWaitsForIt) {
  Built x = team_ab();
  Built partial;
  partial.log.entries.push_back(x.log.entries[1]);
  EXPECT_EQ(partial.rule(eid(100)), "the team must be created first");
  partial.log.entries.push_back(x.log.entries[0]);
  EXPECT_EQ(partial.rule(eid(100)), "applied");
}

TEST(TeamReplay, OnlyTheFirstEntryCreatesTheTeam) {
  const auto a = key_of(1);
  Built x;
  x.add(a, kTeam, t(0), {}, op::Create{"Web", "A"});
  x.add(a, eid(1), t(1), {kTeam}, op::Create{"Other", "A"});
  EXPECT_EQ(x.rule(eid(1)), "only the first entry creates the team");

  Built wrong_id;
  wrong_id.add(a, eid(5), t(0), {}, op::Create{"Web", "A"});
  EXPECT_EQ(wrong_id.rule(eid(5)), "only the first entry creates the team");
  Built with_after;
  with_after.add(a, kTeam, t(0), {eid(77)}, op::Create{"Web", "A"});
  // The unknown parent is ignored, but a create must name none.
  EXPECT_EQ(with_after.rule(kTeam), "only the first entry creates the team");
}

TEST(TeamReplay, AnEntrySignedForAnotherTeamTakesNoEffect) {
  // Genuine entries of admin A, signed for another team A belongs to, copied into this log.
  const std::string other = "2c5f39cb-3ab2-4e3f-994a-1127e4ddb538";
  Built x = team_ab();
  x.log.entries.push_back(signed_entry(key_of(1), other, eid(1), t(2), {eid(100)}, op::Rename{"Taken"}));
  x.log.entries.push_back(signed_entry(key_of(1), other, eid(2), t(3), {eid(1)}, op::Remove{id_of(key_of(2))}));
  x.log.entries.push_back(signed_entry(key_of(1), other, eid(3), t(4), {eid(2)}, op::Leave{}));
  for (int n : {1, 2, 3}) EXPECT_EQ(x.rule(eid(n)), "signed for another team") << n;
  const State s = x.log.state();
  EXPECT_EQ(s.name, "Web");
  EXPECT_TRUE(s.is_admin(id_of(key_of(1))));
  EXPECT_NE(s.current(id_of(key_of(2))), nullptr);
}

TEST(TeamReplay, AnUnknownParentIsIgnored) {
  Built x = team_ab();
  x.add(key_of(1), eid(1), t(2), {eid(100), eid(555)}, op::Rename{"New"});
  EXPECT_EQ(x.rule(eid(1)), "applied");
  EXPECT_EQ(x.log.state().name, "New");
}

TEST(TeamReplay, EqualTimesReplayTheSmallerIdFirst) {
  const auto a = key_of(1);
  const Grant g = signed_grant(a, kTeam, eid(900), Role::member, t(59));
  Built x;
  x.add(a, kTeam, t(0), {}, op::Create{"Web", "A"});
  x.add(key_of(3), eid(20), t(1), {kTeam}, op::Join{g, "C"});
  x.add(key_of(2), eid(10), t(1), {kTeam}, op::Join{g, "B"});
  EXPECT_EQ(x.rule(eid(10)), "applied");
  EXPECT_EQ(x.rule(eid(20)), "the invite was already used");
}

TEST(TeamReplay, AnInviteCanBeUsedUntilItsExpiryTimeExactly) {
  const auto a = key_of(1);
  Built x;
  x.add(a, kTeam, t(0), {}, op::Create{"Web", "A"});
  x.add(key_of(2), eid(1), t(30), {kTeam}, op::Join{signed_grant(a, kTeam, eid(901), Role::member, t(30)), "B"});
  x.add(key_of(3), eid(2), t(30, 1), {kTeam}, op::Join{signed_grant(a, kTeam, eid(902), Role::member, t(30)), "C"});
  EXPECT_EQ(x.rule(eid(1)), "applied");
  EXPECT_EQ(x.rule(eid(2)), "the invite has expired");
}

TEST(TeamReplay, JoinChecksInTheirOrder) {
  const auto a = key_of(1);
  const auto b = key_of(2);
  struct Case {
    const char* what;
    Grant grant;
    std::string member_name;
    const char* rule;
  };
  Grant forged = signed_grant(a, kTeam, eid(903), Role::member, t(59));
  forged.role = Role::admin;
  const std::vector<Case> cases = {
      {"other team", signed_grant(a, eid(77), eid(903), Role::member, t(59)), "C",
       "the invite is not valid for this team"},
      {"forged", forged, "C", "the invite is not valid for this team"},
      {"by a member", signed_grant(b, kTeam, eid(903), Role::member, t(59)), "C",
       "the invite was made by someone who is not an admin"},
      {"blank name", signed_grant(a, kTeam, eid(903), Role::member, t(59)), " \t", "a member needs a name"},
  };
  for (const auto& c : cases) {
    Built x = team_ab();
    x.add(key_of(3), eid(1), t(2), {eid(100)}, op::Join{c.grant, c.member_name});
    EXPECT_EQ(x.rule(eid(1)), c.rule) << c.what;
  }
  Built again = team_ab();
  again.add(b, eid(1), t(2), {eid(100)}, op::Join{signed_grant(a, kTeam, eid(903), Role::member, t(59)), "B2"});
  EXPECT_EQ(again.rule(eid(1)), "already a member");
}

TEST(TeamReplay, AMemberWhoLeftAndCameBackHasTwoRecords) {
  const auto a = key_of(1);
  const auto b = key_of(2);
  Built x = team_ab();
  x.add(b, eid(1), t(2), {eid(100)}, op::Leave{});
  x.add(b, eid(2), t(3), {eid(1)}, op::Join{signed_grant(a, kTeam, eid(904), Role::admin, t(59)), "  B again "});
  State s = x.log.state();
  ASSERT_EQ(s.members.size(), 3U);
  ASSERT_NE(s.current(id_of(b)), nullptr);
  EXPECT_EQ(s.current(id_of(b))->name, "B again");
  EXPECT_EQ(s.ever(id_of(b)), s.current(id_of(b)));
  EXPECT_EQ(s.members[1].left_at, t(2));
  x.add(b, eid(3), t(4), {eid(2)}, op::Leave{});
  s = x.log.state();
  EXPECT_EQ(s.current(id_of(b)), nullptr);
  ASSERT_NE(s.ever(id_of(b)), nullptr);
  EXPECT_EQ(s.ever(id_of(b))->joined_at, t(3));
  EXPECT_EQ(s.ever(id_of(b))->left_at, t(4));
}

TEST(TeamReplay, TheLastAdminStaysUntilAloneOrReplaced) {
  const auto a = key_of(1);
  const auto b = key_of(2);
  struct Case {
    Op op;
    const char* rule;
  };
  const std::vector<Case> cases = {
      {op::Leave{}, "the last admin can't leave; make someone else an admin first"},
      {op::Remove{id_of(a)}, "the last admin can't be removed; make someone else an admin first"},
      {op::SetRole{id_of(a), Role::member}, "the last admin can't be made a member; make someone else an admin first"},
      {op::SetRole{id_of(a), Role::admin}, "applied"},
      {op::SetRole{id_of(b), Role::admin}, "applied"},
  };
  for (const auto& c : cases) {
    Built x = team_ab();
    x.add(a, eid(1), t(2), {eid(100)}, c.op);
    EXPECT_EQ(x.rule(eid(1)), c.rule) << tr_team::log::op_name(c.op);
  }
  Built alone;
  alone.add(a, kTeam, t(0), {}, op::Create{"Web", "A"});
  alone.add(a, eid(1), t(1), {kTeam}, op::Leave{});
  EXPECT_EQ(alone.rule(eid(1)), "applied");
  EXPECT_TRUE(alone.log.state().members[0].left_at.has_value());
  EXPECT_EQ(alone.log.state().current(id_of(a)), nullptr);
}

TEST(TeamReplay, OrdinaryRulesOfMembers) {
  const auto a = key_of(1);
  const auto b = key_of(2);
  const auto c = key_of(3);
  struct Case {
    tr_net::SecretKey by;
    Op op;
    const char* rule;
  };
  const std::vector<Case> cases = {
      {b, op::Remove{id_of(a)}, "only an admin can remove members"},
      {b, op::SetRole{id_of(b), Role::admin}, "only an admin can change roles"},
      {b, op::Rename{"X"}, "only an admin can rename the team"},
      {a, op::Rename{"  "}, "a team needs a name"},
      {a, op::Remove{id_of(c)}, "not a member"},
      {a, op::SetRole{id_of(c), Role::admin}, "not a member"},
      {c, op::Leave{}, "not a member"},
      {b, op::Leave{}, "applied"},
      {a, op::Remove{id_of(b)}, "applied"},
  };
  for (const auto& k : cases) {
    Built x = team_ab();
    x.add(k.by, eid(1), t(2), {eid(100)}, k.op);
    EXPECT_EQ(x.rule(eid(1)), k.rule) << tr_team::log::op_name(k.op);
  }
  Built bad = team_ab();
  Entry e = signed_entry(a, kTeam, eid(1), t(2), {eid(100)}, op::Rename{"X"});
  e.sig = bad.log.entries[0].sig;
  bad.log.entries.push_back(e);
  EXPECT_EQ(bad.rule(eid(1)), "bad signature");
}

TEST(TeamReplay, AnAdminRemovingHerselfRevokesNothing) {
  const auto a = key_of(1);
  const auto b = key_of(2);
  Built x = team_ab(Role::admin);
  // A's rename and her own removal, concurrent: the rename comes first and stays.
  x.add(a, eid(1), t(2), {eid(100)}, op::Rename{"Renamed"});
  x.add(a, eid(2), t(3), {eid(100)}, op::Remove{id_of(a)});
  EXPECT_EQ(x.rule(eid(1)), "applied");
  EXPECT_EQ(x.rule(eid(2)), "applied");
  EXPECT_EQ(x.log.state().current(id_of(a)), nullptr);
  EXPECT_TRUE(x.log.state().is_admin(id_of(b)));
}

TEST(TeamReplay, AdminsRemovingEachOtherAtOnceLeaveTheFirst) {
  const auto a = key_of(1);
  const auto b = key_of(2);
  Built x = team_ab(Role::admin);
  x.add(b, eid(2), t(2), {eid(100)}, op::Remove{id_of(a)});
  x.add(a, eid(1), t(3), {eid(100)}, op::Remove{id_of(b)});
  EXPECT_EQ(x.rule(eid(2)), "applied");
  EXPECT_EQ(x.rule(eid(1)), "signed by someone who was losing that right at the time");
  EXPECT_TRUE(x.log.state().is_admin(id_of(b)));
  EXPECT_EQ(x.log.state().current(id_of(a)), nullptr);
}

TEST(TeamReplay, ADemotedAdminsConcurrentRenameFailsEitherWayButHerLeaveStands) {
  const auto a = key_of(1);
  const auto b = key_of(2);
  for (const bool rename_first : {true, false}) {
    Built x = team_ab(Role::admin);
    x.add(a, eid(1), rename_first ? t(3) : t(2), {eid(100)}, op::SetRole{id_of(b), Role::member});
    x.add(b, eid(2), rename_first ? t(2) : t(3), {eid(100)}, op::Rename{"B's name"});
    EXPECT_EQ(x.rule(eid(2)), "signed by someone who was losing that right at the time") << rename_first;
    EXPECT_EQ(x.rule(eid(1)), "applied");
    EXPECT_EQ(x.log.state().name, "Web");
  }
  Built leave = team_ab(Role::admin);
  leave.add(a, eid(1), t(2), {eid(100)}, op::SetRole{id_of(b), Role::member});
  leave.add(b, eid(2), t(3), {eid(100)}, op::Leave{});
  EXPECT_EQ(leave.rule(eid(2)), "applied");
}

TEST(TeamReplay, JoinsThroughARemovedAdminsInviteCountOnlyWhenTheyCameBefore) {
  const auto a = key_of(1);
  const auto b = key_of(2);
  const Grant by_b = signed_grant(b, kTeam, eid(905), Role::member, t(59));
  Built concurrent = team_ab(Role::admin);
  concurrent.add(key_of(3), eid(1), t(2), {eid(100)}, op::Join{by_b, "C"});
  concurrent.add(a, eid(2), t(3), {eid(100)}, op::Remove{id_of(b)});
  EXPECT_EQ(concurrent.rule(eid(1)), "the invite was made by someone who is not an admin");
  EXPECT_EQ(concurrent.rule(eid(2)), "applied");

  Built before = team_ab(Role::admin);
  before.add(key_of(3), eid(1), t(2), {eid(100)}, op::Join{by_b, "C"});
  before.add(a, eid(2), t(3), {eid(1)}, op::Remove{id_of(b)});
  EXPECT_EQ(before.rule(eid(1)), "applied");
  EXPECT_EQ(before.rule(eid(2)), "applied");
}

TEST(TeamReplay, ARejectedRemovalNoLongerRevokes) {
  const auto a = key_of(1);
  const auto b = key_of(2);
  const auto c = key_of(3);
  Built x = team_ab(Role::admin);
  x.add(c, eid(101), t(1, 30), {eid(100)}, op::Join{signed_grant(a, kTeam, eid(906), Role::admin, t(59)), "C"});
  // A removes B while B removes C and C renames: B's removal of C falls, so C's rename stands.
  x.add(b, eid(2), t(2), {eid(101)}, op::Remove{id_of(c)});
  x.add(a, eid(1), t(3), {eid(101)}, op::Remove{id_of(b)});
  x.add(c, eid(3), t(4), {eid(101)}, op::Rename{"C's name"});
  EXPECT_EQ(x.rule(eid(2)), "signed by someone who was losing that right at the time");
  EXPECT_EQ(x.rule(eid(3)), "applied");
  EXPECT_EQ(x.log.state().name, "C's name");
}

TEST(TeamReplay, EntriesInACycleAreNeitherAppliedNorRejected) {
  const auto a = key_of(1);
  Built x = team_ab();
  x.add(a, eid(1), t(2), {eid(2)}, op::Rename{"X"});
  x.add(a, eid(2), t(3), {eid(1)}, op::Rename{"Y"});
  x.add(a, eid(3), t(4), {eid(2)}, op::Rename{"Z"});
  for (int i : {1, 2, 3}) EXPECT_EQ(x.rule(eid(i)), "neither") << i;
  EXPECT_EQ(x.rule(eid(100)), "applied");
}

TEST(TeamReplay, AppendKeepsOnlyWhatTheReplayApplies) {
  const auto a = key_of(1);
  const auto b = key_of(2);
  Built x = team_ab();
  const auto before = x.log.entries;
  EXPECT_EQ(tr_test::message_of([&] { x.log.append(a, op::Remove{id_of(key_of(9))}); }), "not a member");
  EXPECT_EQ(x.log.entries, before);
  EXPECT_EQ(tr_test::message_of([&] { x.log.append(b, op::Rename{"Mine"}); }), "only an admin can rename the team");
  EXPECT_EQ(x.log.entries, before);
  const Entry e = x.log.append(a, op::Rename{"Ours"});
  EXPECT_EQ(x.log.entries.back(), e);
  EXPECT_EQ(e.after, std::vector<std::string>{eid(100)});
  EXPECT_EQ(x.log.state().name, "Ours");
}

}  // namespace
