// `tr team` between homes on this machine over loopback, relays off: invites, joins, sync and
// listening through the real executable on every side.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "background.hpp"
#include "strangers.hpp"
#include "team/open.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/home.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

namespace {
namespace team_net_cli_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// One device on loopback without relays.
struct NetHome {
  NetHome() {
    fs::create_directories(dir / "home");
    tr_test::write_file(dir / "config.toml", "[sync]\nrelay = false\n");
  }
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e;
    e["TALLOWREACH_HOME"] = dir.path().string();
    e["HOME"] = (dir / "home").string();
    e["USER"] = "tester";
    for (const char* v : {"TR_MEMORY_HOME", "EG_MEMORY_HOME", "TR_MEMORY_ENV", "TR_TEAM_ID", "TR_USER_ID",
                          "TR_MEMORY_WORKER_URL", "TR_MEMORY_TOKEN", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL"})
      e[v] = std::nullopt;
    return e;
  }
  tr_test::RunResult tr(std::vector<std::string> args) const {
    tr_test::RunOptions o;
    o.env = env();
    o.cwd = dir / "home";
    o.timeout_secs = 120;
    args.insert(args.begin(), "team");
    return tr_test::run_tr(args, o);
  }
  std::shared_ptr<tr_team::Teams> teams() const { return tr_cli::teams::open_teams(tr_core::Home::at(dir.path())); }
  std::string id() const { return teams()->id(); }
  tr_test::TempDir dir;
};

// `tr team …` of a home running in the background, its standard output on a pipe.
class RunningTr : public tr_test::Background {
 public:
  RunningTr(const NetHome& home, const std::vector<std::string>& args)
      : tr_test::Background(team_argv(args), session_env(home)) {}
  // Ctrl-C, then the exit status (128 + signal), or -1 when it has not ended in time.
  int interrupt(std::chrono::milliseconds timeout = 30s) { return stop(SIGINT, timeout); }

 private:
  static std::vector<std::string> team_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(tr_test::bin_dir() / "tr").string(), "team"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static std::map<std::string, std::optional<std::string>> session_env(const NetHome& home) {
    auto env = home.env();
    env["DBUS_SESSION_BUS_ADDRESS"] = tr_test::kNoSessionBus;
    return env;
  }
};

template <class F>
bool soon(F&& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

std::string create(const NetHome& h, const std::string& name, const std::string& as) {
  EXPECT_EQ(h.tr({"create", name, "--as", as}).status, 0);
  return h.teams()->list().at(0).id;
}

// The link of `tr team invite --no-wait`, checking the lines around it.
std::string invite_link(const NetHome& admin, const std::string& team_name) {
  const auto r = admin.tr({"invite", "--no-wait"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = "Invite to " + team_name + " as member (works once, for 7 days):\n\n  ";
  const std::string tail =
      "\n\nThey paste it in Tallowreach \u2192 Settings \u2192 Team, or run `tr team join <link>`.\n";
  EXPECT_THAT(r.out, StartsWith(head));
  EXPECT_TRUE(r.out.ends_with(tail)) << r.out;
  if (r.out.size() < head.size() + tail.size()) return {};
  return r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
}

// A listening home's address on loopback: its id and the port its node saved.
tr_net::EndpointAddr listening_address(const NetHome& h) {
  tr_net::EndpointAddr a{tr_net::EndpointId::parse(h.id()), {}};
  const auto port = static_cast<std::uint16_t>(std::stoi(tr_test::read_file(h.dir / "sync" / "port")));
  a.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, port));
  return a;
}

constexpr std::string_view kTeamAlpn = "tallowreach/team/1";

TEST(TeamNetCli, StrangersLargestFirstFramesLeaveTheListenersMemoryAsItWas) {
  NetHome a;
  create(a, "Web", "Ann");
  RunningTr listening(a, {"listen"});
  ASSERT_FALSE(listening.line_starting("Listening").empty());
  const auto to = listening_address(a);
  const long idle = tr_test::process_memory(listening.pid()).resident_kib;
  using Crowd = tr_test::StrangerCrowd;
  {
    // Frames of empty objects: past any first request's size, and as large as one may be.
    Crowd over(to, std::string(kTeamAlpn),
               {.count = 4, .move = Crowd::Move::largest_frame, .frame_bytes = 1U << 20U, .redial = false});
    Crowd within(to, std::string(kTeamAlpn),
                 {.count = 8, .move = Crowd::Move::largest_frame, .frame_bytes = 64U << 10U, .redial = false});
    ASSERT_TRUE(over.wait_done(60s));
    ASSERT_TRUE(within.wait_done(60s));
    EXPECT_EQ(over.connected() + within.connected(), 12);
  }
  const long peak = tr_test::process_memory(listening.pid()).peak_kib;
  EXPECT_LT(peak - idle, 64L * 1024L) << "idle " << idle << " KiB, peak " << peak << " KiB";
  EXPECT_EQ(listening.interrupt(), 0);
}

TEST(TeamNetCli, AMembersSyncGoesThroughWhileStrangersHoldEveryConnectionTheyGetAndDialAgain) {
  NetHome a;
  NetHome b;
  create(a, "Web", "Ann");
  RunningTr listening(a, {"listen"});
  ASSERT_FALSE(listening.line_starting("Listening").empty());
  auto r = b.tr({"join", invite_link(a, "Web"), "--as", "Bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  using Crowd = tr_test::StrangerCrowd;
  Crowd stalling(listening_address(a), std::string(kTeamAlpn), {.count = 20, .move = Crowd::Move::stall});
  ASSERT_TRUE(soon([&] { return stalling.connected() >= 20; }, 20s));
  r = b.tr({"sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("\u2713 Ann \\(Web\\): [0-9]+ received, [0-9]+ sent\n"));
  stalling.stop();
  EXPECT_EQ(listening.interrupt(), 0);
}

TEST(TeamNetCli, SyncWithoutTeamsSaysThereIsNobody) {
  NetHome h;
  const auto r = h.tr({"sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No teammates to sync with yet.\n");
}

TEST(TeamNetCli, AnInviteWaitsUntilSomeoneJoins) {
  NetHome a;
  NetHome b;
  create(a, "Web", "Ann");
  RunningTr invite(a, {"invite"});
  const std::string line = invite.line_starting("  tr://team/");
  ASSERT_FALSE(line.empty());
  const std::string link = line.substr(2);
  EXPECT_EQ(invite.line_starting("Waiting for them to join"),
            "Waiting for them to join (Ctrl-C to stop; the link keeps working while a teammate is online)\u2026");
  const auto r = b.tr({"join", link, "--as", "Bob"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 Joined Web: 0 learnings received.\n");
  EXPECT_EQ(invite.line_starting("\u2713"), "\u2713 Bob joined Web.");
  EXPECT_EQ(invite.wait(60s), 0);
}

TEST(TeamNetCli, CtrlCEndsTheInviteWaitInOrder) {
  NetHome a;
  create(a, "Web", "Ann");
  RunningTr invite(a, {"invite", "--role", "admin"});
  EXPECT_THAT(invite.line_starting("Invite to"), StartsWith("Invite to Web as admin (works once, for 7 days):"));
  EXPECT_THAT(invite.line_starting("  tr://team/"), StartsWith("  tr://team/"));
  EXPECT_FALSE(invite.line_starting("Waiting for them").empty());
  EXPECT_EQ(invite.interrupt(), 0);
}

TEST(TeamNetCli, ASyncThatReachesNoTeammateFailsAndATeamOfOneHasNobodyToSyncWith) {
  NetHome a;
  NetHome b;
  const std::string web = create(a, "Web", "Ann");
  auto r = a.tr({"sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No teammates to sync with.\n");

  // One learning of A's comes with B's join, and is counted as one.
  {
    auto ledger = tr_memory::ledger::Ledger::open(a.dir / "memory" / "ledger.db");
    auto e = tr_memory::Episode::make("Ann", tr_memory::Space::team, tr_memory::Kind::note, "shop", "cache npm");
    e.team = web;
    ASSERT_TRUE(ledger.insert(e, false));
  }
  RunningTr listening(a, {"listen"});
  EXPECT_FALSE(listening.line_starting("Listening").empty());
  r = b.tr({"join", invite_link(a, "Web"), "--as", "Bob"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 Joined Web: 1 learning received.\n");

  // Removed meanwhile, B reaches no teammate: A refuses, and the command fails.
  r = a.tr({"remove", "Bob"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = b.tr({"sync"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, MatchesRegex("\u2717 Ann \\(Web\\): .+\n"));
  EXPECT_EQ(r.err, "Error: could not sync with Ann\n");
  EXPECT_EQ(listening.interrupt(), 0);
}

TEST(TeamNetCli, JoinSyncAndListenBetweenThreeHomes) {
  NetHome a;
  NetHome b;
  NetHome c;
  const std::string web = create(a, "Web", "Ann");
  RunningTr listening(a, {"listen", "--every", "3"});
  EXPECT_EQ(listening.line_starting("Listening"), "Listening for teammates as " + a.id() + ". Ctrl-C to stop.");

  auto r = b.tr({"join", invite_link(a, "Web"), "--as", "Bob"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\u2713 Joined Web: 0 learnings received.\n");
  r = c.tr({"join", invite_link(a, "Web"), "--as", "Cy"});
  EXPECT_EQ(r.status, 0) << r.err;

  // A learning of B's reaches A. B's first sync knows only A, and brings C's join; the next names
  // both: A answers, C is off line.
  {
    auto ledger = tr_memory::ledger::Ledger::open(b.dir / "memory" / "ledger.db");
    auto e = tr_memory::Episode::make("Bob", tr_memory::Space::team, tr_memory::Kind::note, "shop", "cache npm");
    e.team = web;
    ASSERT_TRUE(ledger.insert(e, false));
  }
  r = b.tr({"sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("\u2713 Ann \\(Web\\): [0-9]+ received, [1-9][0-9]* sent\n"));
  r = b.tr({"sync", "--team", "Web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("\u2713 Ann \\(Web\\): [0-9]+ received, [0-9]+ sent\n"
                                  "\u2717 Cy \\(Web\\): .+\n"));

  // Listening with --every 3, A syncs with its teammates every 10 seconds: B listens too, and the
  // times A records for B are 10 seconds apart or more.
  RunningTr b_listening(b, {"listen"});
  EXPECT_FALSE(b_listening.line_starting("Listening").empty());
  std::vector<std::string> times;
  ASSERT_TRUE(soon(
      [&] {
        const auto t = a.teams()->load(web).peers[b.id()].last_sync_at;
        if (t && (times.empty() || times.back() != *t)) times.push_back(*t);
        return times.size() >= 3;
      },
      180s));
  const auto at = [](const std::string& t) { return tr_core::time::parse_record(t); };
  EXPECT_GE(at(times[2]) - at(times[1]), std::chrono::seconds(10));
  EXPECT_LT(at(times[2]) - at(times[1]), std::chrono::seconds(300));
  EXPECT_EQ(b_listening.interrupt(), 0);
  EXPECT_EQ(listening.interrupt(), 0);

  // The team commands of the Team screen that go on line.
  r = a.tr({"api", "teams_invite", fmt::format(R"({{"team":"{}","role":"admin"}})", web)});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto invite = tr_core::json::parse(r.out);
  EXPECT_EQ(invite["role"], "admin");
  EXPECT_THAT(invite["link"].get<std::string>(), StartsWith("tr://team/"));
  r = a.tr({"api", "teams_sync"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tr_core::json::parse(r.out)["results"].size(), 2U);
}

}  // namespace team_net_cli_test
}  // namespace
