// The automatic team sync: cycles that sync with every teammate and then back up, and exchanges
// abandoned when they run out of time.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "team_fixture.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

namespace {

using namespace team_fixture;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using tr_team::Teams;
namespace fs = std::filesystem;

struct Peer {
  tr_test::TempDir dir;
  Teams teams = Teams::open(tr_core::Home::at(dir.path()), dir / "ledger.db");
  const std::string& id() const { return teams.id(); }
};

// Where a connection to a peer stops answering: never, at its first reply or at its first final.
enum class Stall { never, reply, final };

// A connection in this process that can stall as a teammate that stopped answering does; it
// gives up only when abandoned, as a transport that closes the connection.
struct StallingPipe : tr_team::Channel {
  const Peer& from;
  const Peer& to;
  Stall stall;
  std::string last;
  std::mutex mutex;
  std::condition_variable changed;
  bool abandoned = false;
  StallingPipe(const Peer& f, const Peer& t, Stall s) : from(f), to(t), stall(s) {}
  void wait_if(Stall at) {
    std::unique_lock lock(mutex);
    if (stall == at) changed.wait(lock, [&] { return abandoned; });
    if (abandoned) throw tr_core::Error("the connection was closed");
  }
  std::string request(const std::string& json) override {
    wait_if(Stall::reply);
    last = json;
    return to.teams.answer_json(from.id(), json);
  }
  void finish(const std::string& json) override {
    wait_if(Stall::final);
    to.teams.take_final(from.id(), last, json);
  }
  void abandon() override {
    std::lock_guard lock(mutex);
    abandoned = true;
    changed.notify_all();
  }
};

// Dials the peers it knows, each with its stall and an extra delay before it answers; notes
// when each dial began.
struct Peers : tr_team::Dialer {
  const Peer& self;
  std::vector<const Peer*> online;
  std::map<std::string, Stall> stalls;
  std::map<std::string, milliseconds> slow;
  std::mutex mutex;
  std::vector<std::pair<std::string, steady_clock::time_point>> dials;
  explicit Peers(const Peer& s) : self(s) {}
  std::unique_ptr<tr_team::Channel> dial(const std::string&, const std::string& member) override {
    {
      std::lock_guard lock(mutex);
      dials.emplace_back(member, steady_clock::now());
    }
    if (auto it = slow.find(member); it != slow.end()) std::this_thread::sleep_for(it->second);
    for (const Peer* p : online)
      if (p->id() == member) {
        const auto it = stalls.find(member);
        return std::make_unique<StallingPipe>(self, *p, it == stalls.end() ? Stall::never : it->second);
      }
    throw tr_core::Error("the teammate could not be reached");
  }
  std::vector<std::pair<std::string, steady_clock::time_point>> dialed() {
    std::lock_guard lock(mutex);
    return dials;
  }
};

void join_team(const Peer& joiner, const Peer& admin, const std::string& team, const std::string& name) {
  const auto link = admin.teams.invite(
      team, Role::admin, tr_net::EndpointAddr::parse_json(fmt::format(R"({{"id":"{}","addrs":[]}})", admin.id())));
  StallingPipe pipe(joiner, admin, Stall::never);
  joiner.teams.join(link, name, admin.id(), pipe);
}

std::vector<fs::path> backup_files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".trbackup") out.push_back(e.path());
  return out;
}

TEST(TeamAutoSync, CyclesSyncEveryTeammateThenBackUpAndWaitTheIntervalAfterEachCycle) {
  Peer a;
  Peer b;
  Peer c;
  const auto team = a.teams.create("Web", "Ann").id;
  join_team(b, a, team, "Bob");
  join_team(c, a, team, "Cy");
  tr_test::TempDir cloud;
  a.teams.set_backup(team, cloud.path().string());
  // B makes the next entry; A learns of it only by syncing.
  b.teams.rename(team, "Web team");

  auto peers = std::make_shared<Peers>(a);
  peers->online = {&b, &c};
  peers->slow[c.id()] = milliseconds(300);
  const milliseconds every(400);
  auto store = std::make_shared<const Teams>(a.teams);
  const auto started = steady_clock::now();
  const auto task = Teams::spawn_auto_sync(store, peers, every);
  ASSERT_TRUE(task.wait_for_cycles(2, milliseconds(20'000)));

  const auto dials = peers->dialed();
  ASSERT_GE(dials.size(), 3U);
  EXPECT_EQ(dials[0].first, b.id());
  EXPECT_EQ(dials[1].first, c.id());
  EXPECT_EQ(dials[2].first, b.id());
  // The first cycle begins one interval after the start; the next one an interval after the
  // end of the first, which the slow teammate made longer.
  EXPECT_GE(dials[0].second - started, every);
  EXPECT_GE(dials[2].second - dials[1].second, every + milliseconds(300));

  const auto file = a.teams.load(team);
  EXPECT_EQ(file.log.state().name, "Web team");
  for (const auto* p : {&b, &c}) {
    const auto& status = file.peers.at(p->id());
    EXPECT_TRUE(status.last_sync_at.has_value());
    EXPECT_EQ(status.last_error, std::nullopt);
  }
  // The rename made a backup in the first cycle; the second found nothing new to write.
  EXPECT_EQ(backup_files_in(cloud.path()).size(), 1U);

  // Once the last other holder drops the store, the task ends at its next wake.
  store.reset();
  EXPECT_TRUE(task.wait_until_ended(milliseconds(20'000)));
}

TEST(TeamAutoSync, AStalledExchangeIsAbandonedAtItsLimitAndTheTeamFileStaysWhole) {
  for (const Stall at : {Stall::reply, Stall::final}) {
    SCOPED_TRACE(at == Stall::reply ? "stalled before its reply" : "stalled before its final");
    Peer a;
    Peer b;
    Peer c;
    const auto team = a.teams.create("Web", "Ann").id;
    join_team(b, a, team, "Bob");
    join_team(c, a, team, "Cy");
    Peers peers(a);
    peers.online = {&b, &c};
    ASSERT_TRUE(a.teams.sync_peer(peers, team, b.id()).report);
    const auto synced_at = a.teams.load(team).peers.at(b.id()).last_sync_at;
    ASSERT_TRUE(synced_at.has_value());
    b.teams.rename(team, "Web team");

    peers.stalls[b.id()] = at;
    // Long enough for C's whole exchange on a busy machine: only the stalled one may run out.
    const milliseconds limit(2'000);
    const auto started = steady_clock::now();
    const auto results = a.teams.sync_team(peers, team, limit);
    const auto took = steady_clock::now() - started;
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(results[0].second.error, "sync timed out");
    EXPECT_FALSE(results[0].second.report);
    ASSERT_TRUE(results[1].second.report) << results[1].second.error;
    EXPECT_GE(took, limit);
    EXPECT_LT(took, milliseconds(10'000));

    const auto file = a.teams.load(team);
    EXPECT_EQ(file.peers.at(b.id()).last_error, "sync timed out");
    EXPECT_EQ(file.peers.at(b.id()).last_sync_at, synced_at);
    EXPECT_EQ(file.peers.at(c.id()).last_error, std::nullopt);
    // Stalled before its reply, nothing of B arrived; stalled before its final, B's reply was
    // taken in whole.
    EXPECT_EQ(file.log.state().name, at == Stall::reply ? "Web" : "Web team");
    EXPECT_EQ(file.log.entries.size(), at == Stall::reply ? 3U : 4U);
  }
}

}  // namespace
