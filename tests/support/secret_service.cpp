// A private session bus with an unlocked gnome-keyring-daemon for one test.
#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tr_test.hpp"

// Runs a private dbus-daemon and a gnome-keyring-daemon as children of the test process and hands
// out the address of that bus. start() works in a fixed order: the config file, the bus, its
// address read from a pipe, the keyring with that address in its environment, then polling until a
// default collection exists. The two pids are shared between start(), the constructor's error path
// and the destructor; stop() skips a pid that isn't positive and resets one it has ended.
// use_here() also connects this process to the bus, and the destructor undoes that before it ends
// the daemons.
extern char** environ;

namespace tr_test {

std::string private_bus_config(std::string_view type, const fs::path& socket) {
  // No service activation, so nothing starts behind the test's back.
  std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>@TYPE@</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // The counts 6 and 8 are the lengths of "@TYPE@" and "@SOCKET@", so a renamed placeholder needs
  // a new count.
  config.replace(config.find("@TYPE@"), 6, type);
  config.replace(config.find("@SOCKET@"), 8, socket.string());
  return config;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr const char* kKeyringPassword = "tr-test";

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // Runs until start passes the end by one: "/a:/b" has size 5, so start goes 0, 3, 6 and the loop
  // ends. Empty entries are skipped.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts argv with this process's environment plus `extra`; descriptor 0 reads
// `in_fd` (or /dev/null), 1 and 2 go to `log`, and `keep_fd` (if any) stays open as 3.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra, int in_fd, const fs::path& log,
            int keep_fd = -1) {
  std::vector<std::string> env_strs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    // Names are compared with their "=", so "A=" doesn't match "AB=". An inherited entry that
    // extra also sets is dropped, or the child would get the name twice.
    for (const auto& x : extra) replaced = replaced || kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) env_strs.push_back(std::move(kv));
  }
  env_strs.insert(env_strs.end(), extra.begin(), extra.end());
  // These arrays point into env_strs and argv_copy, which must not change once the pointers are
  // taken. They are built before the fork because allocating in the child of a threaded process
  // isn't async-signal-safe.
  std::vector<char*> envp, args;
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  // Append mode lets both daemons share one log without overwriting each other. Close-on-exec
  // drops this descriptor in the child, while the dup2 copies at 1 and 2 stay open.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) throw std::runtime_error("cannot open " + log.string());
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    int in = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    // dup2 of 3 onto itself would leave close-on-exec set, so the flag is cleared by hand. This
    // comes after the log is copied, since log_fd may itself be 3 and be replaced here.
    if (keep_fd == 3)
      ::fcntl(3, F_SETFD, 0);
    else if (keep_fd >= 0)
      ::dup2(keep_fd, 3);
    // Gone with the test, even when the test is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  // waitpid gives 0 while the child still runs; its pid or -1 ends the loop. After SIGKILL the
  // blocking waitpid collects the child, so no zombie stays.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A second call then returns at once and can't signal an unrelated process that got the same
  // number.
  pid = -1;
}

// One line from fd (without its line feed), waiting until the deadline.
std::string read_line(int fd, Clock::time_point deadline) {
  std::string line;
  char c;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) throw std::runtime_error("dbus-daemon did not start");
    // At end of file read gives 0. That comes only once every write end is closed, so start()
    // closes its own before it calls this.
    if (::read(fd, &c, 1) != 1) throw std::runtime_error("dbus-daemon ended before it listened");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A call to the bus or the keyring; nullptr (error dropped) when it fails.
GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args) {
  GError* err = nullptr;
  // The call consumes a floating args. A result belongs to the caller, who must unref it; each
  // call waits at most 5000 ms.
  GVariant* r = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                            nullptr, &err);
  if (err) g_error_free(err);
  return r;
}

// True once the keyring answers on the bus with an unlocked default collection.
bool keyring_ready(GDBusConnection* bus) {
  GVariant* owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                         g_variant_new("(s)", "org.freedesktop.secrets"));
  if (!owned) return false;
  gboolean has = FALSE;
  g_variant_get(owned, "(b)", &has);
  g_variant_unref(owned);
  if (!has) return false;
  GVariant* alias = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                         "ReadAlias", g_variant_new("(s)", "default"));
  if (!alias) return false;
  const gchar* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  // "/" is the reply for an alias with no collection. path points into alias, so it is compared
  // before the unref.
  bool ready = path && std::string(path) != "/";
  g_variant_unref(alias);
  return ready;
}

}  // namespace

bool SecretService::installed() { return on_path("dbus-daemon") && on_path("gnome-keyring-daemon"); }

SecretService::SecretService() {
  try {
    start();
  } catch (...) {
    // The destructor doesn't run when a constructor throws, so children already started are ended
    // here, the keyring before the bus it uses.
    stop(keyring_pid_);
    stop(bus_pid_);
    throw;
  }
}

void SecretService::start() {
  // One deadline covers both the bus address and the keyring, so the two waits share 30 seconds.
  const auto deadline = Clock::now() + kStartTimeout;
  const fs::path run_dir = dir_ / "run";
  fs::create_directories(run_dir);
  fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(dir_ / "data");
  const fs::path log = dir_ / "daemons.log";

  write_file(dir_ / "bus.conf", private_bus_config("session", dir_ / "bus"));
  const std::vector<std::string> xdg = {"XDG_RUNTIME_DIR=" + run_dir.string(),
                                        "XDG_DATA_HOME=" + (dir_ / "data").string()};

  int address_pipe[2];
  if (::pipe2(address_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  try {
    bus_pid_ = spawn({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile",
                      "--print-address=3"},
                     xdg, -1, log, address_pipe[1]);
  } catch (...) {
    ::close(address_pipe[0]);
    ::close(address_pipe[1]);
    throw;
  }
  ::close(address_pipe[1]);
  try {
    address_ = read_line(address_pipe[0], deadline);
  } catch (...) {
    ::close(address_pipe[0]);
    throw;
  }
  ::close(address_pipe[0]);

  // The keyring reads its password from standard input, then creates and unlocks the login keyring.
  int password_pipe[2];
  if (::pipe2(password_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env = xdg;
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  try {
    keyring_pid_ =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, password_pipe[0], log);
  } catch (...) {
    ::close(password_pipe[0]);
    ::close(password_pipe[1]);
    throw;
  }
  ::close(password_pipe[0]);
  std::string password = kKeyringPassword;
  // No line feed is sent; closing the pipe next marks the end of the password. A short write
  // counts as failure.
  bool written = ::write(password_pipe[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
  ::close(password_pipe[1]);
  if (!written) throw std::runtime_error("gnome-keyring-daemon did not take its password");

  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    std::string why = err ? err->message : "no connection";
    if (err) g_error_free(err);
    throw std::runtime_error("connecting to the private bus: " + why);
  }
  bool ready = false;
  while (!(ready = keyring_ready(bus)) && Clock::now() < deadline) {
    int status = 0;
    // A keyring that has ended is noticed here without waiting out the deadline. This waitpid has
    // already collected it, so the pid is cleared to keep stop() off it.
    if (::waitpid(keyring_pid_, &status, WNOHANG) == keyring_pid_) {
      keyring_pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!ready) throw std::runtime_error("gnome-keyring-daemon did not start:\n" + read_file(log));
}

SecretService::~SecretService() {
  if (bus_here_) {
    // The process keeps no handle on the bus that is about to go away.
    secret_service_disconnect();
    auto* bus = static_cast<GDBusConnection*>(bus_here_);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  stop(keyring_pid_);
  stop(bus_pid_);
}

std::map<std::string, std::optional<std::string>> SecretService::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_}};
}

void SecretService::use_here() {
  if (bus_here_) return;
  // Comes before g_bus_get_sync, which finds the session bus through this variable and shares one
  // connection within the process.
  bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string why = err ? err->message : "no connection";
    if (err) g_error_free(err);
    throw std::runtime_error("connecting to the private bus: " + why);
  }
  // Stopping the bus later must not end this process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bus_here_ = bus;
}

}  // namespace tr_test
