// Team exchanges between stores in separate homes, their messages passed as JSON texts.
#include "tr_team/lib/exchange.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_sync/device_key.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

namespace {

using namespace team_fixture;
using tr_team::Request;
using tr_team::TeamFile;
using tr_team::Teams;
namespace fs = std::filesystem;
namespace op = tr_team::log::op;

// Runs whole team exchanges inside one process, with a Home standing for each device: its own
// folder, team store, ledger and key. A Wire joins two of them, handing one side's request to the
// other's answer_json and the closing message to take_final, so both ends run their real code and
// share nothing but JSON texts. The helpers above the tests join, sync and record learnings
// through that path; the tests then reload the stores to see what was kept. The TeamAbsorb tests
// skip the Wire and hand entries, addresses and keys straight to one store.
struct Home {
  // Must stay the first member: the initializers of teams and key read it, and members are built
  // in the order they are declared.
  tr_test::TempDir dir;
  Teams teams = Teams::open(tr_core::Home::at(dir.path()), dir / "ledger.db");
  // The key of the device living in that folder, for tests that sign grants or entries by hand in
  // its name.
  tr_net::SecretKey key = tr_sync::device_key(dir.path());
  const std::string& id() const { return teams.id(); }
};

// Nothing ever connects to these addresses. The port just tells one address from another when a
// test asks which of them was stored.
tr_net::EndpointAddr address_of(const std::string& id, int port) {
  return tr_net::EndpointAddr::parse_json(fmt::format(R"({{"id":"{}","addrs":[{{"Ip":"127.0.0.1:{}"}}]}})", id, port));
}

// A connection from one device to another in this process: every message goes as JSON text.
struct Wire : tr_team::Channel {
  // Held by reference, so both homes must outlive the Wire.
  const Home& from;
  const Home& to;
  // Kept because take_final wants the request that its final message belongs to, and finish is
  // given the final alone.
  std::string last_request;
  // Replies in the order they were given, so a test can look at what crossed the wire and not just
  // at what was stored.
  std::vector<std::string> replies;
  Wire(const Home& f, const Home& t) : from(f), to(t) {}
  std::string request(const std::string& json) override {
    last_request = json;
    // The caller's id comes from the connection, not from the message, so a request cannot claim
    // to be from another device.
    replies.push_back(to.teams.answer_json(from.id(), json));
    return replies.back();
  }
  void finish(const std::string& json) override { to.teams.take_final(from.id(), last_request, json); }
  // Answers at once: nothing is left waiting.
  void abandon() override {}
};

// One full exchange started by `from`. The result counts what the starter received, not what it
// sent.
std::size_t sync(const Home& from, const Home& to, const std::string& team) {
  Wire w(from, to);
  return from.teams.sync_through(team, to.id(), w).received;
}

// The text of the error the sync throws, or "(no error)" when it succeeds.
std::string sync_error(const Home& from, const Home& to, const std::string& team) {
  return tr_test::message_of([&] { sync(from, to, team); });
}

// The invite goes through its text form and back, as it would when copied between people, so a
// field lost in encoding would make the join fail.
tr_team::TeamView join(const Home& joiner, const Home& admin, const std::string& team, const std::string& name) {
  const auto link = admin.teams.invite(team, Role::member, address_of(admin.id(), 4000));
  Wire w(joiner, admin);
  return joiner.teams.join(tr_team::Link::decode(link.encode()), name, admin.id(), w);
}

// A team learning recorded on the device, as the agents' hooks record one: no team named yet.
std::string record(const Home& h, const std::string& text) {
  // The author is a placeholder and no team is set. A later sync puts in the member's name, the
  // device id and the team, which the tests check on the receiving side.
  const auto e = tr_memory::Episode::make("me", tr_memory::Space::team, tr_memory::Kind::note, std::nullopt, text);
  auto ledger = tr_memory::ledger::Ledger::open(h.teams.ledger());
  EXPECT_TRUE(ledger.insert(e, false));
  return e.uuid;
}

// Opens the ledger afresh, so the answer comes from what was written to disk.
std::optional<tr_memory::Episode> learning(const Home& h, const std::string& uuid) {
  return tr_memory::ledger::Ledger::open(h.teams.ledger()).get(uuid);
}

// A set, so two logs can be compared by content whatever the order of their entries.
std::set<std::string> ids_of(const TeamFile& f) {
  std::set<std::string> ids;
  for (const auto& e : f.log.entries) ids.insert(e.id);
  return ids;
}

// Saving a team puts a new file in place of the old one, which changes the inode. An equal inode
// before and after a call therefore means that nothing was written.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

TEST(TeamMessages, ReadingRulesOfTheThreeMessages) {
  const Request only_team = Request::parse(R"({"team":"t"})");
  // Everything but the team may be left out and then takes the value that Request::empty gives it.
  EXPECT_EQ(only_team, Request::empty("t"));
  EXPECT_EQ(Request::parse(Request::empty("t").json()), Request::empty("t"));
  // The text is 15 characters long, and the error points at the closing brace, where it becomes
  // certain that the field is not coming.
  EXPECT_EQ(tr_test::message_of([] { Request::parse(R"({"kind":"sync"})"); }),
            "missing field `team` at line 1 column 15");
  EXPECT_EQ(tr_team::Final::parse("{}"), tr_team::Final{});
  EXPECT_THAT(tr_test::message_of([] { tr_team::Reply::parse("{}"); }), testing::StartsWith("missing field `ok`"));
  // Unknown fields are skipped along with whatever is nested in them, so a peer may send fields
  // this reader does not know.
  const auto reply = tr_team::Reply::parse(R"({"ok":true,"whatever":{"a":[1,2]}})");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply, tr_team::Reply::parse(R"({"ok":true})"));
  EXPECT_THAT(tr_test::message_of([] { Request::parse(R"({"team":"t","kind":"push"})"); }),
              testing::StartsWith("unknown variant `push`, expected one of `sync`, `library`, `blob`"));
  // Fills fields of different shapes, including an optional set that is present and a pair whose
  // second half is absent, so that a field json() forgets or parse() misreads shows up in the
  // comparison.
  tr_team::Reply full;
  full.ok = true;
  full.have = {"u1"};
  full.projects = std::set<std::string>{"p"};
  full.keys["k"] = {"key", "", {"m"}, 2};
  full.lib_indexes = {{"h", "data"}};
  full.lib_have["c"] = {"2025-03-01T10:00:00Z", std::nullopt};
  EXPECT_EQ(tr_team::Reply::parse(full.json()), full);
}

TEST(TeamMessages, ArrayFormsKindsAndRecordsInsideFollowTheReadingRules) {
  const auto kind_of = [](std::string_view json) { return Request::parse(json).kind; };
  // A record may also come as an array of its fields in order, with missing ones at the end taking
  // their defaults. Final needs no field, so [] is a valid Final, while Request and Reply each
  // refuse it for want of their first.
  EXPECT_EQ(Request::parse(R"(["t"])"), Request::empty("t"));
  EXPECT_EQ(kind_of(R"({"team":"t","kind":{"blob":null}})"), tr_team::Kind::blob);
  EXPECT_EQ(tr_team::Final::parse("[]"), tr_team::Final{});
  // `reply` picks the parser, which is why "[]" appears twice with different errors. The addrs
  // case fails inside a nested record: it is the address, not the request, that lacks its `addrs`.
  const struct {
    std::string json;
    std::string error;
    bool reply = false;
  } refused[] = {
      {"[]", "invalid length 0, expected struct Request with 10 elements"},
      {"[]", "invalid length 0, expected struct Reply with 13 elements", true},
      {R"({"team":"t","kind":"Sync"})", "unknown variant `Sync`, expected one of `sync`, `library`, `blob`"},
      {R"({"ok":true,"ok":false})", "duplicate field `ok`", true},
      {R"({"team":"t","addrs":{"a":{"id":"a"}}})", "missing field `addrs`"},
      {R"({"team":"t","projects":null,"have":null})", "expected a sequence"},
  };
  for (const auto& r : refused) {
    const std::string error = tr_test::message_of([&] {
      if (r.reply)
        tr_team::Reply::parse(r.json);
      else
        Request::parse(r.json);
    });
    // Compared as a part of the message, since the position follows it.
    EXPECT_THAT(error, testing::HasSubstr(r.error)) << r.json;
    EXPECT_THAT(error, testing::HasSubstr("line 1 column")) << r.json;
  }
}

TEST(TeamExchange, CreateInviteJoinSyncAndRemove) {
  Home a;
  Home b;
  Home c;
  const auto team = a.teams.create("Web", "Alice").id;

  const auto b_view = join(b, a, team, "Bob");
  EXPECT_EQ(b_view.role, Role::member);
  EXPECT_EQ(b_view.members.size(), 2U);
  EXPECT_EQ(a.teams.view(team).members.size(), 2U);
  // The admin learnt B's join in the sync that ends the join, and the keys came along.
  EXPECT_EQ(b.teams.load(team).keys, a.teams.load(team).keys);
  EXPECT_TRUE(a.teams.load(team).peers.at(b.id()).last_sync_at.has_value());
  // B has this address from the invite link, where join() put port 4000.
  EXPECT_EQ(b.teams.load(team).addrs.at(a.id()), address_of(a.id(), 4000));

  join(c, a, team, "Carol");
  EXPECT_EQ(sync(c, b, team), 0U);  // B's copy gains C's join; C has everything already
  EXPECT_EQ(b.teams.view(team).members.size(), 3U);

  // A learning made by one member reaches the others: from A to C in a Reply, from C on to B
  // in a Reply, and B's own from B to C in the Final.
  const std::string by_alice = record(a, "The dev server listens on port 8080");
  // C starts this one, so Alice's learning comes to it in A's reply.
  sync(c, a, team);
  const auto at_c = learning(c, by_alice);
  ASSERT_TRUE(at_c);
  EXPECT_EQ(at_c->author, "Alice");
  EXPECT_EQ(at_c->by, a.id());
  EXPECT_EQ(at_c->team, team);
  const std::string by_bob = record(b, "Run the migrations before the tests");
  {
    Wire w(b, c);
    b.teams.sync_through(team, c.id(), w);
    const auto reply = tr_team::Reply::parse(w.replies.at(0));
    // `have` names what the answering side already holds, which lets B leave those learnings out
    // of its final message.
    EXPECT_THAT(reply.have, testing::Contains(by_alice));
    ASSERT_EQ(reply.episodes.size(), 1U);
    EXPECT_EQ(reply.episodes[0].uuid, by_alice);
  }
  ASSERT_TRUE(learning(b, by_alice));
  // C passes the learning on with Alice's signature unchanged; it does not sign it again as its
  // own.
  EXPECT_EQ(learning(b, by_alice)->sig, at_c->sig);
  ASSERT_TRUE(learning(c, by_bob));
  EXPECT_EQ(learning(c, by_bob)->author, "Bob");
  {
    // Each side already holds what the other offers: nothing is sent again.
    Wire w(b, c);
    b.teams.sync_through(team, c.id(), w);
    const auto reply = tr_team::Reply::parse(w.replies.at(0));
    EXPECT_EQ(reply.have.size(), 2U);
    EXPECT_TRUE(reply.episodes.empty());
  }

  a.teams.remove(team, b.id());
  // C has to hear of the removal from A before B calls, or it would still take B for a member. The
  // rename and the new learning come after the removal on purpose, as things B must not get.
  sync(a, c, team);
  EXPECT_EQ(c.teams.view(team).members.size(), 2U);
  a.teams.rename(team, "Web 2");
  const std::string after_removal = record(a, "Deploys go out on Tuesdays");
  sync(a, c, team);
  ASSERT_TRUE(learning(c, after_removal));

  // The removed member is refused by both and learns of its removal, but of nothing made after it.
  auto expected = ids_of(b.teams.load(team));
  for (const auto& e : a.teams.load(team).log.entries)
    if (std::holds_alternative<op::Remove>(e.op)) expected.insert(e.id);
  EXPECT_EQ(sync_error(b, c, team), "you are not a member of this team");
  EXPECT_EQ(sync_error(b, a, team), "you are not a member of this team");
  const TeamFile after = b.teams.load(team);
  EXPECT_EQ(ids_of(after), expected);
  EXPECT_FALSE(learning(b, after_removal));
  // B's copy stays as it was at its removal: the old name, and no role for B itself.
  EXPECT_EQ(b.teams.view(team).name, "Web");
  EXPECT_EQ(b.teams.view(team).role, std::nullopt);
  EXPECT_EQ(c.teams.view(team).name, "Web 2");
  EXPECT_EQ(a.teams.load(team).log.state(), c.teams.load(team).log.state());
}

TEST(TeamExchange, AFinalFromAMemberRemovedMeanwhileIsDroppedButItsSyncIsRecorded) {
  Home a, b;
  const std::string team = a.teams.create("Web", "Alice").id;
  join(b, a, team, "Bob");
  const std::string late = record(b, "The build cache lives in /var/cache");
  // The join has already recorded a sync with Bob. Clearing that makes sure the record found at
  // the end comes from the exchange below.
  a.teams.locked(team, [](TeamFile& f) { f.peers.clear(); });
  // The admin removes Bob between its reply and Bob's final.
  struct Removing : Wire {
    std::string team;
    Removing(const Home& f, const Home& t, std::string id) : Wire(f, t), team(std::move(id)) {}
    // Runs after A has answered and before it sees the final, so the request was accepted from a
    // member and the final comes from someone who no longer is one.
    void finish(const std::string& json) override {
      to.teams.remove(team, from.id());
      Wire::finish(json);
    }
  } w(b, a, team);
  // The sender counts the learning as sent; it is not told that A dropped it.
  EXPECT_EQ(b.teams.sync_through(team, a.id(), w).sent, 1U);
  EXPECT_FALSE(learning(a, late));
  const auto peers = a.teams.load(team).peers;
  ASSERT_TRUE(peers.contains(b.id()));
  EXPECT_TRUE(peers.at(b.id()).last_sync_at);
}

TEST(TeamExchange, AnInviteIsUsedOnceButItsJoinerMayAskAgain) {
  Home a;
  Home b;
  Home e;
  const auto team = a.teams.create("Web", "Alice").id;
  const auto link = a.teams.invite(team, Role::member, address_of(a.id(), 4000));
  Wire wb(b, a);
  b.teams.join(link, "Bob", a.id(), wb);
  // The same grant is shown again, first by the device that used it and then by another. A used
  // invite is tied to its joiner's id, so B can ask again, for instance after losing the reply,
  // and E cannot.
  Request again = Request::empty(team);
  again.grant = link.grant;
  EXPECT_TRUE(tr_team::Reply::parse(a.teams.answer_json(b.id(), again.json())).ok);
  const auto other = tr_team::Reply::parse(a.teams.answer_json(e.id(), again.json()));
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.error, "this invite was already used; ask an admin for a new one");
  // The refusal must give away nothing of the team's log.
  EXPECT_TRUE(other.entries.empty());
  Wire we(e, a);
  EXPECT_EQ(tr_test::message_of([&] { e.teams.join(link, "Eve", a.id(), we); }),
            "this invite was already used; ask an admin for a new one");
  // A refused join leaves no team file behind on the joiner's side.
  EXPECT_THROW(e.teams.load(team), tr_core::Error);
}

TEST(TeamExchange, AnswersRefuseWhatTheyCannotServe) {
  Home a;
  Home stranger;
  const auto team = a.teams.create("Web", "Alice").id;
  struct Case {
    const char* what;
    Request request;
    const char* error;
  };
  // Each request is wrong in one way: an id of the wrong form, a well-formed id that A holds no
  // file for, a real admin's grant that is past its date, and a grant far from its date but signed
  // by the stranger itself.
  Request bad = Request::empty("team-1");
  Request missing = Request::empty("6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f");
  Request expired = Request::empty(team);
  expired.grant = tr_team::log::Grant::make(a.key, team, Role::member, "2025-01-01T00:00:00Z");
  Request foreign = Request::empty(team);
  foreign.grant = tr_team::log::Grant::make(stranger.key, team, Role::member, "2999-01-01T00:00:00Z");
  const std::vector<Case> cases = {
      {"bad id", bad, "not a team id"},
      {"no file", missing, "this device is not in that team"},
      {"expired", expired, "this invite has expired; ask an admin for a new one"},
      {"not an admin's", foreign, "the invite is not valid (was the admin who made it removed?)"},
      {"not a member", Request::empty(team), "you are not a member of this team"},
  };
  // Compared again after the refusals, so none of them may have changed a byte of the stored team.
  const std::string file_before = tr_test::read_file(a.teams.path(team));
  for (const auto& c : cases) {
    const auto reply = tr_team::Reply::parse(a.teams.answer_json(stranger.id(), c.request.json()));
    EXPECT_FALSE(reply.ok) << c.what;
    EXPECT_EQ(reply.error, c.error) << c.what;
  }
  // A stranger's signed junk is not stored.
  Request junk = Request::empty(team);
  // The entry is properly signed and names a known parent, so it is refused for who sends it and
  // not for its form.
  junk.entries.push_back(
      signed_entry(stranger.key, team, tr_team::log::new_uuid(), tr_team::log::now(), {team}, op::Rename{"Mine"}));
  EXPECT_EQ(tr_team::Reply::parse(a.teams.answer_json(stranger.id(), junk.json())).error,
            "you are not a member of this team");
  EXPECT_EQ(tr_test::read_file(a.teams.path(team)), file_before);
  // An invite valid to this very second is still taken.
  Request now = Request::empty(team);
  now.grant = tr_team::log::Grant::make(a.key, team, Role::member, tr_team::log::now());
  const auto taken = tr_team::Reply::parse(a.teams.answer_json(stranger.id(), now.json()));
  // Time is counted in whole seconds here. If the clock moves on between making the grant and
  // answering, the expiry message is right too, so both outcomes pass.
  EXPECT_TRUE(taken.ok || taken.error == "this invite has expired; ask an admin for a new one");
}

TEST(TeamExchange, TwoAdminsActingAtOnceSettleTheSameEverywhere) {
  Home a;
  Home b;
  Home c;
  const auto team = a.teams.create("Web", "Alice").id;
  join(b, a, team, "Bob");
  join(c, a, team, "Carol");
  a.teams.set_role(team, b.id(), Role::admin);
  // Both have to know of B's promotion before the two admins act, or B's rename and removal would
  // not be an admin's.
  sync(b, a, team);
  sync(c, a, team);
  ASSERT_EQ(b.teams.view(team).role, Role::admin);
  // Unaware of each other: A demotes B while B renames the team and removes C.
  a.teams.set_role(team, b.id(), Role::member);
  b.teams.rename(team, "Bob's team");
  b.teams.remove(team, c.id());
  // C hears of its removal first, and stops answering.
  EXPECT_EQ(sync_error(b, c, team), "this device is no longer in the team");
  EXPECT_EQ(c.teams.view(team).role, std::nullopt);
  sync(a, b, team);
  EXPECT_EQ(sync_error(c, a, team), "(no error)");  // C is in the team again once A's demotion is known
  // A second round, so that every copy ends up with the same entries whichever way they travelled.
  sync(b, a, team);
  sync(c, b, team);
  const auto state = a.teams.load(team).log.state();
  EXPECT_EQ(state, b.teams.load(team).log.state());
  EXPECT_EQ(state, c.teams.load(team).log.state());
  // A's demotion of B wins over what B did without knowing of it: the new name is gone and C is a
  // member again, although B's copy had accepted both changes.
  EXPECT_EQ(state.name, "Web");
  EXPECT_NE(state.current(c.id()), nullptr);
  EXPECT_FALSE(state.is_admin(b.id()));
}

TEST(TeamAbsorb, OnlyEntriesOfTheTeamWithValidSignaturesAndKnownParentsAreStored) {
  Home a;
  const auto team = a.teams.create("Web", "Alice").id;
  const auto t = [](int s) { return fmt::format("2030-01-01T00:00:{:02d}Z", s); };
  const Entry e1 = signed_entry(a.key, team, eid(1), t(1), {team}, op::Rename{"One"});
  const Entry e2 = signed_entry(a.key, team, eid(2), t(2), {eid(1)}, op::Rename{"Two"});
  const Entry orphan = signed_entry(a.key, team, eid(3), t(3), {eid(99)}, op::Rename{"Orphan"});
  const Entry other_team = signed_entry(a.key, eid(50), eid(4), t(4), {team}, op::Rename{"Other"});
  // Signed first and altered afterwards, so the signature no longer fits the content.
  Entry forged = signed_entry(a.key, team, eid(5), t(5), {team}, op::Rename{"Forged"});
  std::get<op::Rename>(forged.op).name = "Changed";
  // e2 comes before its parent and e1 comes twice. The order within a batch does not matter and a
  // repeat counts once, so of six entries two are added: the orphan lacks its parent, one belongs
  // to another team and one is forged.
  const auto [added, state] = a.teams.absorb(team, {e2, e1, e1, orphan, other_team, forged}, {}, std::nullopt);
  EXPECT_EQ(added, 2U);
  EXPECT_EQ(state.name, "Two");
  const auto stored = a.teams.load(team).log.entries;
  // The entry that created the team, then e1 and e2, stored with the parent first although they
  // arrived the other way round.
  ASSERT_EQ(stored.size(), 3U);
  EXPECT_EQ(stored[1].id, eid(1));
  EXPECT_EQ(stored[2].id, eid(2));
  // Nothing new still replays and saves.
  const auto inode = inode_of(a.teams.path(team));
  EXPECT_EQ(a.teams.absorb(team, {}, {}, std::nullopt).first, 0U);
  EXPECT_NE(inode_of(a.teams.path(team)), inode);
}

TEST(TeamAbsorb, AddressesAreTakenOnlyUnderTheirOwnIdForMembers) {
  Home a;
  const auto team = a.teams.create("Web", "Alice").id;
  const auto b = key_of(2);
  const auto c = key_of(3);
  // Writes the two joins straight into the log. heads() is asked again for each, so the second
  // join follows the first and does not branch off beside it.
  a.teams.locked(team, [&](TeamFile& f) {
    for (const auto& k : {b, c}) {
      const auto g = tr_team::log::Grant::make(a.key, team, Role::member, "2999-01-01T00:00:00Z");
      f.log.entries.push_back(
          signed_entry(k, team, tr_team::log::new_uuid(), tr_team::log::now(), f.log.heads(), op::Join{g, "M"}));
    }
    // Port 1 marks the address already stored for the third device, so a replacement by port 4
    // would be seen.
    f.addrs.emplace(id_of(c), address_of(id_of(c), 1));
  });
  const std::string stranger = id_of(key_of(9));
  const tr_team::AddrMap received = {
      {a.id(), address_of(a.id(), 2)},      // this device's own: ignored
      {id_of(b), address_of(id_of(b), 3)},  // the sender's: taken
      {id_of(c), address_of(id_of(c), 4)},  // a third device's: kept as stored
      {stranger, address_of(stranger, 5)},  // never a member: ignored
      {eid(7), address_of(id_of(b), 6)},    // under another id: ignored
  };
  // The last argument is the sender. A member's stored address can be replaced by that member but
  // not by another one passing it on.
  a.teams.absorb(team, {}, received, id_of(b));
  const auto addrs = a.teams.load(team).addrs;
  EXPECT_EQ(addrs, (tr_team::AddrMap{{id_of(b), address_of(id_of(b), 3)}, {id_of(c), address_of(id_of(c), 1)}}));
  // The same device's address is now taken, because this time it sends it itself.
  a.teams.absorb(team, {}, {{id_of(c), address_of(id_of(c), 8)}}, id_of(c));
  EXPECT_EQ(a.teams.load(team).addrs.at(id_of(c)), address_of(id_of(c), 8));
}

TEST(TeamAbsorb, KeysAndProjectsAreAddedNeverReplaced) {
  Home a;
  const auto team = a.teams.create("Web", "Alice").id;
  const auto own = a.teams.load(team).keys;
  const std::string good_key(43, 'Q');
  {
    // Holds the team's lock during the call. If add_keys took the lock for an empty set, the test
    // would hang here.
    const auto held = tr_core::platform::lock_file(a.teams.dir() / (team + ".lock"));
    a.teams.add_keys(team, {});  // does not wait for the lock
  }
  // One key under an id already held, one good new key, one whose text is too short, and one whose
  // generation, 4294967297, is too far ahead. Only "new" is added, which makes two with the team's
  // own.
  std::map<std::string, tr_team::backup::BackupKey> received = {
      {own.begin()->first, {good_key, "", {}, 0}},
      {"new", {good_key, "", {}, 1}},
      {"short", {"QkJC", "", {}, 1}},
      {"far", {good_key, "", {}, (std::uint64_t{1} << 32) + 1}},
  };
  a.teams.add_keys(team, received);
  const auto keys = a.teams.load(team).keys;
  EXPECT_EQ(keys.size(), 2U);
  // The id was received with a different key text, yet the stored key stays. Replacing it would
  // let a peer swap the key that existing backups were sealed with.
  EXPECT_EQ(keys.at(own.begin()->first), own.begin()->second);
  EXPECT_EQ(keys.at("new").generation, 1U);

  // With no projects given the member is still entered, with an empty set, which is different from
  // having no entry.
  a.teams.works_on(team, "m", std::nullopt);
  EXPECT_EQ(a.teams.load(team).projects.at("m"), std::set<std::string>{});
  a.teams.works_on(team, "m", std::set<std::string>{"p1"});
  const auto inode = inode_of(a.teams.path(team));
  // Repeating what is already stored leaves the file alone, unlike absorb, which saves even when
  // nothing is new.
  a.teams.works_on(team, "m", std::set<std::string>{"p1"});
  EXPECT_EQ(inode_of(a.teams.path(team)), inode);
}

}  // namespace
