// `tr team listen` on 127.0.0.1 under strangers (devices with keys of their own that no team
// knows), 16 and then 64 of them: the listener's resident memory at idle and its peak (VmHWM)
// while each sends one first frame of 64 MiB of empty objects (refused at its header) or of
// 64 KiB (the largest a stranger's first request may be); and how long a member's `tr team sync`
// takes with no strangers, while strangers stall after two bytes and hold on, and while they
// stall and dial again whenever they are ended. Each case starts a fresh listener. Prints a
// table, then one JSON line.
//
//   stranger_flood_bench
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "background.hpp"
#include "strangers.hpp"
#include "tr_test.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Crowd = tr_test::StrangerCrowd;

namespace {

constexpr std::string_view kTeamAlpn = "tallowreach/team/1";
constexpr std::string_view kListening = "Listening for teammates as ";

struct Home {
  Home() {
    fs::create_directories(dir / "home");
    tr_test::write_file(dir / "config.toml", "[sync]\nrelay = false\n");
  }
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e;
    e["TALLOWREACH_HOME"] = dir.path().string();
    e["HOME"] = (dir / "home").string();
    e["USER"] = "bench";
    e["DBUS_SESSION_BUS_ADDRESS"] = tr_test::kNoSessionBus;
    for (const char* v : {"TR_MEMORY_HOME", "EG_MEMORY_HOME", "TR_MEMORY_ENV", "TR_TEAM_ID", "TR_USER_ID",
                          "TR_MEMORY_WORKER_URL", "TR_MEMORY_TOKEN", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL"})
      e[v] = std::nullopt;
    return e;
  }
  tr_test::RunResult tr(std::vector<std::string> args) const {
    tr_test::RunOptions o;
    o.env = env();
    o.cwd = dir / "home";
    o.timeout_secs = 300;
    args.insert(args.begin(), "team");
    return tr_test::run_tr(args, o);
  }
  tr_test::TempDir dir;
};

// `tr team listen` of a home, and its address on loopback: its id and the port its node saved.
tr_net::EndpointAddr listening_at(tr_test::Background& process, const Home& home) {
  const std::string line = process.line_starting(kListening);
  if (line.empty()) throw std::runtime_error("the listener did not start");
  const std::string id = line.substr(kListening.size(), line.find('.') - kListening.size());
  tr_net::EndpointAddr address{tr_net::EndpointId::parse(id), {}};
  const auto port = static_cast<std::uint16_t>(std::stoi(tr_test::read_file(home.dir / "sync" / "port")));
  address.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, port));
  // Settled before its idle figure is taken.
  std::this_thread::sleep_for(500ms);
  return address;
}

struct Listener {
  explicit Listener(const Home& home)
      : process({(tr_test::bin_dir() / "tr").string(), "team", "listen"}, home.env()),
        address(listening_at(process, home)) {}
  ~Listener() { process.stop(SIGINT); }
  tr_test::Background process;
  tr_net::EndpointAddr address;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Figures {
  std::string name;
  int strangers = 0;
  long idle_kib = 0;
  long peak_kib = 0;
  double sync_s = -1;  // the member's sync; negative when it did not go through
  int dials = 0;       // strangers' connections the listener let past the handshake
};

}  // namespace

int main() {
  Home a;
  Home b;
  if (a.tr({"create", "Web", "--as", "Ann"}).status != 0) return 1;
  {
    Listener l(a);
    const auto invite = a.tr({"invite", "--no-wait"});
    const auto at = invite.out.find("tr://team/");
    if (at == std::string::npos) return 1;
    const auto joined = b.tr({"join", invite.out.substr(at, invite.out.find('\n', at) - at), "--as", "Bob"});
    if (joined.status != 0) {
      std::fprintf(stderr, "the join failed: %s\n", joined.err.c_str());
      return 1;
    }
  }
  const auto member_sync = [&] {
    const auto start = Clock::now();
    const auto r = b.tr({"sync"});
    const double s = seconds_since(start);
    return r.status == 0 && r.out.rfind("\u2713 Ann", 0) == 0 ? s : -1.0;
  };

  struct Case {
    std::string name;
    std::optional<Crowd::Options> crowd;
  };
  std::vector<Case> cases = {{"no strangers", std::nullopt}};
  for (int n : {16, 64}) {
    cases.push_back(
        {"64 MiB first frames",
         Crowd::Options{.count = n, .move = Crowd::Move::largest_frame, .frame_bytes = 64U << 20U, .redial = false}});
    cases.push_back(
        {"64 KiB first frames",
         Crowd::Options{.count = n, .move = Crowd::Move::largest_frame, .frame_bytes = 64U << 10U, .redial = false}});
    cases.push_back({"stalled streams", Crowd::Options{.count = n, .move = Crowd::Move::stall, .redial = false}});
    cases.push_back({"stalling and dialling again", Crowd::Options{.count = n, .move = Crowd::Move::stall}});
  }

  std::vector<Figures> rows;
  for (const auto& c : cases) {
    Figures f;
    f.name = c.name;
    Listener l(a);
    f.idle_kib = tr_test::process_memory(l.process.pid()).resident_kib;
    std::unique_ptr<Crowd> crowd;
    if (c.crowd) {
      f.strangers = c.crowd->count;
      crowd = std::make_unique<Crowd>(l.address, std::string(kTeamAlpn), *c.crowd);
      if (c.crowd->move == Crowd::Move::largest_frame) {
        (void)crowd->wait_done(300s);
      } else {
        const auto until = Clock::now() + 30s;
        while (crowd->connected() < c.crowd->count && Clock::now() < until) std::this_thread::sleep_for(20ms);
      }
    }
    f.sync_s = member_sync();
    f.peak_kib = tr_test::process_memory(l.process.pid()).peak_kib;
    if (crowd) {
      f.dials = crowd->connected();
      crowd->stop();
    }
    rows.push_back(f);
  }

  const double mb = 1024.0;
  std::printf("%-30s %9s %10s %10s %11s %8s %7s\n", "case", "strangers", "idle MB", "peak MB", "above (MB)", "sync s",
              "dials");
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : rows) {
    std::printf("%-30s %9d %10.1f %10.1f %11.1f %8.2f %7d\n", r.name.c_str(), r.strangers, r.idle_kib / mb,
                r.peak_kib / mb, (r.peak_kib - r.idle_kib) / mb, r.sync_s, r.dials);
    out.push_back({{"case", r.name},
                   {"strangers", r.strangers},
                   {"idle_mb", r.idle_kib / mb},
                   {"peak_mb", r.peak_kib / mb},
                   {"sync_s", r.sync_s},
                   {"dials", r.dials}});
  }
  std::printf("%s\n", nlohmann::json{{"stranger_flood", out}}.dump().c_str());
  return 0;
}
