// Pairing and the first device sync of a store of 10,000 tasks between two
// homes on 127.0.0.1 through their sync nodes, the code used at once and, on
// another pair of homes, 2 s after it was shown, then a sync with nothing new,
// each with its time, the processor time of each side, the rows the joining
// side's import applied and the bytes on the wire (counted by the nodes),
// beside copying the store's SQLite file. The inviting node runs in a child
// process, so each side's processor time is its own process's. Then the same
// sync with nothing new as the user runs it: whole `tr sync now` processes of
// the joining home against the inviting node, 9 timed after one untimed, with
// each one's processor time and the inviting side's. TR_BENCH_BASELINE, when
// set, names another build's `tr` (or the folder holding it), run in turn with
// this build's on a pair of homes of its own. A plain program; its last line
// is JSON.
//
//   sync_bench
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "task_store.hpp"
#include "test_model.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/store.hpp"
#include "tr_sync/node.hpp"
#include "tr_test.hpp"
#include "tr_webtest/test_run.hpp"

extern char** environ;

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

// The inviting side: at "i" writes its pairing code and then its processor time and the bytes it sent, then
// answers each "m" with those once the session it serves has let go of the store, and ends at anything else.
[[noreturn]] void serve(const fs::path& home, FILE* in, FILE* out) {
  int rc = 0;
  try {
    auto side = start(home, "alpha");
    const auto mark = [&] {
      std::fprintf(out, "%.3f %llu\n", cpu_ms(), static_cast<unsigned long long>(side.node->bytes_sent()));
      std::fflush(out);
    };
    if (read_line(in) != "i") ::_exit(0);
    auto invite = side.node->invite();
    invite.addr.addrs.clear();
    invite.addr.addrs.insert(
        tr_net::SocketAddr::v4({127, 0, 0, 1}, side.node->endpoint()->bound_sockets().front().port));
    std::fprintf(out, "%s\n", invite.encode().c_str());
    mark();
    for (std::string cmd = read_line(in); cmd == "m"; cmd = read_line(in)) {
      { std::lock_guard hold(side.store->lock); }
      mark();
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

Mark read_mark(FILE* from) {
  Mark m;
  const std::string line = read_line(from);
  char* end = nullptr;
  m.cpu_ms = std::strtod(line.c_str(), &end);
  char* rest = nullptr;
  m.bytes = std::strtoull(end, &rest, 10);
  if (end == line.c_str() || rest == end) throw std::runtime_error("the inviting side did not answer");
  return m;
}

Mark ask(FILE* to, FILE* from) {
  std::fputs("m\n", to);
  std::fflush(to);
  return read_mark(from);
}

// The inviting side in its own process; once asked, its pairing code and its marks when the code was shown.
struct Inviter {
  pid_t pid;
  FILE* to;
  FILE* from;
  std::optional<tr_sync::Invite> invite;
  Mark shown{};

  void make_invite() {
    std::fputs("i\n", to);
    std::fflush(to);
    invite = tr_sync::Invite::decode(read_line(from));
    shown = read_mark(from);
  }
};

Inviter spawn_inviter(const fs::path& home) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    serve(home, ::fdopen(down[0], "r"), ::fdopen(up[1], "w"));
  }
  ::close(down[0]);
  ::close(up[1]);
  return {pid, ::fdopen(down[1], "w"), ::fdopen(up[0], "r"), std::nullopt, {}};
}

// A person reads the code on one device and enters it on the other: the inviting side's node runs meanwhile.
constexpr auto kPersonPause = std::chrono::seconds(2);

struct FirstSync {
  double ms = 0, cpu_a_ms = 0, cpu_b_ms = 0;
  std::uint64_t bytes = 0;
  tr_sync::SyncReport report{};
};

// The joining side's node pairs with the inviter's code and syncs; the inviting side's processor time counts from
// when it showed the code.
FirstSync first_sync(Side& b, Inviter& inviter) {
  const auto c0 = cpu_ms();
  const auto sent0 = b.node->bytes_sent();
  const auto t0 = Clock::now();
  FirstSync f;
  f.report = b.node->join(*inviter.invite);
  f.ms = ms_since(t0);
  f.cpu_b_ms = cpu_ms() - c0;
  const auto a1 = ask(inviter.to, inviter.from);
  f.cpu_a_ms = a1.cpu_ms - inviter.shown.cpu_ms;
  f.bytes = a1.bytes - inviter.shown.bytes + b.node->bytes_sent() - sent0;
  return f;
}

void end_inviter(const Inviter& i) {
  std::fputs("q\n", i.to);
  std::fflush(i.to);
  int status = 0;
  ::waitpid(i.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the inviting side failed");
}

// One `tr sync …` of the home: its wall time, its processor time and its exit status.
struct Process {
  double ms = 0;
  double cpu_ms = 0;
  int status = -1;
};

Process run_tr(const std::string& exe, const fs::path& home, const std::vector<std::string>& args) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    if (!kv.starts_with("TALLOWREACH_HOME=") && !kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env_text.push_back(kv);
  }
  env_text.push_back("TALLOWREACH_HOME=" + home.string());
  env_text.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + tr_test::kNoSessionBus);
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  rusage use{};
  while (::wait4(pid, &status, 0, &use) < 0 && errno == EINTR) {
  }
  Process p;
  p.ms = ms_since(t0);
  const auto tv_ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
  };
  p.cpu_ms = tv_ms(use.ru_utime) + tv_ms(use.ru_stime);
  p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// This build's `tr`, and the baseline's when one is given.
std::vector<std::pair<std::string, std::string>> executables() {
  std::vector<std::pair<std::string, std::string>> out{{"tr sync now", (tr_test::bin_dir() / "tr").string()}};
  if (const char* other = std::getenv("TR_BENCH_BASELINE"); other != nullptr && *other != '\0') {
    std::error_code ec;
    const fs::path given = fs::absolute(other, ec);
    out.emplace_back("tr sync now (baseline)", (fs::is_directory(given, ec) ? given / "tr" : given).string());
  }
  return out;
}

struct Timed {
  std::vector<double> ms, cpu_ms, cpu_a_ms;
};

}  // namespace

int main() {
  // The schema the executable's entry hands over: the replica copies the test runs too.
  tr_core::store::add_schema_steps(tr_webtest::add_schema);
  try {
    tr_test::use_test_model();
    tr_test::TempDir home_a, home_b, copy, home_later, home_later_b;
    {
      auto store = tr_core::store::Store::open(home_a.path() / "tallowreach.db");
      bench::fill_ten_thousand_tasks(store);
    }
    const auto db_bytes = fs::file_size(home_a.path() / "tallowreach.db");
    auto t0 = Clock::now();
    fs::copy_file(home_a.path() / "tallowreach.db", copy.path() / "tallowreach.db");
    const double copy_ms = ms_since(t0);

    // A baseline may not read the files this build writes: it has a pair of homes of its own, the inviting one a
    // copy of this one's store, the joining one paired by the baseline's `tr sync join`.
    const auto exes = executables();
    std::vector<tr_test::TempDir> baseline_homes(2 * (exes.size() - 1));
    for (std::size_t e = 1; e < exes.size(); ++e)
      fs::copy_file(home_a.path() / "tallowreach.db", baseline_homes[2 * (e - 1)] / "tallowreach.db");
    fs::copy_file(home_a.path() / "tallowreach.db", home_later.path() / "tallowreach.db");
    // Forked before any thread starts; each makes its code only when asked.
    std::vector<Inviter> inviters{spawn_inviter(home_a.path())};
    for (std::size_t e = 1; e < exes.size(); ++e) inviters.push_back(spawn_inviter(baseline_homes[2 * (e - 1)].path()));
    auto later = spawn_inviter(home_later.path());
    FILE* to = inviters[0].to;
    FILE* from = inviters[0].from;
    auto b = start(home_b.path(), "beta");

    // Joined at once: the code is used as soon as it is shown.
    inviters[0].make_invite();
    const auto& invite = *inviters[0].invite;
    const auto first = first_sync(b, inviters[0]);
    auto a1 = ask(to, from);
    auto c1 = cpu_ms();

    const auto sent_before = b.node->bytes_sent();
    t0 = Clock::now();
    const auto again = b.node->sync_one(invite.addr.id.to_string());
    const double again_ms = ms_since(t0);
    auto c2 = cpu_ms();
    auto a2 = ask(to, from);
    const auto again_bytes = a2.bytes - a1.bytes + b.node->bytes_sent() - sent_before;

    // Joined as a person joins: the code is entered on the other device a little after it is shown.
    FirstSync joined_later;
    {
      later.make_invite();
      std::this_thread::sleep_for(kPersonPause);
      auto d = start(home_later_b.path(), "beta");
      joined_later = first_sync(d, later);
      d.node->shutdown();
      end_inviter(later);
    }

    // The joining home as `tr` finds it: its node ended, its settings in its config file.
    b.node->shutdown();
    b = {};
    tr_test::write_file(home_b / "config.toml", "[sync]\nrelay = false\ndevice_name = \"beta\"\n");
    std::vector<fs::path> homes{home_b.path()};
    for (std::size_t e = 1; e < exes.size(); ++e) {
      const auto& h = baseline_homes[2 * e - 1];
      tr_test::write_file(h / "config.toml", "[sync]\nrelay = false\ndevice_name = \"beta\"\n");
      inviters[e].make_invite();
      if (run_tr(exes[e].second, h.path(), {"sync", "join", inviters[e].invite->encode()}).status != 0)
        throw std::runtime_error(exes[e].second + " sync join failed");
      homes.push_back(h.path());
    }
    std::vector<Timed> timed(exes.size());
    constexpr int kProcesses = 9;
    for (int run = 0; run <= kProcesses; ++run) {
      for (std::size_t e = 0; e < exes.size(); ++e) {
        const auto before = ask(inviters[e].to, inviters[e].from);
        const auto p = run_tr(exes[e].second, homes[e], {"sync", "now"});
        const auto after = ask(inviters[e].to, inviters[e].from);
        if (p.status != 0)
          throw std::runtime_error(exes[e].second + " sync now ended with status " + std::to_string(p.status));
        if (run == 0) continue;  // the untimed first
        timed[e].ms.push_back(p.ms);
        timed[e].cpu_ms.push_back(p.cpu_ms);
        timed[e].cpu_a_ms.push_back(after.cpu_ms - before.cpu_ms);
      }
    }

    for (const auto& i : inviters) end_inviter(i);

    std::printf("%-36s %10s %12s %12s %10s %12s\n", "measure", "time (ms)", "cpu a (ms)", "cpu b (ms)", "applied",
                "bytes");
    std::printf("%-36s %10.1f %12s %12s %10s %12llu\n", "copy the SQLite file", copy_ms, "", "", "",
                static_cast<unsigned long long>(db_bytes));
    for (const auto& [what, f] :
         {std::pair{"pair and first sync (10,000 tasks)", &first},
          std::pair{"the same, joined 2 s after the code", static_cast<const FirstSync*>(&joined_later)}}) {
      std::printf("%-36s %10.1f %12.1f %12.1f %10llu %12llu\n", what, f->ms, f->cpu_a_ms, f->cpu_b_ms,
                  static_cast<unsigned long long>(f->report.stats.upserted), static_cast<unsigned long long>(f->bytes));
    }
    std::printf("%-36s %10.1f %12.1f %12.1f %10llu %12llu\n", "sync with nothing new", again_ms, a2.cpu_ms - a1.cpu_ms,
                c2 - c1, static_cast<unsigned long long>(again.stats.upserted),
                static_cast<unsigned long long>(again_bytes));
    nlohmann::json processes = nlohmann::json::object();
    for (std::size_t e = 0; e < exes.size(); ++e) {
      const auto& t = timed[e];
      std::printf("%-36s %10.1f %12.1f %12.1f   (medians of %d; wall %.1f to %.1f)\n", exes[e].first.c_str(),
                  median(t.ms), median(t.cpu_a_ms), median(t.cpu_ms), kProcesses,
                  *std::min_element(t.ms.begin(), t.ms.end()), *std::max_element(t.ms.begin(), t.ms.end()));
      processes[e == 0 ? "tr_sync_now" : "tr_sync_now_baseline"] = {{"ms", t.ms},
                                                                    {"cpu_ms", t.cpu_ms},
                                                                    {"cpu_a_ms", t.cpu_a_ms},
                                                                    {"median_ms", median(t.ms)},
                                                                    {"median_cpu_ms", median(t.cpu_ms)},
                                                                    {"median_cpu_a_ms", median(t.cpu_a_ms)}};
    }
    std::printf("%s\n", nlohmann::json{{"processes", processes},
                                       {"copy_ms", copy_ms},
                                       {"db_bytes", db_bytes},
                                       {"first_sync_ms", first.ms},
                                       {"first_sync_cpu_a_ms", first.cpu_a_ms},
                                       {"first_sync_cpu_b_ms", first.cpu_b_ms},
                                       {"first_sync_bytes", first.bytes},
                                       {"first_sync_rounds", first.report.rounds},
                                       {"first_sync_upserted", first.report.stats.upserted},
                                       {"first_sync_later_ms", joined_later.ms},
                                       {"first_sync_later_cpu_a_ms", joined_later.cpu_a_ms},
                                       {"first_sync_later_cpu_b_ms", joined_later.cpu_b_ms},
                                       {"first_sync_later_upserted", joined_later.report.stats.upserted},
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
