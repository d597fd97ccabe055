#pragma once
// Helpers for tests: temporary folders, environment guards and running the
// real executable.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/home.hpp"

namespace tr_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// A test process stands in for the program's entry: it makes the bundle of the process
// environment the process's (`Bundle::use`) at start, and again whenever an `EnvGuard`
// changes a variable.
void use_process_environment();

// Sets (or unsets, with nullopt) an environment variable for the scope, for the children the
// test starts and for the code it hands `Environment::from_process()`, and makes the bundle
// that results the process's, as the program's entry does.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The home with the test process's environment as it is now, as the entry hands it on.
tr_core::Home in_process_environment(tr_core::Home home);

// The home folder `dir` with the user's folders of the test process's environment as it is now,
// as the entry hands it on.
tr_core::Home home_at(const fs::path& dir);

// The user's folders the variables `entries` ("NAME=value") name; without HOME there is no
// home folder (the account's is not looked up).
tr_core::UserFolders user_folders(const std::vector<std::string>& entries);

// Changes the working folder for the scope.
class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  fs::path old_;
};

std::string read_file(const fs::path& p);
// A file as a writer left it: its inode, its modification time and a hash of its bytes; "missing"
// when there is none. Equal texts mean the file was not written meanwhile.
std::string file_state(const fs::path& path);

// The messages of "memory.log" in a memory home, without their time stamps; nothing when
// the file is missing.
std::vector<std::string> memory_log_messages(const fs::path& memory_home);

// The member names of a JSON object, in its order.
std::vector<std::string> keys_of(const nlohmann::json& v);

// The error chain of what `f` throws; "(no error)" when it throws nothing.
std::string error_of(const std::function<void()>& f);
// The message of the error `f` throws, without the causes attached to it; "(no error)"
// when it throws nothing. Exceptions of other types pass through.
std::string message_of(const std::function<void()>& f);
// The bytes of standard Base64 text (padding optional; other characters are skipped).
std::string base64_decode(std::string_view text);
// A Unix stream socket listening at the path, as a local service's; throws when it cannot be made.
int listen_unix(const fs::path& path);
void write_file(const fs::path& p, std::string_view content);

// A file of /proc as it reads now; empty when its process has ended, also when it ends mid-read
// (a stream's read then throws).
std::string proc_file(const fs::path& path);
// A variable of a running process's environment; none when it has no such variable or has ended.
std::optional<std::string> environment_of(int pid, std::string_view name);

// A process's id with its program's file name.
using Process = std::pair<int, std::string>;
// The processes that descend from `root`, have not finished and run a program whose name begins "chrom"
// (chromedriver, Chrome and its helpers).
std::vector<Process> browsers_under(int root);
// Those of the processes that have not finished.
std::vector<Process> still_running(const std::vector<Process>& processes);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  std::optional<std::string> stdin_data;
  std::optional<fs::path> cwd;
  int timeout_secs = 60;
};

// This process's environment with each entry of `changes` set (or, without a value, removed), as
// "NAME=value" entries.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

// Starts a program (argv[0] is the path) with this process's environment changed as `environment_with`
// does, standard input and output on /dev/null and standard error into `err` (/dev/null when empty);
// its pid, for the caller to wait for. Spawned rather than forked: a forked child may make only
// async-signal-safe calls before its exec, since another thread of the test may hold the allocator's
// lock at the fork and never let it go in the child.
pid_t spawn_quiet(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                  const fs::path& err = {});

// Runs a program (argv[0] is the path) and collects its output.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// The build's bin folder (tallowreach, tr, vec0.so).
fs::path bin_dir();
// The source tree: TR_SOURCE_DIR when set, else the tree the tests were built from.
fs::path source_dir();
// A session bus address that reaches nothing: no Secret Service there.
inline constexpr const char* kNoSessionBus = "unix:path=/nonexistent/tr-test-no-bus";

// Runs the built `tr` link with the given arguments. Unless opts.env names a
// session bus, `tr` gets one that cannot be reached, so it finds no Secret
// Service: keys stored by other tests or by the user never reach it.
RunResult run_tr(const std::vector<std::string>& args, const RunOptions& opts = {});

// The configuration of a private D-Bus of `type` ("session" or "system") listening on `socket`.
std::string private_bus_config(std::string_view type, const fs::path& socket);

// True when a test can start a SecretService (dbus-daemon and gnome-keyring-daemon
// are installed).
bool secret_service_available();

// A Secret Service of one test's own: a private session bus with an unlocked
// gnome-keyring-daemon, both stopped on destruction. Nothing another test stores
// is seen here, and nothing stored here is seen elsewhere.
//
//   tr_test::SecretService keyring;
//   opts.env.merge(keyring.env());    // for the processes the test starts
//   keyring.use_here();               // for this process's own key lookups
//
// Throws std::runtime_error when the daemons cannot be started.
class SecretService {
 public:
  SecretService();
  ~SecretService();
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  static bool installed();
  const std::string& address() const { return address_; }
  // The environment that points a process at this service.
  std::map<std::string, std::optional<std::string>> env() const;
  // Points this process at it until destruction. libsecret keeps its connection for
  // the process, so call it before the first key lookup.
  void use_here();

 private:
  void start();
  TempDir dir_;
  std::string address_;
  int bus_pid_ = -1;
  int keyring_pid_ = -1;
  std::optional<EnvGuard> bus_env_;
  void* bus_here_ = nullptr;  // the process's session bus connection, once used here
};

}  // namespace tr_test
