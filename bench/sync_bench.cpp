// Pairing and the first device sync of a store of 10,000 tasks between two
// homes on 127.0.0.1 through their sync nodes, then a sync with nothing new,
// each with its time, the processor time of each side, the rows the joining
// side's import applied and the bytes on the wire (counted by the nodes),
// beside copying the store's SQLite file. The inviting node runs in a child
// process, so each side's processor time is its own process's. A plain
// program; its last line is JSON.
//
//   sync_bench
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Side {
  std::shared_ptr<tr_sync::SharedStore> store;
  std::shared_ptr<tr_sync::Node> node;
};

Side start(const fs::path& home, const std::string& name) {
  tr_core::config::SyncConfig settings;
  settings.relay = false;
  settings.device_name = name;
  auto store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(home / "tallowreach.db"));
  return {store, tr_sync::Node::start(home, {.settings = settings, .store = store})};
}

std::string read_line(FILE* f) {
  std::string line;
  for (int c = std::fgetc(f); c != EOF && c != '\n'; c = std::fgetc(f)) line += static_cast<char>(c);
  return line;
}

// The inviting side: writes its pairing code, then answers each "m" with its processor time and the bytes it sent
// once the session it serves has let go of the store, and ends at anything else.
[[noreturn]] void serve(const fs::path& home, FILE* in, FILE* out) {
  int rc = 0;
  try {
    auto side = start(home, "alpha");
    auto invite = side.node->invite();
    invite.addr.addrs.clear();
    invite.addr.addrs.insert(
        tr_net::SocketAddr::v4({127, 0, 0, 1}, side.node->endpoint()->bound_sockets().front().port));
    std::fprintf(out, "%s\n", invite.encode().c_str());
    std::fflush(out);
    for (std::string cmd = read_line(in); cmd == "m"; cmd = read_line(in)) {
      { std::lock_guard hold(side.store->lock); }
      std::fprintf(out, "%.3f %llu\n", cpu_ms(), static_cast<unsigned long long>(side.node->bytes_sent()));
      std::fflush(out);
    }
    side.node->shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_bench (inviting side): %s\n", e.what());
    rc = 1;
  }
  std::fflush(stderr);
  ::_exit(rc);
}

struct Mark {
  double cpu_ms = 0;
  std::uint64_t bytes = 0;
};

Mark ask(FILE* to, FILE* from) {
  std::fputs("m\n", to);
  std::fflush(to);
  Mark m;
  const std::string line = read_line(from);
  char* end = nullptr;
  m.cpu_ms = std::strtod(line.c_str(), &end);
  char* rest = nullptr;
  m.bytes = std::strtoull(end, &rest, 10);
  if (end == line.c_str() || rest == end) throw std::runtime_error("the inviting side did not answer");
  return m;
}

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

    // Forked before any thread starts.
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(home_a.path(), ::fdopen(down[0], "r"), ::fdopen(up[1], "w"));
    }
    ::close(down[0]);
    ::close(up[1]);
    FILE* to = ::fdopen(down[1], "w");
    FILE* from = ::fdopen(up[0], "r");
    const auto invite = tr_sync::Invite::decode(read_line(from));
    auto b = start(home_b.path(), "beta");

    auto a0 = ask(to, from);
    auto c0 = cpu_ms();
    t0 = Clock::now();
    const auto first = b.node->join(invite);
    const double first_ms = ms_since(t0);
    auto c1 = cpu_ms();
    auto a1 = ask(to, from);
    const auto first_bytes = a1.bytes - a0.bytes + b.node->bytes_sent();

    const auto sent_before = b.node->bytes_sent();
    t0 = Clock::now();
    const auto again = b.node->sync_one(invite.addr.id.to_string());
    const double again_ms = ms_since(t0);
    auto c2 = cpu_ms();
    auto a2 = ask(to, from);
    const auto again_bytes = a2.bytes - a1.bytes + b.node->bytes_sent() - sent_before;

    std::fputs("q\n", to);
    std::fflush(to);
    int status = 0;
    ::waitpid(child, &status, 0);
    b.node->shutdown();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the inviting side failed");

    std::printf("%-36s %10s %12s %12s %10s %12s\n", "measure", "time (ms)", "cpu a (ms)", "cpu b (ms)", "applied",
                "bytes");
    std::printf("%-36s %10.1f %12s %12s %10s %12llu\n", "copy the SQLite file", copy_ms, "", "", "",
                static_cast<unsigned long long>(db_bytes));
    std::printf("%-36s %10.1f %12.1f %12.1f %10llu %12llu\n", "pair and first sync (10,000 tasks)", first_ms,
                a1.cpu_ms - a0.cpu_ms, c1 - c0, static_cast<unsigned long long>(first.stats.upserted),
                static_cast<unsigned long long>(first_bytes));
    std::printf("%-36s %10.1f %12.1f %12.1f %10llu %12llu\n", "sync with nothing new", again_ms, a2.cpu_ms - a1.cpu_ms,
                c2 - c1, static_cast<unsigned long long>(again.stats.upserted),
                static_cast<unsigned long long>(again_bytes));
    std::printf("%s\n", nlohmann::json{{"copy_ms", copy_ms},
                                       {"db_bytes", db_bytes},
                                       {"first_sync_ms", first_ms},
                                       {"first_sync_cpu_a_ms", a1.cpu_ms - a0.cpu_ms},
                                       {"first_sync_cpu_b_ms", c1 - c0},
                                       {"first_sync_bytes", first_bytes},
                                       {"first_sync_rounds", first.rounds},
                                       {"first_sync_upserted", first.stats.upserted},
                                       {"quiet_sync_ms", again_ms},
                                       {"quiet_sync_cpu_a_ms", a2.cpu_ms - a1.cpu_ms},
                                       {"quiet_sync_cpu_b_ms", c2 - c1},
                                       {"quiet_sync_bytes", again_bytes},
                                       {"quiet_sync_rounds", again.rounds},
                                       {"quiet_sync_upserted", again.stats.upserted},
                                       {"quiet_sync_deleted", again.stats.deleted},
                                       {"quiet_sync_reindexed", again.stats.reindexed}}
                            .dump()
                            .c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_bench: %s\n", e.what());
    return 1;
  }
}
