// A team of three homes on 127.0.0.1, their sync nodes serving the team protocol, 1,000 team
// learnings recorded on each: the first sync of every member with every teammate, then the same
// with nothing new, each with its time and the bytes of team frames on the wire; beside the first
// device sync and a sync with nothing new between two paired homes whose stores hold 3,000 tasks
// (30 goals of 100), as `tr sync now` runs it. A plain program; its last line is JSON.
//
//   team_sync_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "task_store.hpp"
#include "test_model.hpp"
#include "tr_core/store.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_sync/node.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_team/net/protocol.hpp"
#include "tr_test.hpp"
#include "tr_webtest/test_run.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

tr_net::EndpointAddr loopback(const tr_sync::Node& node) {
  tr_net::EndpointAddr a{node.endpoint()->id(), {}};
  a.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, node.endpoint()->bound_sockets().front().port));
  return a;
}

// The node's network with its own address on 127.0.0.1 only.
struct LoopbackNetwork : tr_team::NodeNetwork {
  using NodeNetwork::NodeNetwork;
  std::shared_ptr<tr_sync::Node> node;
  tr_net::EndpointAddr address() const override { return loopback(*node); }
};

tr_core::config::SyncConfig settings_of(const std::string& name) {
  tr_core::config::SyncConfig s;
  s.relay = false;
  s.device_name = name;
  return s;
}

struct Member {
  explicit Member(const std::string& name) {
    teams = std::make_shared<tr_team::Teams>(tr_team::Teams::open(tr_core::Home::at(dir.path()), dir / "ledger.db"));
    auto store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(dir / "tallowreach.db"));
    auto handler = std::make_shared<tr_team::Handler>(teams);
    node = tr_sync::Node::start(dir.path(),
                                {.settings = settings_of(name),
                                 .store = store,
                                 .protocols = {{std::string(tr_team::kTeamAlpn),
                                                [handler](tr_net::Connection c) { handler->accept(std::move(c)); }}}});
    net = std::make_shared<LoopbackNetwork>(node, teams);
    net->node = node;
  }
  void record(int n, const std::string& who) const {
    auto ledger = tr_memory::ledger::Ledger::open(teams->ledger());
    for (int i = 0; i < n; ++i) {
      const auto e = tr_memory::Episode::make(
          "me", tr_memory::Space::team, tr_memory::Kind::note, std::nullopt,
          "Learning " + std::to_string(i) + " of " + who + ": the staging deploy needs the cache warmed first.");
      ledger.insert(e, false);
    }
  }
  std::uint64_t bytes() const { return net->wire().sent + net->wire().received; }

  tr_test::TempDir dir;
  std::shared_ptr<tr_team::Teams> teams;
  std::shared_ptr<tr_sync::Node> node;
  std::shared_ptr<LoopbackNetwork> net;
};

// Every member syncs the team with every teammate, one after another; the time and the bytes
// that went out and came in on the dialling sides.
std::pair<double, std::uint64_t> round(const std::vector<Member*>& members, const std::string& team) {
  std::uint64_t before = 0;
  for (const auto* m : members) before += m->bytes();
  const auto t0 = Clock::now();
  for (const auto* m : members)
    for (const auto& [mate, outcome] : m->teams->sync_team(m->net->dialer(), team))
      if (!outcome.report) throw std::runtime_error(mate + ": " + outcome.error);
  const double ms = ms_since(t0);
  std::uint64_t after = 0;
  for (const auto* m : members) after += m->bytes();
  return {ms, after - before};
}

}  // namespace

int main() {
  tr_core::store::add_schema_steps(tr_webtest::add_schema);
  try {
    tr_test::use_test_model();
    Member a("a"), b("b"), c("c");
    const std::string team = a.teams->create("Bench", "Ann").id;
    const auto link = [&] {
      return tr_team::Link::decode(a.teams->invite(team, tr_team::log::Role::member, loopback(*a.node)).encode());
    };
    (void)b.teams->join(*b.net, link(), "Bob");
    (void)c.teams->join(*c.net, link(), "Cy");
    a.record(1000, "Ann");
    b.record(1000, "Bob");
    c.record(1000, "Cy");
    const std::vector<Member*> all{&a, &b, &c};
    const auto [first_ms, first_bytes] = round(all, team);
    const auto [quiet_ms, quiet_bytes] = round(all, team);
    std::size_t held = tr_memory::ledger::Ledger::open(c.teams->ledger()).count();
    for (auto* m : all) m->node->shutdown();

    // Two paired homes, as `tr sync now` syncs them.
    tr_test::TempDir home_x, home_y;
    {
      auto store = tr_core::store::Store::open(home_x.path() / "tallowreach.db");
      bench::fill_tasks(store, 30);
    }
    auto store_x =
        std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(home_x.path() / "tallowreach.db"));
    auto store_y =
        std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(home_y.path() / "tallowreach.db"));
    auto x = tr_sync::Node::start(home_x.path(), {.settings = settings_of("x"), .store = store_x});
    auto y = tr_sync::Node::start(home_y.path(), {.settings = settings_of("y"), .store = store_y});
    auto invite = x->invite();
    invite.addr = loopback(*x);
    const auto device_bytes = [&] { return x->bytes_sent() + y->bytes_sent(); };
    (void)y->pair(invite);
    auto b0 = device_bytes();
    auto t0 = Clock::now();
    const auto dev_first = y->sync_one(x->id());
    const double dev_first_ms = ms_since(t0);
    const auto dev_first_bytes = device_bytes() - b0;
    b0 = device_bytes();
    t0 = Clock::now();
    (void)y->sync_one(x->id());
    const double dev_quiet_ms = ms_since(t0);
    const auto dev_quiet_bytes = device_bytes() - b0;
    x->shutdown();
    y->shutdown();

    std::printf("%-52s %10s %12s\n", "measure", "time (s)", "bytes");
    std::printf("%-52s %10.2f %12llu\n", "team, 3 x 1,000 learnings: first sync (6 dials)", first_ms / 1e3,
                static_cast<unsigned long long>(first_bytes));
    std::printf("%-52s %10.2f %12llu\n", "team: sync with nothing new (6 dials)", quiet_ms / 1e3,
                static_cast<unsigned long long>(quiet_bytes));
    std::printf("%-52s %10.2f %12llu\n", "device sync, 3,000 tasks: first sync", dev_first_ms / 1e3,
                static_cast<unsigned long long>(dev_first_bytes));
    std::printf("%-52s %10.2f %12llu\n", "device sync: sync with nothing new", dev_quiet_ms / 1e3,
                static_cast<unsigned long long>(dev_quiet_bytes));
    std::printf("%s\n", nlohmann::json{{"team_first_s", first_ms / 1e3},
                                       {"team_first_bytes", first_bytes},
                                       {"team_quiet_s", quiet_ms / 1e3},
                                       {"team_quiet_bytes", quiet_bytes},
                                       {"learnings_held_by_c", held},
                                       {"device_first_s", dev_first_ms / 1e3},
                                       {"device_first_bytes", dev_first_bytes},
                                       {"device_first_upserted", dev_first.stats.upserted},
                                       {"device_quiet_s", dev_quiet_ms / 1e3},
                                       {"device_quiet_bytes", dev_quiet_bytes}}
                            .dump()
                            .c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "team_sync_bench: %s\n", e.what());
    return 1;
  }
}
