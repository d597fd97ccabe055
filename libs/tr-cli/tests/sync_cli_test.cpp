// `tr sync` between homes on this machine over loopback, relays off but where a relay on
// loopback is the point: the real executable on both sides.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "background.hpp"
#include "tr_core/store.hpp"
#include "tr_net/address.hpp"
#include "tr_sync/invite.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A home folder with its [sync] settings, relays off unless others are given.
struct SyncHome {
  // The relay text goes into the file as it is, so it must be empty or end with a newline;
  // otherwise device_name would land on the same line. An empty text leaves the relay settings out
  // altogether.
  explicit SyncHome(const std::string& name, const std::string& relays = "relay = false\n") {
    tr_test::write_file(dir / "config.toml", "[sync]\n" + relays + "device_name = \"" + name + "\"\n");
  }
  // The environment variable is what ties a run of the executable to this home, so two homes can
  // act as two devices on one machine.
  tr_test::RunOptions options() const {
    tr_test::RunOptions o;
    o.env["TALLOWREACH_HOME"] = dir.path().string();
    o.timeout_secs = 180;
    return o;
  }
  tr_test::RunResult tr(const std::vector<std::string>& args) const { return tr_test::run_tr(args, options()); }
  // Reads the database directly instead of parsing command output, and opens it anew on each call
  // to see what other processes have written. Being a set, the result does not show two goals with
  // the same title.
  std::set<std::string> goals() const {
    auto store = tr_core::store::Store::open(dir / "tallowreach.db");
    std::set<std::string> out;
    for (const auto& g : store.goals(true)) out.insert(g.title);
    return out;
  }
  std::set<std::string> tasks() const {
    auto store = tr_core::store::Store::open(dir / "tallowreach.db");
    std::set<std::string> out;
    for (const auto& g : store.goals(true)) {
      for (const auto& t : store.tasks_for_goal(g.id)) out.insert(t.title);
    }
    return out;
  }
  // This device's id, from `tr sync devices`.
  std::string id() const {
    const auto r = tr({"sync", "devices"});
    for (std::size_t at = 0; at < r.out.size();) {
      const auto end = r.out.find('\n', at);
      const std::string line = r.out.substr(at, end - at);
      // The id is whatever follows the last space of the line, so a device name with spaces in it
      // does no harm.
      if (line.find("this device") != std::string::npos) return line.substr(line.rfind(' ') + 1);
      at = end + 1;
    }
    return {};
  }
  tr_test::TempDir dir;
};

// `tr` of a home, or another program, running in the background with its standard output on a pipe.
class Background : public tr_test::Background {
 public:
  // Runs `tr` on the given home. The session bus address is replaced as well, so the child does
  // not pick up the one of the desktop the tests run on.
  Background(const SyncHome& home, const std::vector<std::string>& args)
      : tr_test::Background(tr_argv(args), {{"TALLOWREACH_HOME", home.dir.path().string()},
                                            {"DBUS_SESSION_BUS_ADDRESS", tr_test::kNoSessionBus}}) {}
  explicit Background(const std::vector<std::string>& argv) : tr_test::Background(argv) {}

 private:
  // Static because it is called to build the argument of the base class, before this object's own
  // part exists.
  static std::vector<std::string> tr_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {(tr_test::bin_dir() / "tr").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// Writes straight to the store, with each title doubling as the task's key. Every goal with the
// given title gets the tasks; if none has it, nothing is added and nothing is reported.
void add_tasks(const SyncHome& home, const std::string& goal_title, const std::vector<std::string>& titles) {
  auto store = tr_core::store::Store::open(home.dir / "tallowreach.db");
  for (const auto& g : store.goals(true)) {
    if (g.title != goal_title) continue;
    std::vector<tr_core::store::NewTask> batch;
    for (const auto& t : titles) {
      tr_core::store::NewTask task;
      task.key = t;
      task.title = t;
      batch.push_back(std::move(task));
    }
    store.insert_tasks(g.id, batch);
  }
}

// Polls until done() is true. The time is checked between calls only, so a slow done() can run
// past the deadline. The last call after the loop catches a change made during the final sleep,
// and means done() runs at least once even with a zero timeout.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

// Pairs b with a through `tr sync pair` and `tr sync join`; the code used.
std::string pair_homes(const SyncHome& a, const SyncHome& b) {
  // The pairing side has to stay alive while the other joins, so it runs in the background and its
  // code is read from the pipe. The join then runs to its end, and only after that is the first
  // side expected to report success and exit.
  Background pair(a, {"sync", "pair"});
  const std::string join_line = pair.line_starting("  tr sync join ");
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
  // returning a string can't do.
  EXPECT_FALSE(join_line.empty());
  const std::string code = join_line.substr(std::string_view("  tr sync join ").size());
  const auto joined = b.tr({"sync", "join", code});
  EXPECT_EQ(joined.status, 0) << joined.err;
  EXPECT_TRUE(joined.out.starts_with("\u2713 Paired and synced (")) << joined.out;
  EXPECT_FALSE(pair.line_starting("\u2713 Paired with ").empty());
  EXPECT_EQ(pair.wait(), 0);
  return code;
}

TEST(SyncCli, PairJoinSyncListenDeleteAndRevoke) {
  SyncHome a("alpha");
  SyncHome b("beta");
  ASSERT_EQ(a.tr({"add", "Plan the trip"}).status, 0);
  add_tasks(a, "Plan the trip", {"book flights", "pack"});
  const std::string code = pair_homes(a, b);
  EXPECT_EQ(b.goals(), (std::set<std::string>{"Plan the trip"}));
  EXPECT_EQ(b.tasks(), (std::set<std::string>{"book flights", "pack"}));

  const auto on_a = a.tr({"sync", "devices"}).out;
  const auto on_b = b.tr({"sync", "devices"}).out;
  for (const auto& list : {on_a, on_b}) {
    EXPECT_NE(list.find("alpha"), std::string::npos) << list;
    EXPECT_NE(list.find("beta"), std::string::npos) << list;
    EXPECT_NE(list.find("this device"), std::string::npos) << list;
    EXPECT_NE(list.find("synced 20"), std::string::npos) << list;
  }
  const std::string a_id = a.id();
  const std::string b_id = b.id();
  ASSERT_EQ(a_id.size(), 64U);

  // With alpha listening, beta's `tr sync now` brings a new goal over; the codes are refused.
  Background listen_a(a, {"sync", "listen", "--every", "10"});
  // Reading this line also waits until the listener is up, so that the sync below finds it.
  EXPECT_EQ(listen_a.line_starting("Listening as alpha ("), "Listening as alpha (" + a_id + "). Ctrl-C to stop.");
  ASSERT_EQ(b.tr({"add", "Fix the bike"}).status, 0);
  add_tasks(b, "Fix the bike", {"new chain"});
  EXPECT_EQ(b.tr({"sync", "now"}).out, "\u2713 alpha\n");
  // The goal was made on beta and beta started the sync, so this shows a session carrying changes
  // to the side that was called.
  EXPECT_EQ(a.tasks(), (std::set<std::string>{"book flights", "pack", "new chain"}));

  SyncHome c("gamma");
  // Only the token is changed. The address in the code still leads to alpha, so the refusal comes
  // from the token and not from a failure to connect.
  auto forged = tr_sync::Invite::decode(code);
  forged.token = "0123456789abcdef0123456789abcdef";
  struct Refusal {
    const SyncHome* home;
    std::string code;
    std::string error;
  };
  // A used code and an unknown token get the same message. The last row swaps the first four
  // characters of a real code, which is enough for it not to count as a pairing code at all.
  for (const auto& r :
       {Refusal{&c, code, "Error: pairing refused: the code was already used or has expired\n"},
        Refusal{&c, forged.encode(), "Error: pairing refused: the code was already used or has expired\n"},
        Refusal{&a, code, "Error: that pairing code is from this device\n"},
        Refusal{&c, "tr2." + code.substr(4), "Error: not a pairing code\n"}}) {
    const auto joined = r.home->tr({"sync", "join", r.code});
    EXPECT_EQ(joined.status, 1);
    EXPECT_EQ(joined.err, r.error);
  }
  // The refused joins must not have left gamma among alpha's devices.
  EXPECT_EQ(a.tr({"sync", "devices"}).out.find("gamma"), std::string::npos);

  // Both listening: a goal added on alpha reaches beta by itself.
  Background listen_b(b, {"sync", "listen", "--every", "10"});
  EXPECT_FALSE(listen_b.line_starting("Listening as beta (").empty());
  ASSERT_EQ(a.tr({"add", "Paint the fence"}).status, 0);
  // No `tr sync now` is run here, so the goal can only have travelled through the two listeners.
  EXPECT_TRUE(eventually([&] { return b.goals().count("Paint the fence") == 1; }, 40s));
  EXPECT_EQ(listen_a.stop(SIGINT), 0);

  // Deletions travel.
  {
    // The block closes the store before the next command opens the same database.
    auto store = tr_core::store::Store::open(a.dir / "tallowreach.db");
    for (const auto& g : store.goals(true)) {
      if (g.title == "Plan the trip") store.delete_open_tasks(g.id);
    }
  }
  EXPECT_EQ(a.tr({"sync", "now"}).out, "\u2713 beta\n");
  // Both tasks of the trip are gone on beta, while the one made on beta itself stays.
  EXPECT_EQ(b.tasks(), (std::set<std::string>{"new chain"}));
  EXPECT_EQ(listen_b.stop(SIGINT), 0);

  // Revoking.
  const auto revoked = a.tr({"sync", "revoke", b_id});
  EXPECT_EQ(revoked.out, "Revoked. Your other devices will learn of it when they next sync.\n");
  EXPECT_NE(a.tr({"sync", "devices"}).out.find("revoked 20"), std::string::npos);
  // A revoked device is still listed, but no longer counts as paired: with beta revoked, alpha has
  // no one left to sync with.
  EXPECT_EQ(a.tr({"sync", "now"}).out, "No paired devices. Pair one with `tr sync pair`.\n");
  EXPECT_EQ(a.tr({"sync", "revoke", a_id}).err,
            "Error: can't revoke this device from itself; revoke it from another device\n");
}

// A TCP port on 127.0.0.1 that refuses every connection: bound here and never listening, so no one else takes it.
class RefusingPort {
 public:
  // The address is zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname
  // then tells which. The socket has to stay open for as long as the port is to be kept.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t size = sizeof addr;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// `tr sync pair` prints its code at once without a relay of its own; with one it first says which relay it is
// reaching, and a code made while that relay does not answer holds direct addresses only and still pairs.
TEST(SyncCli, PairShowsItsCodeAtOnceOrSaysWhichRelayItIsReachingFirst) {
  // Port 0 lets the relay choose a free port; the address it really got is the last word of the
  // line it prints.
  Background relay({(tr_test::bin_dir() / "tallowreach-relay").string(), "--listen", "127.0.0.1:0"});
  const std::string listening = relay.line_starting("relay listening on ");
  ASSERT_FALSE(listening.empty());
  const std::string answering = tr_net::RelayUrl::parse(listening.substr(listening.rfind(' ') + 1)).url;
  const RefusingPort refusing;
  const std::string silent = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
  const std::string direct_only =
      "No relay answered within 5 s, so this code holds this device's direct addresses only: the other device must "
      "reach this one on its network.";
  struct Case {
    std::string what;
    std::string relays;                       // alpha's relay settings
    std::optional<std::string> reaching;      // the relay the first line says it reaches
    std::vector<std::string> relays_in_code;  // the relays the code's address names
  };
  // The last two cases both name a relay to reach, but only the one that answers ends up in the
  // code. In the last case the code must carry no relay and the user must be told so.
  const std::vector<Case> cases = {
      {"relays off", "relay = false\n", std::nullopt, {}},
      {"no relay set", "", std::nullopt, {}},
      {"a relay that answers", "relay_urls = [\"" + answering + "\"]\n", answering, {answering}},
      {"a relay that refuses", "relay_urls = [\"" + silent + "\"]\n", silent, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncHome a("alpha", c.relays);
    SyncHome b("beta", "");
    ASSERT_EQ(a.tr({"add", "Plan the trip"}).status, 0);
    Background pair(a, {"sync", "pair"});
    // The result runs from the first line printed up to and including the one with the code, so
    // back() holds the code and front() shows what was said first.
    const std::vector<std::string> shown = pair.lines_until("  tr sync join ");
    ASSERT_FALSE(shown.empty());
    const std::string code = shown.back().substr(std::string_view("  tr sync join ").size());
    const auto reaching =
        std::count_if(shown.begin(), shown.end(), [](const std::string& l) { return l.starts_with("Reaching"); });
    // Counts whole lines equal to the message, so any change of its wording fails the last case.
    const auto told = std::count(shown.begin(), shown.end(), direct_only);
    if (c.reaching) {
      EXPECT_EQ(shown.front(), "Reaching the relay " + *c.reaching + "\u2026");
      EXPECT_EQ(reaching, 1);
      // An answering relay gives 0 such lines, a silent one exactly 1.
      EXPECT_EQ(told, c.relays_in_code.empty() ? 1 : 0);
    } else {
      EXPECT_EQ(reaching, 0);
      EXPECT_EQ(told, 0);
    }
    std::vector<std::string> in_code;
    for (const auto& r : tr_sync::Invite::decode(code).addr.relays()) in_code.push_back(r.url);
    EXPECT_EQ(in_code, c.relays_in_code);

    // Pairing has to work in all four cases, also where the code holds direct addresses only, as
    // both homes are on this machine.
    const auto joined = b.tr({"sync", "join", code});
    EXPECT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(joined.out.starts_with("\u2713 Paired and synced (")) << joined.out;
    EXPECT_EQ(pair.line_starting("\u2713 Paired with "), "\u2713 Paired with beta and synced.");
    EXPECT_EQ(pair.wait(), 0);
    EXPECT_EQ(b.goals(), (std::set<std::string>{"Plan the trip"}));
  }
}

TEST(SyncCli, SyncNowExitsNonZeroWhenADeviceDidNotSync) {
  SyncHome a("alpha");
  SyncHome b("beta");
  // Having no paired device is not a failure: the message goes to standard output and the status
  // is 0.
  const auto none = b.tr({"sync", "now"});
  EXPECT_EQ(none.out, "No paired devices. Pair one with `tr sync pair`.\n");
  EXPECT_EQ(none.status, 0) << none.err;
  pair_homes(a, b);
  // Taken before the cases start, as alpha needs it to revoke beta in the second one.
  const std::string b_id = b.id();

  struct Case {
    std::string what;
    bool listening;     // alpha answers
    bool revoke_first;  // alpha stops trusting beta before beta syncs
    std::string line;   // how beta's line about alpha begins
    std::string ends;   // and ends
    int status;
    std::string err;
  };
  // One listener answers while the cases listen, so that alpha's port is never free for another program to take
  // between them; the unreachable case is last, as its port is left free.
  const std::vector<Case> cases = {
      {"synced", true, false, "\u2713 alpha", "alpha\n", 0, ""},
      {"refused", true, true, "\u2717 alpha: ", "not paired\n", 1, "Error: could not sync with alpha\n"},
      {"unreachable", false, false, "\u2717 alpha: could not reach the device", "\n", 1,
       "Error: could not sync with alpha\n"},
  };
  // Held by pointer so that one listener can outlive a case and still be stopped on demand: the
  // first case starts it, the second reuses it, the third resets it.
  std::unique_ptr<Background> listen;
  for (const auto& c : cases) {
    if (c.revoke_first) {
      // The listener is already running at this point, so it has to notice a revocation made by
      // another process.
      ASSERT_EQ(a.tr({"sync", "revoke", b_id}).status, 0) << c.what;
    }
    if (!c.listening) {
      listen.reset();
    } else if (!listen) {
      listen = std::make_unique<Background>(a, std::vector<std::string>{"sync", "listen", "--every", "3600"});
      ASSERT_FALSE(listen->line_starting("Listening as alpha (").empty()) << c.what;
    }
    const auto now = b.tr({"sync", "now"});
    // The start and the end are compared separately, which leaves the wording between them free.
    EXPECT_TRUE(now.out.starts_with(c.line) && now.out.ends_with(c.ends)) << c.what << ": " << now.out;
    EXPECT_EQ(now.status, c.status) << c.what;
    EXPECT_EQ(now.err, c.err) << c.what;
  }
}

// Whether some process holds the replica lock of the home.
bool lock_held(const SyncHome& home) {
  const fs::path lock = home.dir / "sync" / "replica.lock";
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  // A home whose lock file does not exist yet, or can't be opened, counts as not held.
  if (fd < 0) return false;
  // The lock belongs to this fresh open of the file, so it conflicts with a holder in any process,
  // and LOCK_NB makes it fail instead of wait. When it succeeds, this function itself holds the
  // lock until the descriptor is closed, so the close must follow at once.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// The state letter of each thread of a process ('T' stopped, 'Z' ended), none once it is reaped.
std::string thread_states(pid_t pid) {
  std::string states;
  std::error_code ec;
  // With the error code given, a process that is already gone yields an empty range instead of an
  // exception.
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The thread name stands in parentheses and may itself contain spaces or parentheses, so the
    // last one is looked for. In "12 (tr) S 1" it is at index 6 and the state letter at 8. A
    // thread that ended in the meantime gives an empty line and is skipped.
    const auto name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size()) states += line[name_end + 2];
  }
  return states;
}

// Whether the process holds its home's replica lock, looked at while it is stopped: a lock held for less than the
// time between two looks is not missed. The process is left stopped when it holds the lock.
bool stopped_holding(pid_t pid, const SyncHome& home) {
  // A failed signal means there is no such process to look at any more.
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  // kill returns before all threads have come to a halt, and one still running could take or
  // release the lock during the look. An empty list of states ends the wait as well.
  while (std::chrono::steady_clock::now() < give_up &&
         thread_states(pid).find_first_not_of("tTZX") != std::string::npos) {
    std::this_thread::sleep_for(50us);
  }
  const bool held = lock_held(home);
  // The probe in lock_held has let go of the lock before the process runs on, so the process can't
  // find its lock taken by the probe.
  if (!held) ::kill(pid, SIGCONT);
  return held;
}

TEST(SyncCli, KillingEitherSideMidSessionLosesNothingAndTheNextSyncConverges) {
  SyncHome a("alpha");
  SyncHome b("beta");
  pair_homes(a, b);
  auto listen = std::make_unique<Background>(a, std::vector<std::string>{"sync", "listen", "--every", "3600"});
  ASSERT_FALSE(listen->line_starting("Listening as").empty());
  std::set<std::string> added;
  // A fixed seed makes each run choose the same victims in the same order.
  std::mt19937 random(20260);
  int killed_holding = 0;
  for (int round = 0; round < 20; ++round) {
    // Goals are added on alpha in even rounds and on beta in odd ones, independently of which side
    // is killed, so there is something to carry in both directions.
    const bool on_a = round % 2 == 0;
    const std::string title = "goal " + std::to_string(round);
    ASSERT_EQ((on_a ? a : b).tr({"add", title}).status, 0);
    added.insert(title);
    const bool kill_listener = random() % 2 == 0;
    const SyncHome& victim_home = kill_listener ? a : b;
    // A session that ends before the victim is seen holding its replica lock is run again.
    for (int attempt = 0; attempt < 10; ++attempt) {
      // Beta's sync runs in every attempt, also when the listener is the victim, since it is what
      // opens the session.
      Background now(b, {"sync", "now"});
      const pid_t victim = kill_listener ? listen->pid() : now.pid();
      // kill treats 0 and negative numbers as process groups or every process it may signal, so a
      // pid that is not positive must never reach it.
      ASSERT_GT(victim, 0);
      bool holding = false;
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (!holding && std::chrono::steady_clock::now() < give_up) {
        holding = stopped_holding(victim, victim_home);
        // Beta's command has ended or been reaped, so this session will bring no further chance;
        // leaving the loop starts another attempt.
        if (!holding && thread_states(now.pid()).find_first_not_of("ZX") == std::string::npos) break;
        if (!holding) std::this_thread::sleep_for(200us);
      }
      // The victim was not caught this time. After ten such attempts the round passes without a
      // kill, and the count below comes out under 20.
      if (!holding) continue;
      ++killed_holding;
      if (kill_listener) {
        ASSERT_GT(listen->pid(), 0);
        ::kill(listen->pid(), SIGKILL);
        // A death by signal is reported as 128 plus its number, here 128 + 9 = 137. Waiting first
        // makes sure that the old listener is gone before the new one starts on the same home.
        EXPECT_EQ(listen->wait(), 128 + SIGKILL);
        listen = std::make_unique<Background>(a, std::vector<std::string>{"sync", "listen", "--every", "3600"});
        ASSERT_FALSE(listen->line_starting("Listening as").empty());
      } else {
        ASSERT_GT(now.pid(), 0);
        ::kill(now.pid(), SIGKILL);
      }
      (void)now.wait(60s);
      break;
    }
  }
  // Every round must have killed a process that held its lock; otherwise the test would pass
  // without having tried what it is about.
  EXPECT_EQ(killed_holding, 20);
  // The next sync converges: both hold every goal either side ever added.
  EXPECT_TRUE(eventually(
      [&] {
        (void)b.tr({"sync", "now"});
        // Comparing whole sets catches lost goals as well as unexpected ones. Each title went in
        // after its `tr add` had returned 0, so no kill excuses a missing one.
        return a.goals() == added && b.goals() == added;
      },
      60s))
      << a.goals().size() << " " << b.goals().size();
  EXPECT_EQ(b.tr({"sync", "now"}).out, "\u2713 alpha\n");
}

TEST(SyncCli, GoalsAddedOnBothDevicesDuringRepeatedSyncsAreAllKept) {
  SyncHome a("alpha");
  SyncHome b("beta");
  pair_homes(a, b);
  Background listen(a, {"sync", "listen", "--every", "3600"});
  ASSERT_FALSE(listen.line_starting("Listening as").empty());
  // Atomic because the main thread clears it while the syncing thread reads it.
  std::atomic<bool> adding{true};
  std::thread syncing([&] {
    while (adding) (void)b.tr({"sync", "now"});
  });
  std::set<std::string> added;
  for (int i = 0; i < 6; ++i) {
    for (const SyncHome* h : {&a, &b}) {
      // The round, the way of adding and the home make each title unique, so 6 rounds give 24
      // goals and the sets can't hide a lost one behind a namesake.
      const std::string by_cli = "cli " + std::to_string(i) + (h == &a ? " a" : " b");
      ASSERT_EQ(h->tr({"add", by_cli}).status, 0);
      const std::string by_mcp = "mcp " + std::to_string(i) + (h == &a ? " a" : " b");
      auto options = h->options();
      // The title is put into the JSON as it is, so it must not contain quotes or backslashes. The
      // newline ends the message.
      options.stdin_data =
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_goal","arguments":{"title":")" +
          by_mcp + "\"}}}\n";
      const auto mcp = tr_test::run_tr({"mcp"}, options);
      ASSERT_NE(mcp.out.find("\"isError\":false"), std::string::npos) << mcp.out << mcp.err;
      added.insert(by_cli);
      added.insert(by_mcp);
    }
  }
  // The order counts: the flag ends the loop, join waits for the sync under way, and one more sync
  // then carries goals added after that one had begun.
  adding = false;
  syncing.join();
  (void)b.tr({"sync", "now"});
  EXPECT_EQ(a.goals(), added);
  EXPECT_EQ(b.goals(), added);
}

}  // namespace
