// Pairing and the first device sync of a store of 10,000 tasks between two
// homes on 127.0.0.1 through their sync nodes, then a sync with nothing new,
// each with its time and the bytes on the wire (counted by the nodes), beside
// copying the store's SQLite file. A plain program; its last line is JSON.
//
//   sync_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "task_store.hpp"
#include "test_model.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/store.hpp"
#include "tr_sync/node.hpp"
#include "tr_test.hpp"
#include "tr_webtest/test_run.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::shared_ptr<tr_sync::Node> start(const fs::path& home, const std::string& name) {
  tr_core::config::SyncConfig settings;
  settings.relay = false;
  settings.device_name = name;
  auto store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(home / "tallowreach.db"));
  return tr_sync::Node::start(home, {.settings = settings, .store = store});
}

// What both sides wrote on their streams (frames of the pairing and sync protocols).
std::uint64_t wire_bytes(const tr_sync::Node& a, const tr_sync::Node& b) { return a.bytes_sent() + b.bytes_sent(); }

}  // namespace

int main() {
  // The schema the executable's entry hands over: the replica copies the test runs too.
  tr_core::store::add_schema_steps(tr_core::webtest::add_schema);
  try {
    tr_test::use_test_model();
    tr_test::TempDir home_a, home_b, copy;
    {
      auto store = tr_core::store::Store::open(home_a.path() / "tallowreach.db");
      bench::fill_ten_thousand_tasks(store);
    }
    const auto db_bytes = fs::file_size(home_a.path() / "tallowreach.db");
    auto t0 = Clock::now();
    fs::copy_file(home_a.path() / "tallowreach.db", copy.path() / "tallowreach.db");
    const double copy_ms = ms_since(t0);

    auto a = start(home_a.path(), "alpha");
    auto b = start(home_b.path(), "beta");
    auto invite = a->invite();
    invite.addr.addrs.clear();
    invite.addr.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, a->endpoint()->bound_sockets().front().port));

    t0 = Clock::now();
    const auto first = b->join(invite);
    const double first_ms = ms_since(t0);
    const auto first_bytes = wire_bytes(*a, *b);

    t0 = Clock::now();
    const auto again = b->sync_one(a->id());
    const double again_ms = ms_since(t0);
    const auto again_bytes = wire_bytes(*a, *b) - first_bytes;

    std::printf("%-40s %12s %14s\n", "measure", "time (ms)", "bytes");
    std::printf("%-40s %12.1f %14llu\n", "copy the SQLite file", copy_ms, static_cast<unsigned long long>(db_bytes));
    std::printf("%-40s %12.1f %14llu\n", "pair and first sync (10,000 tasks)", first_ms,
                static_cast<unsigned long long>(first_bytes));
    std::printf("%-40s %12.1f %14llu\n", "sync with nothing new", again_ms,
                static_cast<unsigned long long>(again_bytes));
    std::printf("%s\n", nlohmann::json{{"copy_ms", copy_ms},
                                       {"db_bytes", db_bytes},
                                       {"first_sync_ms", first_ms},
                                       {"first_sync_bytes", first_bytes},
                                       {"first_sync_rounds", first.rounds},
                                       {"first_sync_upserted", first.stats.upserted},
                                       {"quiet_sync_ms", again_ms},
                                       {"quiet_sync_bytes", again_bytes},
                                       {"quiet_sync_rounds", again.rounds},
                                       {"quiet_sync_upserted", again.stats.upserted},
                                       {"quiet_sync_reindexed", again.stats.reindexed}}
                            .dump()
                            .c_str());
    a->shutdown();
    b->shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_bench: %s\n", e.what());
    return 1;
  }
}
