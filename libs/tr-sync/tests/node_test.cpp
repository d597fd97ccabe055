// Pairing and device sync between homes on this machine over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include <chrono>
#include <thread>

#include "probe_dialler.hpp"
#include "sync_home.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/base/unique_fd.hpp"
#include "tr_net/error.hpp"
#include "tr_replica/crdt.hpp"
#include "tr_sync/api.hpp"
#include "tr_sync/device_key.hpp"
#include "tr_sync/frame.hpp"
#include "tr_sync/replica_lock.hpp"

namespace tr_sync {

// How a failed expectation shows a joiner.
void PrintTo(const JoinedDevice& d, std::ostream* os) { *os << d.id << " (" << d.name << ")"; }

}  // namespace tr_sync

namespace {

using sync_test::SyncHome;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string names_of(const std::vector<tr_sync::DeviceView>& list) {
  std::string out;
  for (const auto& d : list) out += d.device.name + (d.this_device ? "*" : "") + (d.device.revoked_at ? "!" : "") + ",";
  return out;
}

using sync_test::seconds_since;

// How the node closed a connection that opened a stream and sent an empty frame. The close reaches the dialler at
// whichever step it comes: the handshake, the stream's opening, the write, or after them.
tr_net::CloseReason refusal_of(tr_net::Endpoint& from, const tr_net::EndpointAddr& to, std::string_view alpn) {
  try {
    auto conn = tr_sync::connect(from, to, alpn);
    auto stream = conn.open_bi();
    stream.write(std::string_view("\0\0\0\0", 4));
    return conn.closed();
  } catch (const tr_net::Error& e) {
    if (!e.close()) throw;
    return *e.close();
  }
}

TEST(DeviceSync, PairedHomesExchangeGoalsTasksAndDeletions) {
  SyncHome a("alpha");
  SyncHome b("beta");
  a.add_goal("ship the release", {"write notes", "tag"});
  const auto report = b.node->join(a.invite());
  EXPECT_EQ(report.peer, a.id());
  EXPECT_GE(report.rounds, 2U);
  EXPECT_EQ(b.goal_titles(), (std::set<std::string>{"ship the release"}));
  EXPECT_EQ(b.task_titles(), (std::set<std::string>{"write notes", "tag"}));

  // Both list both, each under the name it gave itself.
  EXPECT_EQ(names_of(a.node->devices()), a.id() < b.id() ? "alpha*,beta," : "beta,alpha*,");
  EXPECT_EQ(names_of(b.node->devices()), a.id() < b.id() ? "alpha,beta*," : "beta*,alpha,");

  // Both recorded the session; the inviting side kept the joiner's address, not only its id.
  EXPECT_TRUE(a.peer(b.id())->last_sync_at);
  EXPECT_EQ(a.peer(b.id())->last_error, std::nullopt);
  EXPECT_TRUE(b.peer(a.id())->last_sync_at);
  EXPECT_FALSE(tr_net::EndpointAddr::parse_json(a.peer(b.id())->addr).addrs.empty());

  // Changes go the other way, and deletions travel.
  const auto goal = b.add_goal("fix the roof", {"buy tiles"});
  auto results = a.node->sync_all();
  ASSERT_EQ(results.size(), 1U);
  ASSERT_TRUE(std::holds_alternative<tr_sync::SyncReport>(results[0].second))
      << std::get<std::string>(results[0].second);
  EXPECT_EQ(a.task_titles(), (std::set<std::string>{"write notes", "tag", "buy tiles"}));
  {
    std::lock_guard hold(a.store->lock);
    a.store->store->delete_open_tasks(goal);
  }
  (void)a.node->sync_one(b.id());
  EXPECT_EQ(b.task_titles(), (std::set<std::string>{"write notes", "tag"}));

  // A sync with nothing new settles in the same round on both sides.
  const auto quiet = b.node->sync_one(a.id());
  EXPECT_LE(quiet.rounds, 2U);
  EXPECT_EQ(quiet.stats.deleted, 0U);
}

TEST(DeviceSync, AnInvitePutsTheStoreIntoTheReplicaWhileItsCodeIsShown) {
  SyncHome a("alpha");
  a.add_goal("ship the release", {"write notes", "tag"});
  (void)a.invite();
  a.node->shutdown();  // waits for what the invite started
  auto replica = tr_replica::Replica::open(a.replica());
  auto& doc = replica.document();
  const auto tasks = doc.get(tr_replica::crdt::kRoot, "tasks");
  ASSERT_TRUE(tasks && tasks->is_map());
  EXPECT_EQ(doc.keys(*tasks->map()).size(), 2U);
}

TEST(DeviceSync, ForgedUsedOwnAndExpiredCodesAreRefused) {
  tr_sync::Limits quick;
  quick.token_life = std::chrono::milliseconds(1500);
  SyncHome a("alpha", quick);
  SyncHome b("beta");
  SyncHome c("gamma");
  const auto code = a.invite();

  EXPECT_EQ(tr_test::error_of([&] { a.node->join(code); }), "that pairing code is from this device");

  auto forged = code;
  forged.token = "00000000000000000000000000000000";
  EXPECT_EQ(tr_test::error_of([&] { b.node->join(forged); }),
            "pairing refused: the code was already used or has expired");

  (void)b.node->join(code);
  EXPECT_EQ(tr_test::error_of([&] { c.node->join(code); }),
            "pairing refused: the code was already used or has expired");
  // Nor may the device that used it present it again.
  EXPECT_EQ(tr_test::error_of([&] { b.node->pair(code); }),
            "pairing refused: the code was already used or has expired");

  const auto late = a.invite();
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  EXPECT_EQ(tr_test::error_of([&] { c.node->join(late); }),
            "pairing refused: the code was already used or has expired");
  EXPECT_EQ(names_of(a.node->devices()).find("gamma"), std::string::npos);
  // Refused pairings listed nothing and the codes of the command set decode the same way.
  EXPECT_EQ(tr_test::error_of([&] {
              tr_sync::api::handle(*c.node, "sync_join", {{"code", "tr1.+A"}});
            }),
            "pairing code is damaged: invalid symbol \"+\" at offset 0");
}

TEST(DeviceSync, WaitingForAJoinerEndsWhenItHasSyncedHere) {
  SyncHome a("alpha");
  SyncHome b("beta");
  const auto code = a.invite();
  const auto far = Clock::now() + std::chrono::minutes(10);
  auto waiting = std::async(std::launch::async, [&] { return a.node->wait_joined(code, far); });
  // Pairing alone is not joining: the joiner has yet to sync.
  (void)b.node->pair(code);
  const auto soon = Clock::now() + std::chrono::milliseconds(300);
  EXPECT_EQ(a.node->wait_joined(code, soon), std::nullopt);
  EXPECT_GE(Clock::now(), soon);
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  (void)b.node->sync_one(a.id());
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), (tr_sync::JoinedDevice{b.id(), "beta"}));
  EXPECT_TRUE(a.peer(b.id())->last_sync_at);
  // Once joined, the code stays joined for whoever asks.
  EXPECT_EQ(a.node->wait_joined(code, Clock::now()), (tr_sync::JoinedDevice{b.id(), "beta"}));
}

TEST(DeviceSync, WaitingForACodeNobodyUsesEndsAtTheDeadlineNotJoined) {
  SyncHome a("alpha");
  SyncHome b("beta");
  const auto unused = a.invite();
  const auto used = a.invite();
  auto other = std::async(std::launch::async, [&] { return b.node->join(used); });
  const auto deadline = Clock::now() + std::chrono::milliseconds(1500);
  EXPECT_EQ(a.node->wait_joined(unused, deadline), std::nullopt);
  EXPECT_GE(Clock::now(), deadline);
  // The other code's joiner has synced here, and this code is still not joined.
  EXPECT_EQ(a.node->wait_joined(used, Clock::now() + std::chrono::seconds(60)),
            (tr_sync::JoinedDevice{b.id(), "beta"}));
  EXPECT_EQ(a.node->wait_joined(unused, Clock::now()), std::nullopt);
  EXPECT_EQ(other.get().peer, a.id());
  // Another device's code is never joined here.
  EXPECT_EQ(b.node->wait_joined(unused, Clock::now() + std::chrono::milliseconds(100)), std::nullopt);
}

TEST(DeviceSync, AnUnpairedDeviceIsClosedWithNotPairedAndLeavesNoTrace) {
  SyncHome a("alpha");
  SyncHome b("beta");
  a.add_goal("private", {"secret task"});
  (void)b.node->join(a.invite());
  // The joiner's sync returns once it has read the last message; alpha saves its replica after that.
  ASSERT_TRUE(a.recorded_sync_with(b.id()));
  const std::string replica_before = tr_test::read_file(a.replica());

  // A stranger speaking the protocol: its first frame gets no answer, only the close.
  auto stranger = tr_net::Endpoint::bind({.key = tr_net::SecretKey::generate()});
  EXPECT_EQ(tr_net::describe(refusal_of(*stranger, a.loopback(), tr_sync::kSyncAlpn)), "closed by peer: 2 not paired");
  EXPECT_EQ(a.peer(stranger->id().to_string()), std::nullopt);
  EXPECT_EQ(tr_test::read_file(a.replica()), replica_before);
  stranger->close();

  // A node at the paired device's address with another key gets nothing either: the dial wants beta's key.
  const auto port = b.node->endpoint()->bound_sockets().front().port;
  b.node->shutdown();
  auto impostor = tr_net::Endpoint::bind(
      {.key = tr_net::SecretKey::generate(), .bind = tr_net::SocketAddr::v4({127, 0, 0, 1}, port)});
  auto served = std::make_shared<std::atomic<int>>(0);
  auto router = tr_net::Router::builder(impostor)
                    .accept(std::string(tr_sync::kSyncAlpn), [served](const tr_net::Connection&) { ++*served; })
                    .spawn();
  {
    std::lock_guard hold(a.store->lock);
    tr_net::EndpointAddr there{tr_net::EndpointId::parse(b.id()), {}};
    there.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, port));
    a.store->store->save_sync_peer(b.id(), there.to_json());
  }
  const std::string error = tr_test::error_of([&] { a.node->sync_one(b.id()); });
  EXPECT_TRUE(error.starts_with("could not reach the device: ")) << error;
  EXPECT_EQ(*served, 0);
  EXPECT_EQ(a.peer(b.id())->last_error, error);
  router.shutdown();
}

TEST(SyncNode, ThePortFileKeepsTheEndpointOnOnePortBetweenStarts) {
  tr_test::TempDir home;
  tr_core::config::SyncConfig settings;
  settings.relay = false;
  const auto start = [&] {
    auto store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(home / "tallowreach.db"));
    return tr_sync::Node::start(home.path(), {.settings = settings, .store = store});
  };
  const auto port_of = [](const tr_sync::Node& n) { return n.endpoint()->bound_sockets().front().port; };
  const fs::path file = home / "sync" / "port";
  std::uint16_t first = 0;
  std::string id;
  {
    auto node = start();
    first = port_of(*node);
    id = node->id();
    EXPECT_EQ(tr_test::read_file(file), std::to_string(first));
  }
  // The same key and port again; a line end after the number is fine.
  tr_test::write_file(file, std::to_string(first) + "\n");
  {
    auto node = start();
    EXPECT_EQ(port_of(*node), first);
    EXPECT_EQ(node->id(), id);
    EXPECT_EQ(node->missed_port(), std::nullopt);
    // Taken by another: the second node falls back to any port and the file keeps the number.
    auto other = start();
    EXPECT_NE(port_of(*other), first);
    EXPECT_EQ(other->missed_port(), first);
    EXPECT_EQ(tr_test::read_file(file), std::to_string(first) + "\n");
  }
  for (const std::string text : {"abc", "70000", ""}) {
    tr_test::write_file(file, text);
    auto node = start();
    EXPECT_EQ(tr_test::read_file(file), std::to_string(port_of(*node))) << text;
  }
  tr_test::write_file(file, "0");
  {
    auto node = start();
    EXPECT_EQ(tr_test::read_file(file), "0");
  }
  // A bad relay entry stops the node even with relays off.
  settings.relay_urls = {"nope"};
  EXPECT_EQ(tr_test::error_of([&] { start(); }), "sync.relay_urls: \"nope\" is not a URL: invalid relay URL: nope");
}

TEST(SyncNode, AHostsProtocolIsServedUnderItsNameAndItsFormerName) {
  tr_test::TempDir home;
  tr_core::config::SyncConfig settings;
  settings.relay = false;
  auto store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(home / "tallowreach.db"));
  const auto greet = [](tr_net::Connection c) {
    auto stream = c.accept_bi(std::chrono::seconds(10));
    stream.write(c.alpn());
    stream.finish();
    (void)c.closed();
  };
  auto node = tr_sync::Node::start(
      home.path(), {.settings = settings, .store = store, .protocols = {{"tallowreach/team/1", greet}}});
  SyncHome caller("caller");
  tr_net::EndpointAddr to{node->endpoint()->id(), {}};
  to.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, node->endpoint()->bound_sockets().front().port));
  for (const std::string alpn : {"tallowreach/team/1", "emberglade/team/1"}) {
    auto conn = caller.node->endpoint()->dial(to, alpn);
    auto stream = conn.open_bi();
    stream.write(std::string_view("?"));
    stream.finish();
    const auto got = stream.read_to_end(64, std::chrono::seconds(10));
    EXPECT_EQ(std::string(got.begin(), got.end()), alpn);
    conn.close(0, "done");
  }
}

TEST(SyncNode, AProtocolMadeFromTheEndpointAndTheTrustRuleIsServedFromTheStart) {
  tr_test::TempDir home;
  tr_core::config::SyncConfig settings;
  settings.relay = false;
  auto store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(home / "tallowreach.db"));
  SyncHome caller("caller");
  tr_sync::Node::Options options{.settings = settings, .store = store};
  options.protocols_of = [](const std::shared_ptr<tr_net::Endpoint>& endpoint, const tr_sync::Trust& trust) {
    // Answers with the endpoint's id and whether the caller is trusted.
    auto who = [id = endpoint->id().to_string(), trust](tr_net::Connection c) {
      auto stream = c.accept_bi(std::chrono::seconds(10));
      stream.write(id + (trust.is_trusted(c.remote_id().to_string()) ? " trusted" : " stranger"));
      stream.finish();
      (void)c.closed();
    };
    return std::vector<tr_sync::Node::Protocol>{{"tallowreach/agent/1", who}};
  };
  auto node = tr_sync::Node::start(home.path(), std::move(options));
  tr_net::EndpointAddr to{node->endpoint()->id(), {}};
  to.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, node->endpoint()->bound_sockets().front().port));
  auto conn = caller.node->endpoint()->dial(to, "tallowreach/agent/1");
  auto stream = conn.open_bi();
  stream.write(std::string_view("?"));
  stream.finish();
  const auto got = stream.read_to_end(256, std::chrono::seconds(10));
  EXPECT_EQ(std::string(got.begin(), got.end()), node->id() + " stranger");
  conn.close(0, "done");
}

TEST(SyncTrust, AgentsPairWithTheOneTimeTokensAndAreNeverDevices) {
  SyncHome a("alpha");
  SyncHome b("beta");
  (void)b.node->join(a.invite());
  auto trust = a.trust();
  const std::string agent = tr_net::SecretKey::generate().public_key().to_string();
  const std::string other = tr_net::SecretKey::generate().public_key().to_string();

  EXPECT_EQ(tr_test::error_of([&] { trust.pair_agent(a.invite().token, a.id(), "x"); }),
            "that pairing code is from this device");
  EXPECT_EQ(tr_test::error_of([&] { trust.pair_agent(a.invite().token, b.id(), "x"); }),
            "this key already belongs to a paired device; an agent needs its own");
  const std::string token = a.invite().token;
  EXPECT_EQ(trust.pair_agent(token, agent, "  builder  "), "alpha");
  EXPECT_EQ(tr_test::error_of([&] { trust.pair_agent(token, other, "y"); }),
            "the code was already used or has expired");
  (void)trust.pair_agent(a.invite().token, other, std::string(100, 'n'));
  // The used code pairs the agent no second time; a new one moves it to the end with its new name.
  EXPECT_EQ(tr_test::error_of([&] { trust.pair_agent(token, agent, "builder two"); }),
            "the code was already used or has expired");
  (void)trust.pair_agent(a.invite().token, agent, "builder two");
  const auto agents = trust.agents();
  ASSERT_EQ(agents.size(), 2U);
  EXPECT_EQ(agents[0].id, other);
  EXPECT_EQ(agents[0].name, std::string(64, 'n'));
  EXPECT_EQ(agents[1].id, agent);
  EXPECT_EQ(agents[1].name, "builder two");
  EXPECT_TRUE(agents[1].added_at.ends_with("+00:00")) << agents[1].added_at;
  EXPECT_TRUE(trust.is_agent(agent));
  EXPECT_FALSE(trust.is_trusted(agent));
  EXPECT_FALSE(trust.is_trusted(a.id()));
  EXPECT_TRUE(trust.is_trusted(b.id()));
  const std::string file = tr_test::read_file(a.dir / "sync" / "agents.json");
  EXPECT_NE(file.find("\n  {\n    \"id\": "), std::string::npos) << file;

  tr_test::write_file(a.dir / "sync" / "agents.json", "[{\"id\":\"x\"}]");
  EXPECT_FALSE(trust.is_agent(agent));
  EXPECT_TRUE(trust.agents().empty());
}

TEST(SyncTrust, NamesFromOtherDevicesLoseControlCharactersAndAreCut) {
  struct Case {
    std::string given;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"laptop", "laptop"},
      {"evil\x1b[2Jname\r\n", "evil[2Jname"},
      {"tab\there\x7f", "tabhere"},
      {"\u2028line\u0085", "line"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {"\u00e9" + std::string(70, 'y'), "\u00e9" + std::string(63, 'y')},
      {std::string("bad\xff\xfe") + "bytes", "badbytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(tr_sync::clean_name(c.given), c.kept) << c.given;

  // What a pairing stores on both sides.
  SyncHome a("desk\x1b]0;owned\x07");
  SyncHome b("lap\ntop" + std::string(80, 'p'));
  (void)b.node->join(a.invite());
  const std::string lap = "laptop" + std::string(58, 'p');
  EXPECT_NE(names_of(a.node->devices()).find(lap + ","), std::string::npos) << names_of(a.node->devices());
  EXPECT_NE(names_of(b.node->devices()).find("desk]0;owned,"), std::string::npos) << names_of(b.node->devices());
}

// Merges the other replica's file into this one in memory, as if a session had run.
void take_in(tr_replica::Replica& into, const std::filesystem::path& other) {
  auto from = tr_replica::Replica::open(other);
  tr_replica::crdt::SyncState s1;
  tr_replica::crdt::SyncState s2;
  for (int round = 0; round < 50; ++round) {
    auto m1 = into.sync_message(s1);
    if (m1) from.receive_sync_message(s2, *m1);
    auto m2 = from.sync_message(s2);
    if (m2) into.receive_sync_message(s1, *m2);
    if (!m1 && !m2) return;
  }
}

TEST(DeviceSync, ARevocationCannotBeUndoneThroughAThirdHome) {
  SyncHome a("alpha");
  SyncHome b("beta");
  SyncHome c("gamma");
  (void)b.node->join(a.invite());
  (void)c.node->join(a.invite());
  (void)b.node->sync_one(a.id());  // beta now lists gamma too
  {
    // beta and gamma know where the other is.
    std::lock_guard hb(b.store->lock);
    b.store->store->save_sync_peer(c.id(), c.loopback().to_json());
    std::lock_guard hc(c.store->lock);
    c.store->store->save_sync_peer(b.id(), b.loopback().to_json());
  }
  a.node->revoke(b.id());
  EXPECT_FALSE(a.trust().is_trusted(b.id()));

  // beta gets hold of the revocation, deletes it, and hands that to gamma, which has not seen it.
  {
    auto locked = tr_sync::open_replica_locked(b.replica());
    take_in(locked.replica, a.replica());
    ASSERT_FALSE(locked.replica.is_trusted(b.id()));
    locked.replica.readmit_device(b.id());
    locked.replica.save();
  }
  (void)b.node->sync_one(c.id());
  (void)c.node->sync_one(a.id());

  // alpha's merged document lost the mark, yet alpha still refuses beta, and puts the mark back.
  EXPECT_FALSE(a.trust().is_trusted(b.id()));
  const std::string error = tr_test::error_of([&] { b.node->sync_one(a.id()); });
  EXPECT_NE(error.find("not paired"), std::string::npos) << error;
  EXPECT_NE(names_of(a.node->devices()).find("beta!"), std::string::npos);
  (void)c.node->sync_one(a.id());
  EXPECT_NE(names_of(c.node->devices()).find("beta!"), std::string::npos);

  // Only a new pairing lifts it.
  (void)b.node->join(a.invite());
  EXPECT_TRUE(a.trust().is_trusted(b.id()));
}

TEST(DeviceSync, ASyncWithNothingNewWritesNothingAndAnotherWritersChangeIsKept) {
  SyncHome a("alpha");
  SyncHome b("beta");
  a.add_goal("ship the release", {"write notes", "tag"});
  (void)b.node->join(a.invite());
  (void)b.node->sync_one(a.id());
  // The responder is done once it lets go of the store.
  const auto settled = [&] { std::lock_guard hold(a.store->lock); };
  settled();
  const auto before_a = tr_test::file_state(a.replica());
  const auto before_b = tr_test::file_state(b.replica());
  const auto quiet = b.node->sync_one(a.id());
  settled();
  EXPECT_EQ(quiet.stats, tr_replica::ImportStats{});
  EXPECT_EQ(tr_test::file_state(a.replica()), before_a);
  EXPECT_EQ(tr_test::file_state(b.replica()), before_b);

  // Another writer adds a device to alpha's file under the lock, behind the copy alpha's node keeps.
  const std::string gamma(64, 'c');
  {
    auto locked = tr_sync::open_replica_locked(a.replica());
    locked.replica.add_device(gamma, "gamma", tr_core::time::now());
    locked.replica.save();
  }
  const auto listed = [&](const fs::path& replica) {
    for (const auto& d : tr_replica::Replica::open(replica).devices())
      if (d.id == gamma) return true;
    return false;
  };
  a.add_goal("fix the roof", {"buy tiles"});
  (void)b.node->sync_one(a.id());
  settled();
  EXPECT_TRUE(listed(a.replica()));
  EXPECT_TRUE(listed(b.replica()));
  EXPECT_EQ(b.task_titles(), (std::set<std::string>{"write notes", "tag", "buy tiles"}));
  {
    auto locked = tr_sync::open_replica_locked(a.replica());
    locked.replica.add_device(std::string(64, 'd'), "delta", tr_core::time::now());
    locked.replica.save();
  }
  (void)a.node->sync_one(b.id());
  EXPECT_NE(names_of(a.node->devices()).find("delta"), std::string::npos);
  EXPECT_NE(names_of(b.node->devices()).find("delta"), std::string::npos);
}

TEST(DeviceSync, ARevokedDeviceCannotLiftItsRevocationWithTheCodeItUsed) {
  SyncHome a("alpha");
  SyncHome b("beta");
  const auto code = a.invite();
  (void)b.node->join(code);
  a.node->revoke(b.id());

  // Within the code's life, by joining and by pairing alone.
  EXPECT_EQ(tr_test::error_of([&] { b.node->join(code); }),
            "pairing refused: the code was already used or has expired");
  EXPECT_EQ(tr_test::error_of([&] { b.node->pair(code); }),
            "pairing refused: the code was already used or has expired");
  EXPECT_FALSE(a.trust().is_trusted(b.id()));
  EXPECT_NE(names_of(a.node->devices()).find("beta!"), std::string::npos) << names_of(a.node->devices());
  const std::string error = tr_test::error_of([&] { b.node->sync_one(a.id()); });
  EXPECT_NE(error.find("not paired"), std::string::npos) << error;

  // A new code made on the device that revoked lifts it.
  (void)b.node->join(a.invite());
  EXPECT_TRUE(a.trust().is_trusted(b.id()));
}

bool replica_lock_held(const SyncHome& home) {
  const tr_core::UniqueFd fd(::open(tr_sync::lock_path(home.replica()).c_str(), O_RDONLY | O_CLOEXEC));
  return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
}

TEST(DeviceSync, ADeviceThatDiedMidSessionIsServedAtOnceWhenItDialsAgain) {
  SyncHome a("alpha");
  SyncHome b("beta");
  (void)b.node->join(a.invite());
  (void)a.add_goal("kept", {"first"});

  // beta's key opens a session, hears alpha's first answer and dies while alpha waits for its next frame.
  tr_test::ProbeDialler dying(b.dir / "sync" / "device.key", a.loopback(), tr_sync::kSyncAlpn);
  ASSERT_TRUE(dying.write(std::string_view("\0\0\0\0", 4)));
  const auto answer = dying.read_frame();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->empty());
  EXPECT_TRUE(replica_lock_held(a));
  dying.kill();

  // The next sync of the same device is served, well within the transport's idle time-out of the dead one.
  const auto report = b.node->sync_one(a.id());
  EXPECT_EQ(report.peer, a.id());
  EXPECT_EQ(b.goal_titles(), std::set<std::string>{"kept"});
  EXPECT_EQ(b.task_titles(), std::set<std::string>{"first"});
  EXPECT_TRUE(b.recorded_sync_with(a.id()));
  EXPECT_TRUE(a.recorded_sync_with(b.id()));
}

// A peer that accepts sync connections and streams and then does what `behave` says.
struct StubPeer {
  explicit StubPeer(std::function<void(tr_net::Connection&)> behave)
      : endpoint(tr_net::Endpoint::bind({.key = tr_net::SecretKey::generate()})),
        router(tr_net::Router::builder(endpoint)
                   .accept(std::string(tr_sync::kSyncAlpn),
                           [behave = std::move(behave)](tr_net::Connection c) { behave(c); })
                   .spawn()) {}
  ~StubPeer() { router.shutdown(); }
  tr_net::EndpointAddr addr() const {
    tr_net::EndpointAddr a{endpoint->id(), {}};
    a.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, endpoint->bound_sockets().front().port));
    return a;
  }
  std::shared_ptr<tr_net::Endpoint> endpoint;
  tr_net::Router router;
};

// Lists the peer as a paired device of the home, at the address.
void trust_peer(SyncHome& home, const tr_net::EndpointAddr& addr) {
  std::lock_guard hold(home.store->lock);
  auto locked = tr_sync::open_replica_locked(home.replica());
  locked.replica.add_device(home.id(), "home", std::chrono::system_clock::now());
  locked.replica.add_device(addr.id.to_string(), "stub", std::chrono::system_clock::now());
  locked.replica.save();
  home.store->store->save_sync_peer(addr.id.to_string(), addr.to_json());
}

// Frames on a transport stream.
struct Halves : tr_sync::RecvStream, tr_sync::SendStream {
  explicit Halves(tr_net::Stream& s) : stream(s) {}
  std::size_t read_some(std::span<std::uint8_t> into) override {
    auto got = stream.read_some(into.size());
    if (!got) return 0;
    std::copy(got->begin(), got->end(), into.begin());
    return got->size();
  }
  void write_all(std::span<const std::uint8_t> bytes) override { stream.write(bytes); }
  tr_net::Stream& stream;
};

TEST(DeviceSyncLimits, DialSessionAndRoundLimitsEndASyncWithTheirMessages) {
  tr_sync::Limits quick;
  quick.dial = std::chrono::milliseconds(1500);
  quick.session = std::chrono::milliseconds(3000);
  SyncHome a("alpha", quick);

  // A peer whose UDP port swallows everything: the dial runs out of its time.
  {
    tr_core::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&sin), &len), 0);
    tr_net::EndpointAddr addr{tr_net::SecretKey::generate().public_key(), {}};
    addr.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, ntohs(sin.sin_port)));
    trust_peer(a, addr);
    const auto start = Clock::now();
    EXPECT_EQ(tr_test::error_of([&] { a.node->sync_one(addr.id.to_string()); }), "timed out reaching the device");
    EXPECT_GE(seconds_since(start), 1.4);
    EXPECT_LT(seconds_since(start), 3.0);
  }
  // A peer that takes the stream and never answers: the session limit ends it, without "done".
  {
    auto seen = std::make_shared<std::promise<tr_net::CloseReason>>();
    StubPeer stall([seen](tr_net::Connection& c) {
      auto s = c.accept_bi();
      seen->set_value(c.closed());
    });
    trust_peer(a, stall.addr());
    const auto start = Clock::now();
    EXPECT_EQ(tr_test::error_of([&] { a.node->sync_one(stall.addr().id.to_string()); }), "sync timed out");
    EXPECT_GE(seconds_since(start), 2.9);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(a.peer(stall.addr().id.to_string())->last_error, "sync timed out");
    auto close = seen->get_future();
    ASSERT_EQ(close.wait_for(std::chrono::seconds(40)), std::future_status::ready);
    EXPECT_NE(close.get().reason, "done");
  }
  // A peer that always has more to say: the session gives up after 200 rounds, still saying "done".
  {
    auto rounds = std::make_shared<std::atomic<int>>(0);
    auto seen = std::make_shared<std::promise<tr_net::CloseReason>>();
    StubPeer chatty([rounds, seen](tr_net::Connection& c) {
      auto s = c.accept_bi();
      Halves io(s);
      auto doc = tr_replica::Replica::in_memory();
      try {
        for (;;) {
          (void)tr_sync::read_frame(io);
          tr_replica::crdt::SyncState fresh;
          ++*rounds;
          tr_sync::write_frame(io, *doc.sync_message(fresh));
        }
      } catch (const std::exception&) {
      }
      seen->set_value(c.closed());
    });
    tr_sync::Limits roomy;
    SyncHome b("beta", roomy);
    trust_peer(b, chatty.addr());
    const std::string before = tr_test::read_file(b.replica());
    EXPECT_EQ(tr_test::error_of([&] { b.node->sync_one(chatty.addr().id.to_string()); }),
              "sync did not settle after 200 rounds");
    EXPECT_EQ(*rounds, 200);
    EXPECT_EQ(tr_test::read_file(b.replica()), before);
    auto close = seen->get_future();
    ASSERT_EQ(close.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto reason = close.get();
    EXPECT_EQ(reason.code, 0U);
    EXPECT_EQ(reason.reason, "done");
  }
}

TEST(DeviceSyncLimits, ABusyResponderRefusesAfterFiveSecondsAndAStalledInitiatorIsCut) {
  tr_sync::Limits quick;
  quick.session = std::chrono::milliseconds(8000);
  SyncHome a("alpha", quick);
  SyncHome b("beta");
  (void)b.node->join(a.invite());

  // alpha's store is busy: beta's session is refused after 5 s with "sync failed".
  {
    std::unique_lock hold(a.store->lock);
    const auto start = Clock::now();
    const std::string error = tr_test::error_of([&] { b.node->sync_one(a.id()); });
    EXPECT_NE(error.find("1 sync failed"), std::string::npos) << error;
    EXPECT_GE(seconds_since(start), 4.9);
    EXPECT_LT(seconds_since(start), 7.0);
  }
  // alpha's store was taken at the moment of the refusal, so alpha recorded nothing.
  EXPECT_EQ(a.peer(b.id())->last_error, std::nullopt);
  EXPECT_NE(b.peer(a.id())->last_error, std::nullopt);

  // An initiator that opens the session and stalls is cut by alpha's session limit with code 1.
  const auto key = tr_sync::device_key(b.dir.path());
  b.node->shutdown();
  auto same_key = tr_net::Endpoint::bind({.key = key});
  auto conn = tr_sync::connect(*same_key, a.loopback(), tr_sync::kSyncAlpn);
  auto stream = conn.open_bi();
  stream.write(std::string_view("\0\0\0\0", 4));
  const auto start = Clock::now();
  const auto closed = conn.closed();
  EXPECT_EQ(closed.code, 1U);
  EXPECT_EQ(closed.reason, "sync failed");
  EXPECT_GE(seconds_since(start), 7.5);
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_EQ(a.peer(b.id())->last_error, "sync timed out");
  same_key->close();
}

TEST(DeviceSyncLimits, APairingRequestLargerThanAPairingMessageIsNotRead) {
  tr_sync::Limits quick;
  quick.pair_request = std::chrono::milliseconds(1500);
  SyncHome a("alpha", quick);
  auto stranger = tr_net::Endpoint::bind({.key = tr_net::SecretKey::generate()});
  {
    // A whole frame of a mebibyte, sent as fast as the responder takes it.
    const std::uint32_t size = 1U << 20U;
    std::string frame = {static_cast<char>(size >> 24U), static_cast<char>(size >> 16U), static_cast<char>(size >> 8U),
                         static_cast<char>(size)};
    frame += "{\"token\":\"" + std::string(size - 12, '1') + "\"}";
    auto conn = tr_sync::connect(*stranger, a.loopback(), tr_sync::kPairAlpn);
    auto stream = conn.open_bi();
    try {
      stream.write(frame);
      stream.finish();
    } catch (const std::exception&) {
      // The responder ended the connection before it all went out.
    }
    (void)conn.closed();
  }
  EXPECT_LT(a.node->bytes_received(), 64U * 1024U);
  SyncHome b("beta");
  EXPECT_EQ(tr_test::error_of([&] { b.node->join(a.invite()); }), "(no error)");
  stranger->close();
}

TEST(DeviceSyncLimits, PairingAdmitsAFewConnectionsAndGivesARequestItsTime) {
  tr_sync::Limits quick;
  quick.pair_request = std::chrono::milliseconds(2000);
  quick.pairing_at_once = 2;
  SyncHome a("alpha", quick);
  auto stranger = tr_net::Endpoint::bind({.key = tr_net::SecretKey::generate()});
  // Two connections that announce a large request and then send nothing more.
  std::vector<tr_net::Connection> stalled;
  std::vector<tr_net::Stream> streams;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(tr_sync::connect(*stranger, a.loopback(), tr_sync::kPairAlpn));
    streams.push_back(stalled.back().open_bi());
    streams.back().write(std::string_view("\x04\x00\x00\x00{", 5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A third is turned away at once.
  const auto start = Clock::now();
  EXPECT_EQ(tr_net::describe(refusal_of(*stranger, a.loopback(), tr_sync::kPairAlpn)), "closed by peer: 1 busy");
  EXPECT_LT(seconds_since(start), 1.5);
  // The stalled ones are dropped once their request's time has run out, and a real pairing works again.
  for (auto& c : stalled) {
    const auto ended = c.closed();
    EXPECT_NE(ended.kind, tr_net::CloseKind::local);
  }
  EXPECT_GE(seconds_since(start), 1.0);
  EXPECT_LT(seconds_since(start), 5.0);
  SyncHome b("beta");
  EXPECT_EQ(tr_test::error_of([&] { b.node->join(a.invite()); }), "(no error)");
  stranger->close();
}

}  // namespace
