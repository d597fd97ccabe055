// The team protocol between homes on this machine: real sync nodes on 127.0.0.1, relays off.
#include "tr_team/net/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <array>

#include <functional>
#include <future>
#include <map>
#include <thread>

#include "byte_streams.hpp"
#include "strangers.hpp"
#include "team_fixture.hpp"
#include "tr_core/store.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_net/error.hpp"
#include "tr_sync/frame.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

namespace {

using namespace team_fixture;
using tr_team::Teams;
namespace fs = std::filesystem;

// A file library that holds what a test puts in it, each file in the teams named for it.
struct Shelf : tr_team::TeamLibrary {
  std::map<std::string, std::pair<std::string, std::set<std::string>>> files;  // hash -> (bytes, teams)
  // Called in place of the lookup when set, as a library that fetches what it lacks would.
  std::function<std::string(std::string_view)> lacking;
  tr_team::LibraryHoldings have(const Teams&, std::string_view, const tr_team::log::State&) const override {
    return {};
  }
  tr_team::LibraryOffer offer(const Teams&, std::string_view, const tr_team::log::State&,
                              const tr_team::LibraryHoldings&) const override {
    return {};
  }
  std::size_t apply(const Teams&, std::string_view, const tr_team::log::State&,
                    const tr_team::LibraryOffer&) const override {
    return 0;
  }
  std::string blob(const Teams&, std::string_view team, std::string_view sha256) const override {
    if (lacking) return lacking(sha256);
    auto it = files.find(std::string(sha256));
    if (it == files.end() || !it->second.second.contains(std::string(team)))
      throw tr_core::Error("no such file in this team's library");
    return it->second.first;
  }
  std::set<std::string> teams_holding(const Teams&, std::string_view sha256) const override {
    auto it = files.find(std::string(sha256));
    return it == files.end() ? std::set<std::string>{} : it->second.second;
  }
};

// The node's network with its own address on 127.0.0.1 only, so nothing wanders off loopback.
struct LoopbackNetwork : tr_team::NodeNetwork {
  using NodeNetwork::NodeNetwork;
  std::shared_ptr<tr_sync::Node> node;
  tr_net::EndpointAddr address() const override {
    tr_net::EndpointAddr a{node->endpoint()->id(), {}};
    a.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, node->endpoint()->bound_sockets().front().port));
    return a;
  }
};

struct NetHome {
  explicit NetHome(const std::string& name) {
    teams = std::make_shared<Teams>(Teams::open(tr_core::Home::at(dir.path()), dir / "ledger.db"));
    teams->set_library(shelf);
    start(name);
  }
  // Serves the team protocol with the store's handler, or with `serve` in its place.
  void start(const std::string& name, tr_net::Handler serve = {}) {
    tr_core::config::SyncConfig settings;
    settings.relay = false;
    settings.device_name = name;
    auto store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(dir / "tallowreach.db"));
    if (!serve) {
      handler = std::make_shared<tr_team::Handler>(teams);
      serve = [handler = handler](tr_net::Connection c) { handler->accept(std::move(c)); };
    }
    node = tr_sync::Node::start(
        dir.path(),
        {.settings = settings, .store = store, .protocols = {{std::string(tr_team::kTeamAlpn), std::move(serve)}}});
    net = std::make_shared<LoopbackNetwork>(node, teams);
    net->node = node;
  }
  ~NetHome() {
    if (node) node->shutdown();
  }
  const std::string& id() const { return teams->id(); }
  tr_net::EndpointAddr address() const { return net->address(); }
  tr_team::Link invite(const std::string& team) const {
    return tr_team::Link::decode(teams->invite(team, Role::member, address()).encode());
  }
  std::string record(const std::string& text) const {
    const auto e = tr_memory::Episode::make("me", tr_memory::Space::team, tr_memory::Kind::note, std::nullopt, text);
    auto ledger = tr_memory::ledger::Ledger::open(teams->ledger());
    EXPECT_TRUE(ledger.insert(e, false));
    return e.uuid;
  }
  bool holds(const std::string& uuid) const {
    return tr_memory::ledger::Ledger::open(teams->ledger()).get(uuid).has_value();
  }
  std::string sync_error(const std::string& team, const NetHome& with) const {
    auto outcome = teams->sync_peer(net->dialer(), team, with.id());
    return outcome.report ? "" : outcome.error;
  }

  tr_test::TempDir dir;
  std::shared_ptr<Shelf> shelf = std::make_shared<Shelf>();
  std::shared_ptr<Teams> teams;
  std::shared_ptr<tr_team::Handler> handler;  // the store's, when it serves
  std::shared_ptr<tr_sync::Node> node;
  std::shared_ptr<LoopbackNetwork> net;
};

// The limits of a test, put back afterwards.
struct Limits {
  explicit Limits(tr_team::NetLimits limits) { tr_team::set_net_limits_for_tests(limits); }
  ~Limits() { tr_team::set_net_limits_for_tests({}); }
};

std::set<std::string> member_ids(const NetHome& h, const std::string& team) {
  std::set<std::string> out;
  for (const auto& m : h.teams->view(team).members) out.insert(m.id);
  return out;
}

TEST(TeamNet, ThreeHomesJoinShareLearningsAndARemovedMemberIsRefusedByEveryone) {
  NetHome a("a"), b("b"), c("c");
  const std::string team = a.teams->create("Web", "Ann").id;
  const auto joined_b = b.teams->join(*b.net, a.invite(team), "  Bob ");
  EXPECT_EQ(joined_b.peer, a.id());
  EXPECT_EQ(joined_b.entries, 0U);  // the admin's log came with the join
  (void)c.teams->join(*c.net, a.invite(team), "Cy");
  // The admin learnt both joins through the first syncs; Bob learns Cy's from the admin.
  EXPECT_EQ(member_ids(a, team), (std::set<std::string>{a.id(), b.id(), c.id()}));
  EXPECT_EQ(b.teams->view(team).members.size(), 2U);
  const std::string from_b = b.record("the staging host needs a VPN.");
  auto synced = b.teams->sync_team(b.net->dialer(), team);
  ASSERT_EQ(synced.size(), 1U);  // Bob knows only the admin so far
  ASSERT_TRUE(synced[0].second.report) << synced[0].second.error;
  EXPECT_EQ(synced[0].second.report->sent, 1U);
  EXPECT_EQ(synced[0].second.report->entries, 1U);  // Cy's join
  const std::string from_a = a.record("run the linter before pushing.");
  for (const auto& [mate, outcome] : a.teams->sync_team(a.net->dialer(), team))
    ASSERT_TRUE(outcome.report) << mate << ": " << outcome.error;
  EXPECT_TRUE(a.holds(from_b));
  EXPECT_TRUE(b.holds(from_a));
  EXPECT_TRUE(c.holds(from_b));
  EXPECT_TRUE(c.holds(from_a));
  // The learnings' authors come from the log.
  EXPECT_EQ(tr_memory::ledger::Ledger::open(a.teams->ledger()).get(from_b)->author, "Bob");
  // The statuses of the teammates.
  EXPECT_TRUE(a.teams->load(team).peers.at(b.id()).last_sync_at);
  EXPECT_TRUE(b.teams->load(team).peers.at(a.id()).last_sync_at);

  a.teams->remove(team, c.id());
  ASSERT_TRUE(a.teams->sync_peer(a.net->dialer(), team, b.id()).report);
  const std::string after = a.record("the cache key changed in March.");
  ASSERT_TRUE(a.teams->sync_peer(a.net->dialer(), team, b.id()).report);
  EXPECT_EQ(c.sync_error(team, b), "you are not a member of this team");
  EXPECT_EQ(c.sync_error(team, a), "you are not a member of this team");
  // The refusal told Cy how its membership ended, and nothing else came.
  EXPECT_FALSE(c.teams->view(team).role);
  EXPECT_FALSE(c.holds(after));
  EXPECT_EQ(tr_test::message_of([&] { c.teams->sync_team(c.net->dialer(), team); }), "this device is no longer in Web");
}

TEST(TeamNet, AdminsRemovingEachOtherAtOnceSettleTheSameAndTheLoserLearnsItWasRemoved) {
  NetHome a("a"), b("b"), c("c");
  const std::string team = a.teams->create("Ops", "Ann").id;
  (void)b.teams->join(*b.net, a.invite(team), "Bob");
  (void)c.teams->join(*c.net, a.invite(team), "Cy");
  a.teams->set_role(team, b.id(), Role::admin);
  for (const auto* h : {&b, &c}) ASSERT_TRUE(h->teams->sync_peer(h->net->dialer(), team, a.id()).report);
  // Ann and Bob remove each other before either hears of the other's removal.
  a.teams->remove(team, b.id());
  b.teams->remove(team, a.id());
  ASSERT_TRUE(c.teams->sync_peer(c.net->dialer(), team, a.id()).report);
  // Each admin then reaches Cy; one of the two removals wins, and its loser is refused.
  for (int round = 0; round < 2; ++round) {
    (void)a.teams->sync_peer(a.net->dialer(), team, c.id());
    (void)b.teams->sync_peer(b.net->dialer(), team, c.id());
  }
  const auto settled = member_ids(c, team);
  EXPECT_EQ(settled.size(), 2U);
  EXPECT_TRUE(settled.contains(c.id()));
  EXPECT_EQ(member_ids(a, team), settled);
  EXPECT_EQ(member_ids(b, team), settled);
  const NetHome& loser = settled.contains(a.id()) ? b : a;
  EXPECT_FALSE(loser.teams->view(team).role);
  EXPECT_EQ(tr_test::message_of([&] { loser.teams->sync_team(loser.net->dialer(), team); }),
            "this device is no longer in Ops");
}

TEST(TeamNet, EveryJoinRefusalSaysWhy) {
  NetHome a("a"), b("b"), d("d");
  const std::string team = a.teams->create("Docs", "Ann").id;
  const auto link = a.invite(team);
  (void)b.teams->join(*b.net, link, "Bob");

  tr_team::Link used = link;
  used.addrs = {b.address()};  // asked of a second member
  tr_team::Link expired = a.invite(team);
  expired.grant = signed_grant(key_of(9), team, expired.grant.invite, Role::member, "2001-01-01T00:00:00Z");
  tr_team::Link forged = a.invite(team);
  forged.grant = signed_grant(key_of(9), team, forged.grant.invite, Role::member, "2999-01-01T00:00:00Z");
  tr_team::Link nobody = a.invite(team);
  nobody.addrs.clear();
  tr_team::Link own = a.invite(team);
  own.addrs = {d.address()};

  const struct {
    const char* what;
    const NetHome& joiner;
    const tr_team::Link& link;
    std::string error;
  } cases[] = {
      {"used", d, used, "this invite was already used; ask an admin for a new one"},
      {"expired", d, expired, "this invite has expired; ask an admin for a new one"},
      {"forged", d, forged, "the invite is not valid (was the admin who made it removed?)"},
      {"no addresses", d, nobody, "the invite has no members to join through"},
      {"own device", d, own, "that invite is from this device"},
      {"already in", b, a.invite(team), "you're already in Docs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tr_test::message_of([&] { c.joiner.teams->join(*c.joiner.net, c.link, "Dee"); }), c.error) << c.what;
  }
  EXPECT_FALSE(fs::exists(d.teams->path(team)));
}

// A connection from the home to the other's team handler.
tr_net::Connection team_connection(const NetHome& from, const NetHome& to) {
  return tr_sync::connect(*from.node->endpoint(), to.address(), tr_team::kTeamAlpn);
}

// Frames on a stream, each read bounded.
struct Io : tr_sync::RecvStream, tr_sync::SendStream {
  tr_net::Stream& s;
  explicit Io(tr_net::Stream& st) : s(st) {}
  std::size_t read_some(std::span<std::uint8_t> into) override {
    auto got = s.read_some(into.size(), std::chrono::seconds(20));
    if (!got) return 0;
    std::copy(got->begin(), got->end(), into.begin());
    return got->size();
  }
  void write_all(std::span<const std::uint8_t> bytes) override { s.write(bytes); }
  void send(std::string_view json) {
    tr_sync::write_frame(*this, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  }
  std::string receive() {
    const auto bytes = tr_sync::read_frame(*this);
    return {bytes.begin(), bytes.end()};
  }
};

std::string ask(tr_net::Connection& conn, std::string_view json) {
  auto stream = conn.open_bi();
  Io io(stream);
  io.send(json);
  return io.receive();
}

TEST(TeamNet, TheServerRefusesOnTheOpenConnectionAndClosesOnBadInputAndAtItsLimit) {
  NetHome a("a"), x("x");
  const std::string team = a.teams->create("Docs", "Ann").id;
  const std::string request = tr_team::Request::empty(team).json();
  {
    auto conn = team_connection(x, a);
    for (int i = 0; i < 2; ++i) {
      const auto reply = tr_team::Reply::parse(ask(conn, request));
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.error, "you are not a member of this team");
    }
    EXPECT_FALSE(conn.close_reason());
    conn.close(0, "done");
  }
  const auto closed = [&](std::string_view json) {
    auto conn = team_connection(x, a);
    try {
      (void)ask(conn, json);
    } catch (const std::exception&) {
      // The close ends the exchange.
    }
    return conn.closed();
  };
  const auto bad = closed("{not json");
  EXPECT_EQ(bad.kind, tr_net::CloseKind::application);
  EXPECT_EQ(bad.code, 1U);
  EXPECT_EQ(bad.reason, "team sync failed");

  // How the server closed a new connection; on a busy machine the close may come before the
  // dial has finished, and then the dial's error carries it.
  const auto server_close = [&]() -> std::string {
    try {
      auto conn = team_connection(x, a);
      const auto c = conn.closed();
      return std::to_string(c.code) + " " + c.reason;
    } catch (const std::exception& e) {
      return tr_core::Error::from(e).chain();
    }
  };
  {
    // Beyond the connections served at once, another is closed at once. The connections above
    // are closed, but their serving may not have ended yet.
    ASSERT_TRUE(a.handler->wait_idle(std::chrono::seconds(20)));
    Limits limits({.connections_at_once = 1});
    auto held = team_connection(x, a);
    (void)ask(held, request);  // served, and held open
    EXPECT_THAT(server_close(), ::testing::EndsWith("1 team sync failed"));
    EXPECT_FALSE(held.close_reason());
    held.close(0, "done");
  }

  // An idle connection is closed at the limit.
  Limits limits({.serve = std::chrono::milliseconds(500)});
  EXPECT_THAT(server_close(), ::testing::EndsWith("1 team sync failed"));
}

// Whether the connection has ended within `limit`.
bool ends_within(const tr_net::Connection& conn, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!conn.close_reason() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return conn.close_reason().has_value();
}

// A connection whose one stream carries `bytes` and nothing more.
struct Sent {
  tr_net::Connection conn;
  tr_net::Stream stream;
};
Sent send_bytes(const NetHome& from, const NetHome& to, const std::vector<std::uint8_t>& bytes) {
  auto conn = team_connection(from, to);
  auto stream = conn.open_bi();
  stream.write(bytes);
  return {std::move(conn), std::move(stream)};
}

TEST(TeamNet, AStrangerIsServedBrieflyAndNoRequestIsReadPastWhatItCanHold) {
  NetHome a("a"), b("b"), x("x");
  const std::string team = a.teams->create("Docs", "Ann").id;
  (void)b.teams->join(*b.net, a.invite(team), "Bob");
  {
    // A header announcing more than the message can hold ends the connection at once, before
    // any of what it announced came.
    struct Case {
      std::string what;
      const NetHome& from;
      std::uint32_t announced;
    };
    const std::vector<Case> cases = {
        {"a stranger's first request", x, 64U * 1024U + 1U},
        {"a member's request", b, 16U * 1024U * 1024U + 1U},
    };
    for (const auto& c : cases) {
      auto sent = send_bytes(c.from, a, tr_test::header_of(c.announced));
      ASSERT_TRUE(ends_within(sent.conn, std::chrono::milliseconds(1500))) << c.what;
      EXPECT_EQ(sent.conn.close_reason()->reason, "team sync failed") << c.what;
    }
  }
  // A stranger that stalls is ended at its own short limit; a member keeps the whole of its own.
  Limits limits({.stranger = std::chrono::milliseconds(300)});
  auto stranger = send_bytes(x, a, {0, 0});
  auto member = send_bytes(b, a, {0, 0});
  ASSERT_TRUE(ends_within(stranger.conn, std::chrono::milliseconds(1500)));
  EXPECT_EQ(stranger.conn.close_reason()->reason, "team sync failed");
  EXPECT_FALSE(member.conn.close_reason());
  member.conn.close(0, "done");
}

TEST(TeamNet, StrangersHoldingEveryRoomTheyGetLeaveAMembersSyncItsOwn) {
  NetHome a("a"), b("b"), x("x"), y("y");
  const std::string team = a.teams->create("Docs", "Ann").id;
  (void)b.teams->join(*b.net, a.invite(team), "Bob");
  Limits limits({.connections_at_once = 2});
  std::vector<Sent> held;
  // On a busy machine the one turned away may be closed before its dial or its write has
  // finished; then that step's error carries the close.
  std::vector<std::string> refused;
  for (const NetHome* s : {&x, &y, &x}) {
    try {
      held.push_back(send_bytes(*s, a, {0, 0}));
    } catch (const std::exception& e) {
      refused.push_back(tr_core::Error::from(e).chain());
    }
  }
  for (const auto& r : refused) EXPECT_THAT(r, ::testing::EndsWith("1 team sync failed"));
  // The strangers' room holds two: one of the three is turned away at once.
  const auto ended = [&] {
    return std::ssize(refused) +
           std::count_if(held.begin(), held.end(), [](const Sent& h) { return h.conn.close_reason().has_value(); });
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (ended() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ended(), 1);
  EXPECT_EQ(b.sync_error(team, a), "");
  EXPECT_EQ(ended(), 1);
  for (auto& h : held) h.conn.close(0, "done");
}

TEST(TeamNet, StrangersFromOneAddressLeaveTheRestOfTheirRoomToOthers) {
  NetHome a("a"), c("c");
  const std::string team = a.teams->create("Docs", "Ann").id;
  // More strangers than the strangers' room holds, all from one address, dialling again whenever
  // they are ended: a newcomer from another address still joins.
  using Crowd = tr_test::StrangerCrowd;
  Crowd crowd(a.address(), std::string(tr_team::kTeamAlpn),
              {.count = 12, .move = Crowd::Move::stall, .from = {127, 0, 0, 2}});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (crowd.connected() < 12 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Those the room turned away dialled again meanwhile, so the count may be past 12 already.
  ASSERT_GE(crowd.connected(), 12);
  EXPECT_EQ(tr_test::error_of([&] { (void)c.teams->join(*c.net, a.invite(team), "Cy"); }), "(no error)");
  crowd.stop();
}

TEST(TeamNet, ANodeThatMissedTheSavedPortAlsoGivesTheSavedPortsAddresses) {
  NetHome a("a");
  const auto saved = a.node->endpoint()->bound_sockets().front().port;
  tr_core::config::SyncConfig settings;
  settings.relay = false;
  auto store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(a.dir / "tallowreach.db"));
  auto second = tr_sync::Node::start(a.dir.path(), {.settings = settings, .store = store});
  const tr_team::NodeNetwork net(second, a.teams);
  const auto own = net.address();
  const auto port = second->endpoint()->bound_sockets().front().port;
  ASSERT_NE(port, saved);
  std::set<std::uint16_t> ports;
  for (const auto& d : own.direct_addresses()) ports.insert(d.port);
  EXPECT_TRUE(ports.contains(saved));
  EXPECT_TRUE(ports.contains(port));
  EXPECT_EQ(tr_team::NodeNetwork(a.node, a.teams).address(), a.node->endpoint()->addr());
  second->shutdown();
}

TEST(TeamNet, TheDialerClosesWithItsReasonsAndALibraryRefusalIsOnlyReported) {
  NetHome a("a"), t("t");
  const std::string team = a.teams->create("Web", "Ann").id;
  (void)t.teams->join(*t.net, a.invite(team), "Tim");
  // Tim's device answers the first request with a scripted reply, or closes as a failing server does,
  // and tells how the dialer ended the connection.
  const auto scripted = [&](const std::optional<std::string>& reply) {
    auto ended = std::make_shared<std::promise<tr_net::CloseReason>>();
    t.node->shutdown();
    t.start("t", [reply, ended](tr_net::Connection c) {
      try {
        auto stream = c.accept_bi(std::chrono::seconds(20));
        Io io(stream);
        (void)io.receive();
        if (!reply) {
          c.close(1, "team sync failed");
          return;
        }
        io.send(*reply);
        ended->set_value(c.closed());
      } catch (const std::exception&) {
        ended->set_value(tr_net::CloseReason{tr_net::CloseKind::transport, 99, "the script failed"});
      }
    });
    return ended->get_future();
  };
  {
    auto ended = scripted(R"({"ok":false})");
    EXPECT_EQ(a.sync_error(team, t), "the member refused to sync");
    const auto close = ended.get();
    EXPECT_EQ(close.code, 0U);
    EXPECT_EQ(close.reason, "refused");
    EXPECT_EQ(a.teams->load(team).peers.at(t.id()).last_error, "the member refused to sync");
  }
  {
    (void)scripted(std::nullopt);
    const std::string error = a.sync_error(team, t);
    EXPECT_TRUE(error.starts_with("peer closed the stream: ")) << error;
  }
  {
    // Once Ann's log holds Tim's removal, Tim's answer is taken in and the connection closed.
    a.teams->remove(team, t.id());
    auto ended = scripted(R"({"ok":true})");
    EXPECT_EQ(a.sync_error(team, t), "that device is no longer in the team");
    const auto close = ended.get();
    EXPECT_EQ(close.reason, "not a member");
  }

  // A teammate without a team library refuses the library step alone.
  NetHome b("b"), c("c");
  const std::string docs = b.teams->create("Docs", "Bea").id;
  (void)c.teams->join(*c.net, b.invite(docs), "Cy");
  b.teams->set_library(nullptr);
  const std::string learned = c.record("the docs build needs Java 17.");
  const auto outcome = c.teams->sync_peer(c.net->dialer(), docs, b.id());
  ASSERT_TRUE(outcome.report) << outcome.error;
  EXPECT_EQ(outcome.report->library_error, "this device holds no team library");
  EXPECT_EQ(outcome.report->collections, 0U);
  EXPECT_EQ(outcome.report->sent, 1U);
  EXPECT_TRUE(b.holds(learned));
}

TEST(TeamNet, AnExchangeAbandonedAtItsLimitClosesItsConnectionAndHoldsNoLock) {
  NetHome a("a"), t("t");
  const std::string team = a.teams->create("Web", "Ann").id;
  (void)t.teams->join(*t.net, a.invite(team), "Tim");
  // Tim's device reads the request and never answers.
  auto ended = std::make_shared<std::promise<tr_net::CloseReason>>();
  t.node->shutdown();
  t.start("t", [ended](tr_net::Connection c) {
    try {
      auto stream = c.accept_bi(std::chrono::seconds(20));
      Io io(stream);
      (void)io.receive();
      ended->set_value(c.closed());  // the stream stays open meanwhile
    } catch (const std::exception&) {
      ended->set_value(tr_net::CloseReason{tr_net::CloseKind::transport, 99, "the script failed"});
    }
  });
  auto closed = ended->get_future();
  const auto outcome = a.teams->sync_peer(a.net->dialer(), team, t.id(), std::chrono::seconds(1));
  EXPECT_EQ(outcome.error, "sync timed out");
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(closed.get().kind, tr_net::CloseKind::application);
  bool changed = false;
  a.teams->locked(team, [&](tr_team::TeamFile&) { changed = true; });
  EXPECT_TRUE(changed);
  EXPECT_EQ(a.teams->load(team).peers.at(t.id()).last_error, "sync timed out");
}

std::string sha256_of(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return fmt::format("{:02x}", fmt::join(d, ""));
}

TEST(TeamNet, AFileComesFromTheNextTeammateWhenOneIsOffAndADamagedCopyIsRefused) {
  Limits limits({.connect = std::chrono::milliseconds(3000)});
  NetHome a("a"), b("b"), c("c");
  const std::string team = a.teams->create("Lib", "Ann").id;
  (void)b.teams->join(*b.net, a.invite(team), "Bob");
  (void)c.teams->join(*c.net, a.invite(team), "Cy");
  for (const auto* h : {&b, &c}) ASSERT_TRUE(h->teams->sync_peer(h->net->dialer(), team, a.id()).report);
  const std::string bytes = "# Notes\nhello\n";
  const std::string hash = sha256_of(bytes);
  a.shelf->files[hash] = {"", {team}};  // listed here, its bytes elsewhere

  EXPECT_EQ(tr_test::message_of([&] { tr_team::fetch_blob(*a.teams, *a.net, hash); }),
            "no such file in this team's library");  // Cy, the last one asked, holds nothing
  b.shelf->files[hash] = {"# Notes\nbye\n", {team}};
  c.shelf->files[hash] = {"# Notes\nbye\n", {team}};
  EXPECT_EQ(tr_test::message_of([&] { tr_team::fetch_blob(*a.teams, *a.net, hash); }),
            "a teammate sent a damaged file");
  c.shelf->files.erase(hash);
  EXPECT_EQ(tr_test::message_of([&] { tr_team::fetch_blob(*a.teams, *a.net, hash); }),
            "no such file in this team's library");  // the later answer wins over the damaged copy

  c.shelf->files[hash] = {bytes, {team}};
  b.node->shutdown();  // Bob is off line
  EXPECT_EQ(tr_team::fetch_blob(*a.teams, *a.net, hash), bytes);
  EXPECT_EQ(tr_test::message_of([&] { tr_team::fetch_blob(*a.teams, *a.net, "AB" + hash.substr(2)); }), "bad hash");

  // A library that fetches what it lacks while serving Cy gives up at once instead of dialling on.
  c.shelf->lacking = [&](std::string_view sha256) { return tr_team::fetch_blob(*c.teams, *c.net, sha256); };
  EXPECT_EQ(tr_test::message_of([&] { tr_team::fetch_blob(*a.teams, *a.net, hash); }),
            "the teammate fetcher does not run while serving a teammate");

  a.shelf->files.erase(hash);
  EXPECT_EQ(tr_test::message_of([&] { tr_team::fetch_blob(*a.teams, *a.net, hash); }),
            "no teammate has this file (or none is online)");
}

TEST(TeamNet, TheWholeFetchOfAFileEndsAtItsLimit) {
  NetHome a("a"), b("b");
  const std::string team = a.teams->create("Lib", "Ann").id;
  (void)b.teams->join(*b.net, a.invite(team), "Bob");
  ASSERT_TRUE(b.teams->sync_peer(b.net->dialer(), team, a.id()).report);
  const std::string hash = sha256_of("slow");
  a.shelf->files[hash] = {"", {team}};
  // Bob answers, but only after the limit.
  b.shelf->lacking = [](std::string_view) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return std::string("slow");
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      tr_test::message_of([&] { tr_team::fetch_blob_within(a.teams, a.net, hash, std::chrono::milliseconds(500)); }),
      "timed out fetching the file from teammates");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
