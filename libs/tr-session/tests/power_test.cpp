// Keep-awake against python-dbusmock's logind on a private system bus, and the wake targets
// from interface lists made by hand and from the machine's own.
#include "tr_session/platform/power.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "manager_fixture.hpp"
#include "platform/wake_targets.hpp"
#include "tr_core/base/json.hpp"
#include "tr_session/manager/api.hpp"
#include "tr_session/platform/proc.hpp"
#include "tr_test.hpp"

// Logind::spawn copies this environment and edits the copy for its daemons; the cat child in the
// descriptor test gets it unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace power = tr_session::power;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using power::WakeTarget;
using power::detail::InterfaceAddress;

// One limit for the polling in eventually(), for the gdbus calls and for the wait on the bus's
// address. It is an upper bound and not a delay, since these waits return as soon as what they
// wait for has happened.
constexpr auto kDeadline = std::chrono::seconds(20);

// Polls until the condition holds; false at the deadline.
bool eventually(const std::function<bool()>& ok) {
  // The end lies on the monotonic clock, so a change of the system time neither shortens nor
  // stretches the wait.
  const auto end = Clock::now() + kDeadline;
  // The condition is tried before the clock is read, so it runs at least once, and one that
  // already holds returns without a sleep.
  while (!ok()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The four strings at the head of one ListInhibitors entry; the user and process numbers that
// follow them in the reply are not kept.
struct Inhibitor {
  std::string what, who, why, mode;
};

// dbus-daemon and python-dbusmock's logind template in one process group, which the
// destructor kills; both die with the test too.
class Logind {
 public:
  // Listens on the socket's path; the caller points DBUS_SYSTEM_BUS_ADDRESS at address().
  explicit Logind(const fs::path& socket) : address_("unix:path=" + socket.string()) {
    // The destructor does not run for an object whose constructor throws, so whatever start() had
    // launched or opened by then is ended here before the exception goes on.
    try {
      start(socket);
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Logind() { stop(); }
  // A copy would hold the same process ids and log descriptor, and both destructors would kill,
  // reap and close them.
  Logind(const Logind&) = delete;
  Logind& operator=(const Logind&) = delete;

  const std::string& address() const { return address_; }

  // Asks over the bus with the gdbus tool, so the answer is logind's view of the locks,
  // independent of what KeepAwake believes about itself.
  std::vector<Inhibitor> inhibitors() const {
    // The bus is named by its address, so the call does not depend on what DBUS_SYSTEM_BUS_ADDRESS
    // holds at this moment.
    const auto r = gdbus({"call", "--address", address_, "--dest", "org.freedesktop.login1", "--object-path",
                          "/org/freedesktop/login1", "--method", "org.freedesktop.login1.Manager.ListInhibitors"});
    // The code is an optional: a gdbus killed at the time limit has none, which also differs from
    // 0 and so throws here too.
    if (r.code != 0) throw std::runtime_error("ListInhibitors failed: " + r.err);
    std::vector<Inhibitor> out;
    // A view into r.out that FindAndConsume moves past each match, so r has to stay alive and
    // unchanged through the loop.
    re2::StringPiece text(r.out);
    Inhibitor i;
    // Takes the quoted strings from the printed reply: ('sleep:idle', 'Tallowreach', 'A paired
    // phone is connected', 'block' gives what, who, why and mode. The strings must hold no
    // apostrophe, as one would end the match early.
    static const RE2 kEntry(R"(\('([^']*)', '([^']*)', '([^']*)', '([^']*)')");
    while (RE2::FindAndConsume(&text, kEntry, &i.what, &i.who, &i.why, &i.mode)) out.push_back(i);
    return out;
  }

 private:
  // Empty folder and environment changes let the tool run as this process would, and a call that
  // hangs is killed at the deadline.
  static tr_session::proc::Captured gdbus(std::vector<std::string> args) {
    return tr_session::proc::capture({"gdbus", std::move(args), {}, {}}, std::chrono::milliseconds(kDeadline));
  }

  // Brings the parts up in the order they depend on each other: configuration, log, bus, then the
  // mock as a client of that bus. Progress is kept in the members, so that after a throw at any
  // point stop() knows what there is to undo.
  void start(const fs::path& socket) {
    const fs::path dir = socket.parent_path();
    // A bus of the test's own in the system bus's place.
    tr_test::write_file(dir / "bus.conf", tr_test::private_bus_config("system", socket));
    // Opened before the first spawn, which sends standard error here. Appending keeps the lines of
    // both daemons, and of an earlier Logind in the same folder, from overwriting each other. The
    // children receive it through dup2, whose copies stay open across exec.
    log_ = ::open((dir / "logind.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_ < 0) throw std::runtime_error("cannot open the log");

    // Carries the bus's standard output, where --print-address=1 writes. With close-on-exec on
    // both ends, the bus keeps just the copy made as its descriptor 1.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    try {
      // The pipe ends are locals that stop() knows nothing of, so a spawn that throws has to close
      // them here.
      bus_ = spawn({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile",
                    "--print-address=1"},
                   {}, ready[1]);
    } catch (...) {
      ::close(ready[0]);
      ::close(ready[1]);
      throw;
    }
    ::close(ready[1]);
    // The address is printed once the bus listens.
    std::string line;
    // Keeps the last byte read. After the loop a line feed in it means a whole line came; after a
    // timeout, an error or the end of the output it is something else.
    char c = 0;
    // The limit counts anew for each byte. If the bus dies before it prints, read() returns 0 and
    // ends the loop at once, because this process has already closed its own copy of the write
    // end.
    pollfd p{ready[0], POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) == 1 &&
           ::read(ready[0], &c, 1) == 1 && c != '\n')
      line.push_back(c);
    ::close(ready[0]);
    // The daemon's own complaint went to the log, so the log's text is put into the exception.
    if (c != '\n') throw std::runtime_error("dbus-daemon did not start:\n" + tr_test::read_file(dir / "logind.log"));

    // The mock gets this bus's address explicitly. With -1 for the output, its standard output
    // joins its errors in the log.
    mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"},
                  {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, -1);
    // Blocks until some process owns logind's name on the bus. Without this wait a test could call
    // logind before the mock has connected.
    const auto waited = gdbus({"wait", "--address", address_, "--timeout", "20", "org.freedesktop.login1"});
    if (waited.code != 0)
      throw std::runtime_error("the logind mock did not start:\n" + waited.err +
                               tr_test::read_file(dir / "logind.log"));
  }

  // Starts the program in the bus's process group (a new one for the bus itself), with the
  // environment changes; standard output goes to `out` (or the log), standard error to the log.
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, int out) {
    // The strings and pointer arrays are finished before the fork, so the child needs no
    // allocation of its own before exec. In a process with several threads, a lock that another
    // thread holds at the fork would stay locked in the child.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      // Names are compared with their equals sign, so a change to PATH= does not also remove a
      // variable such as PATHEXT=. Dropping the old entry keeps the name from appearing twice,
      // where it would be up to the program which one counts.
      const bool replaced = std::ranges::any_of(
          extra, [&](const std::string& x) { return kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1); });
      if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    // These hold pointers into the strings of env and argv_copy, which must not change or go away
    // before the exec. Both arrays end with a null pointer, as exec requires.
    std::vector<char*> envp, args;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // exec takes pointers to writable characters, which the const argv cannot give.
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // bus_ is still -1 when the bus itself is started, so the group is 0 and the bus leads a new
    // group under its own id. The mock, started later, gets bus_ and joins it.
    const pid_t group = bus_ > 0 ? bus_ : 0;
    const pid_t pid = ::fork();
    // The group is set both here and in the parent, so it is in place whichever process runs
    // first. The death signal survives the exec and ends the daemon if the test dies without
    // running a destructor. If exec fails, _exit leaves without running the test process's exit
    // handlers in the copy.
    if (pid == 0) {
      ::setpgid(0, group);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in, 0);
      ::dup2(out >= 0 ? out : log_, 1);
      ::dup2(log_, 2);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in);
    // Checked after the null device is closed, so a failed fork leaves no descriptor open.
    if (pid < 0) throw std::runtime_error("fork failed");
    ::setpgid(pid, group == 0 ? pid : group);
    return pid;
  }

  // Can run after a start() that got only part of the way, and can run twice: each member is
  // tested first and then set back to -1.
  void stop() {
    // A negative id addresses the whole group, so helpers the daemons started within it die too.
    // The test for bus_ matters, because negating -1 would name process 1.
    if (bus_ > 0) ::kill(-bus_, SIGKILL);
    // Reaping comes after the kill, otherwise waitpid would block on daemons that do not end by
    // themselves.
    for (pid_t* pid : {&mock_, &bus_})
      if (*pid > 0) {
        ::waitpid(*pid, nullptr, 0);
        *pid = -1;
      }
    if (log_ >= 0) ::close(log_);
    log_ = -1;
  }

  std::string address_;
  int log_ = -1;
  // Also the id of the process group the mock joins, as the bus is its leader.
  pid_t bus_ = -1;
  pid_t mock_ = -1;
};

// A private system bus with logind on it, for this process.
struct KeepAwakeTest : ::testing::Test {
  // Members are initialised in this order: the socket path is built from the folder, and the
  // variable from the socket path.
  tr_test::TempDir dir;
  fs::path socket = dir / "system_bus_socket";
  // Set before the test body makes a KeepAwake. No bus runs yet: a test that wants one creates a
  // Logind on the socket, and the others find nothing there.
  tr_test::EnvGuard system_bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket.string()};
};

TEST_F(KeepAwakeTest, OnTakesOneSleepLockAndOffReleasesIt) {
  // Declared before the holder, so it is destroyed after it and the bus is still there when the
  // holder lets go.
  Logind logind(socket);
  power::KeepAwake keep;
  EXPECT_FALSE(keep.on());
  // Off without an earlier on is allowed and leaves logind's list empty.
  keep.set(false);
  EXPECT_TRUE(logind.inhibitors().empty());

  keep.set(true);
  EXPECT_TRUE(keep.on());
  // A second on while the lock is held must not take another one, hence the single entry below.
  keep.set(true);
  const auto held = logind.inhibitors();
  ASSERT_EQ(held.size(), 1u);
  // The lock covers both sleep and idle handling. Its mode is block, which holds until release,
  // where logind's delay mode would only put sleep off for a limited time.
  EXPECT_EQ(held[0].what, "sleep:idle");
  EXPECT_EQ(held[0].who, "Tallowreach");
  EXPECT_EQ(held[0].why, "A paired phone is connected");
  EXPECT_EQ(held[0].mode, "block");

  keep.set(false);
  EXPECT_FALSE(keep.on());
  // A lock ends when its descriptor is closed, which logind notices in its own time, so the
  // release is polled for. Taking a lock is a call with a reply, so it can be checked at once.
  EXPECT_TRUE(eventually([&] { return logind.inhibitors().empty(); }));

  // Off then on again takes a new lock.
  keep.set(true);
  EXPECT_TRUE(keep.on());
  EXPECT_EQ(logind.inhibitors().size(), 1u);
}

TEST_F(KeepAwakeTest, DroppingTheHolderReleasesTheLock) {
  Logind logind(socket);
  {
    // The inner scope ends without set(false), so the release has to come from the holder's
    // destructor.
    power::KeepAwake keep;
    keep.set(true);
    ASSERT_EQ(logind.inhibitors().size(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return logind.inhibitors().empty(); }));
}

TEST_F(KeepAwakeTest, AChildStartedWhileTheLockIsHeldDoesNotKeepIt) {
  Logind logind(socket);
  power::KeepAwake keep;
  keep.set(true);
  ASSERT_EQ(logind.inhibitors().size(), 1u);

  // A child that inherited the descriptor would hold the lock after its release.
  int input[2];
  // cat reads from this pipe and so lives until the parent closes input[1]. Close-on-exec keeps
  // cat from inheriting that end itself, in which case it would never see the end of its input and
  // the final waitpid would hang.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made as descriptor 0 stays open across the exec, although input[0] itself does not.
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  char cat[] = "cat";
  char* argv[] = {cat, nullptr};
  pid_t child = -1;
  // No file action closes anything else, so a lock descriptor without close-on-exec would reach
  // cat.
  const int spawned = ::posix_spawnp(&child, "cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  // posix_spawnp returns the error number itself. The check waits until the actions and the read
  // end are cleaned up.
  ASSERT_EQ(spawned, 0);

  keep.set(false);
  // cat is still running here, so the list can only become empty if it holds no copy of the lock.
  EXPECT_TRUE(eventually([&] { return logind.inhibitors().empty(); }));
  ::close(input[1]);
  ::waitpid(child, nullptr, 0);
}

TEST_F(KeepAwakeTest, ALockLogindDroppedCountsAsHeldUntilOff) {
  // An optional lets the test end the first bus and start another on the same path while the
  // holder lives on.
  std::optional<Logind> logind(std::in_place, socket);
  power::KeepAwake keep;
  keep.set(true);
  ASSERT_EQ(logind->inhibitors().size(), 1u);

  // logind starts afresh, without the lock.
  logind.reset();
  logind.emplace(socket);
  // The holder goes by its own state and does not ask logind, so this changes nothing: on() stays
  // true while the new logind lists no lock.
  keep.set(true);
  EXPECT_TRUE(keep.on());
  EXPECT_TRUE(logind->inhibitors().empty());

  // Off gives up the dead lock, and after it the next on asks the new logind for a fresh one.
  keep.set(false);
  EXPECT_FALSE(keep.on());
  keep.set(true);
  EXPECT_EQ(logind->inhibitors().size(), 1u);
}

// A socket file that nobody listens on any more.
void stale_socket(const fs::path& path) {
  // Closing a bound socket leaves its file behind, so a later connect finds the path but is
  // refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and at most its size less one is copied, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // ASSERT returns from the function it stands in, so a failure here ends this helper but not the
  // test that called it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(KeepAwakeTest, WithoutLogindOnHoldsNothingAndTheNextOnTriesAgain) {
  // No socket at all, then a socket file nothing listens on.
  power::KeepAwake keep;
  // Without a bus the call returns normally and the failure shows only in on().
  keep.set(true);
  EXPECT_FALSE(keep.on());
  stale_socket(socket);
  keep.set(true);
  EXPECT_FALSE(keep.on());
  keep.set(false);

  // Clears the path for the socket of the real bus.
  fs::remove(socket);
  Logind logind(socket);
  // The same holder succeeds now, so its failed attempts left nothing behind that stops a new one.
  keep.set(true);
  EXPECT_TRUE(keep.on());
  EXPECT_EQ(logind.inhibitors().size(), 1u);
}

TEST_F(KeepAwakeTest, ABusThatNeverAnswersIsGivenUp) {
  // Connections are taken into the backlog and never answered.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without an accept, so the client connects
  // and then waits for a reply.
  ASSERT_EQ(::listen(fd, 8), 0);
  power::KeepAwake keep;
  // The listening socket stays open during the call, so no hang-up ends the wait: the call returns
  // only because the holder stops waiting by itself.
  keep.set(true);
  EXPECT_FALSE(keep.on());
  ::close(fd);
}

// The manager's holder follows the keep_awake setting and the phone.
struct PowerManagerTest : session_test::ManagerTest {
  fs::path socket = dir_ / "bus" / "system_bus_socket";
  tr_test::EnvGuard system_bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + socket.string()};
  // The members are ready before this body runs. The folder must exist before a Logind writes its
  // configuration and socket into it.
  PowerManagerTest() { fs::create_directories(socket.parent_path()); }
};

TEST_F(PowerManagerTest, KeepAwakeIsOnExactlyWhileTheSettingAndAPhoneAskForIt) {
  Logind logind(socket);
  auto& m = open();
  auto count = [&] { return logind.inhibitors().size(); };
  auto released = [&] { return eventually([&] { return count() == 0; }); };
  // Reads the whole settings and changes one field, so the others go back as they were.
  auto keep_awake = [&](bool on) {
    auto s = m.settings();
    s.keep_awake = on;
    m.set_settings(s);
  };

  // Nothing is held before power handling is enabled.
  m.set_has_phone(true);
  EXPECT_EQ(count(), 0u);
  m.enable_power();
  // The phone was reported before power handling began, so enabling it has to act on the state
  // already known. The setting has not been touched yet, which shows that it starts out on.
  EXPECT_EQ(count(), 1u);
  m.enable_power();
  EXPECT_EQ(count(), 1u);

  m.set_has_phone(false);
  EXPECT_TRUE(released());
  m.set_has_phone(true);
  EXPECT_EQ(count(), 1u);

  keep_awake(false);
  EXPECT_TRUE(released());
  // The phone leaves and returns while the setting is off, which must not bring the lock back.
  m.set_has_phone(false);
  m.set_has_phone(true);
  EXPECT_EQ(count(), 0u);
  keep_awake(true);
  EXPECT_EQ(count(), 1u);
  // A settings change that leaves keep_awake on keeps the one lock.
  keep_awake(true);
  EXPECT_EQ(count(), 1u);

  // Setting and phone both still ask for the lock here, so its release is the work of the
  // shutdown.
  m.shutdown();
  EXPECT_TRUE(released());
}

TEST(WakeTargets, AreMadeFromTheInterfacesWithAnEthernetAndABroadcastAddress) {
  using Bytes = std::vector<std::uint8_t>;
  using Ipv4 = std::array<std::uint8_t, 4>;
  const Bytes mac = {0xa4, 0x83, 0xe7, 0x00, 0x11, 0x22};
  const unsigned bcast = IFF_UP | IFF_BROADCAST;
  // An entry with a hardware address, of Ethernet type unless told otherwise.
  auto link = [](std::string name, Bytes bytes, unsigned short type = ARPHRD_ETHER) {
    return InterfaceAddress{std::move(name), AF_PACKET, IFF_UP | IFF_BROADCAST, type, std::move(bytes), {}};
  };
  // An entry with an IPv4 address. Flags and broadcast address are set separately, so a case can
  // have one without the other.
  auto inet = [](std::string name, unsigned flags, std::optional<Ipv4> broadcast) {
    return InterfaceAddress{std::move(name), AF_INET, flags, 0, {}, broadcast};
  };
  auto inet6 = [](std::string name) { return InterfaceAddress{std::move(name), AF_INET6, IFF_UP, 0, {}, {}}; };
  const Ipv4 home = {192, 168, 1, 255};
  const WakeTarget wifi{"a4:83:e7:00:11:22", "192.168.1.255"};

  struct Case {
    std::string name;
    std::vector<InterfaceAddress> addresses;
    std::vector<WakeTarget> targets;
  };
  const std::vector<Case> cases{
      {"an Ethernet and a broadcast address", {link("en0", mac), inet("en0", bcast, home), inet6("en0")}, {wifi}},
      {"nothing", {}, {}},
      {"the loopback",
       {link("lo", Bytes(6, 0), ARPHRD_LOOPBACK), inet("lo", IFF_UP | IFF_LOOPBACK, std::nullopt), inet6("lo")},
       {}},
      {"only IPv6 addresses", {link("en0", mac), inet6("en0"), inet6("en0")}, {}},
      {"no hardware address", {inet("tun0", bcast, home)}, {}},
      {"a hardware address of another kind",
       {link("ib0", Bytes(20, 0x11), ARPHRD_INFINIBAND), inet("ib0", bcast, home)},
       {}},
      {"an Ethernet type with a short address", {link("en0", Bytes(4, 0x11)), inet("en0", bcast, home)}, {}},
      {"a point-to-point peer is no broadcast address",
       {link("en0", mac), inet("en0", IFF_UP | IFF_POINTOPOINT, Ipv4{10, 0, 0, 1})},
       {}},
      {"the broadcast flag without an address", {link("en0", mac), inet("en0", bcast, std::nullopt)}, {}},
      {"the last IPv4 address with a broadcast address decides",
       {link("en0", mac), inet("en0", bcast, Ipv4{10, 0, 0, 255}), inet("en0", bcast, home),
        inet("en0", IFF_UP, std::nullopt)},
       {wifi}},
      {"the IPv4 address listed before the hardware address", {inet("en0", bcast, home), link("en0", mac)}, {wifi}},
      {"hex pairs in lower case with their leading zeros",
       {link("en0", {0x0a, 0xBC, 0x01, 0xFF, 0x00, 0x9D}), inet("en0", bcast, Ipv4{10, 2, 0, 255})},
       {{"0a:bc:01:ff:00:9d", "10.2.0.255"}}},
      {"two interfaces in the order they first appear",
       {link("en1", {1, 2, 3, 4, 5, 6}), link("lo", Bytes(6, 0), ARPHRD_LOOPBACK), link("en0", mac),
        inet("lo", IFF_UP | IFF_LOOPBACK, std::nullopt), inet("en0", bcast, home),
        inet("en1", bcast, Ipv4{172, 16, 255, 255})},
       {{"01:02:03:04:05:06", "172.16.255.255"}, wifi}},
      {"an address of one interface does not count for another",
       {link("en0", mac), inet("en1", bcast, home), link("en1", Bytes(6, 0x22))},
       {{"22:22:22:22:22:22", "192.168.1.255"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(power::detail::wake_targets_from(c.addresses), c.targets) << c.name;
}

TEST(WakeTargets, ReadTheBroadcastAddressOnlyWhereTheFlagSaysItIsOne) {
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_hatype = ARPHRD_ETHER;
  // Tells how many bytes of sll_addr count, as the field has room for more than the six used here.
  link.sll_halen = 6;
  const std::uint8_t mac[] = {0x02, 0xfc, 0, 0, 0, 0x01};
  std::memcpy(link.sll_addr, mac, sizeof mac);
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
  };
  sockaddr_in eth_addr = v4("192.0.2.2"), eth_broadcast = v4("192.0.2.255");
  sockaddr_in ppp_addr = v4("10.64.0.2"), ppp_peer = v4("10.64.0.1");
  char eth[] = "eth0", ppp[] = "ppp0", empty[] = "dummy0";

  // Declared together first, because the entries point at each other. The list runs eth0 link,
  // ppp0 link, dummy0, eth0 IPv4, ppp0 IPv4, which are indexes 0 to 4 below.
  ifaddrs e_empty{}, e_ppp_inet{}, e_ppp_link{}, e_eth_inet{}, e_eth_link{};
  e_eth_link = {&e_ppp_link, eth, IFF_UP | IFF_BROADCAST, reinterpret_cast<sockaddr*>(&link), nullptr, {}, nullptr};
  // ppp0 shares eth0's Ethernet address, so the missing broadcast flag is what keeps it from
  // becoming a target.
  e_ppp_link = {&e_empty, ppp, IFF_UP | IFF_POINTOPOINT, reinterpret_cast<sockaddr*>(&link), nullptr, {}, nullptr};
  // An interface without any address has a null pointer here, which the reader must not follow;
  // its family comes out as 0.
  e_empty = {&e_eth_inet, empty, 0, nullptr, nullptr, {}, nullptr};
  e_eth_inet = {&e_ppp_inet, eth, IFF_UP | IFF_BROADCAST, reinterpret_cast<sockaddr*>(&eth_addr), nullptr, {}, nullptr};
  e_eth_inet.ifa_broadaddr = reinterpret_cast<sockaddr*>(&eth_broadcast);
  // The peer's address sits where a broadcast address would.
  e_ppp_inet = {nullptr, ppp, IFF_UP | IFF_POINTOPOINT, reinterpret_cast<sockaddr*>(&ppp_addr), nullptr, {}, nullptr};
  // On Linux this is the same union member as ifa_broadaddr, so only the flags tell a peer from a
  // broadcast address.
  e_ppp_inet.ifa_dstaddr = reinterpret_cast<sockaddr*>(&ppp_peer);

  const auto addresses = power::detail::interface_addresses(&e_eth_link);
  ASSERT_EQ(addresses.size(), 5u);
  EXPECT_EQ(addresses[2].name, "dummy0");
  EXPECT_EQ(addresses[2].family, 0);
  EXPECT_EQ(addresses[0].hardware, std::vector<std::uint8_t>(mac, mac + 6));
  EXPECT_FALSE(addresses[4].broadcast);
  EXPECT_EQ(power::detail::wake_targets_from(addresses),
            (std::vector<WakeTarget>{{"02:fc:00:00:00:01", "192.0.2.255"}}));
}

// The machine's Ethernet interfaces with an IPv4 broadcast address, by the kernel's
// interface files and the interface requests.
std::vector<WakeTarget> targets_by_sysfs() {
  std::vector<WakeTarget> out;
  // Any socket will do as a handle for the interface requests; nothing is sent through it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename().string();
    std::string type = tr_test::read_file(entry.path() / "type");
    std::string mac = tr_test::read_file(entry.path() / "address");
    while (!mac.empty() && mac.back() == '\n') mac.pop_back();
    // stoi stops at the line feed after the number. Six hex pairs and five colons make 17
    // characters, and IFNAMSIZ counts the terminating zero, so a name of that length does not fit.
    if (std::stoi(type) != ARPHRD_ETHER || mac.size() != 17 || name.size() >= IFNAMSIZ) continue;
    ifreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // Both requests write their answer into the same union in req, so the flags are tested before
    // the next request overwrites them. The name lies outside it and stays valid.
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0 || !(req.ifr_flags & IFF_BROADCAST)) continue;
    // Fails for an interface without an IPv4 address, which is then no target.
    if (::ioctl(fd, SIOCGIFBRDADDR, &req) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&req.ifr_broadaddr)->sin_addr, text, sizeof text);
    out.push_back({mac, text});
  }
  ::close(fd);
  return out;
}

TEST(WakeTargets, TheMachinesOwnMatchTheKernelsInterfaceFiles) {
  auto targets = power::wake_targets();
  auto expected = targets_by_sysfs();
  // The two sources list interfaces in different orders, so both are sorted before they are
  // compared. A machine without such an interface gives two empty lists.
  auto by_mac = [](const WakeTarget& a, const WakeTarget& b) { return a.mac < b.mac; };
  std::ranges::sort(targets, by_mac);
  std::ranges::sort(expected, by_mac);
  EXPECT_EQ(targets, expected);
}

TEST(WakeTargets, WakeInfoAnswersWithTheTargetsKeysSorted) {
  EXPECT_EQ(tr_core::json::write(power::to_json({"a4:83:e7:00:11:22", "192.168.1.255"})),
            R"({"broadcast":"192.168.1.255","mac":"a4:83:e7:00:11:22"})");

  tr_test::TempDir dir;
  // Home and the Claude folder point into the temporary folder, so the manager opened below does
  // not work on the user's own.
  tr_test::EnvGuard home("HOME", (dir / "home").string());
  tr_test::EnvGuard shell("SHELL", "/bin/sh");
  tr_test::EnvGuard claude("CLAUDE_CONFIG_DIR", (dir / "claude").string());
  fs::create_directories(dir / "home");
  auto m = session_test::open_manager(dir / "data", [](const tr_session::SessionEvent&) {});
  // Built from this machine's interfaces, so the array may well be empty.
  Json expected = Json::array();
  for (const auto& t : power::wake_targets()) expected.push_back(power::to_json(t));
  // The command takes no arguments: null, an array, a string and an object with an unknown key
  // must give the same reply.
  for (const Json& args : {Json(), Json::array(), Json("x"), Json{{"ignored", 1}}}) {
    const Json reply = tr_session::api::dispatch(m, "wake_info", args);
    EXPECT_EQ(reply, (Json{{"targets", expected}})) << args;
  }
  m.shutdown();
}

}  // namespace
