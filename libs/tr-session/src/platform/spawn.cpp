/*
 * Works out which shell to use, which PATH its programs should see, and which folder to start in.
 * The PATH comes from running the shell twice, as an interactive login shell and as a plain login
 * shell, and having it print the variable between two markers. Those results are merged with the
 * process's own PATH and common user folders, first occurrence first. Login does this on the first
 * call of path() and keeps the result; the other functions hold no state.
 */
#include "tr_session/platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "tr_core/base/env.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"

namespace tr_session::spawn {

namespace fs = std::filesystem;

namespace {

// Startup files may print text of their own; the markers let shell_path cut the value out of it.
constexpr std::string_view kMarker = "__TR_PATH__";
constexpr const char* kProbe = "printf '__TR_PATH__%s__TR_PATH__' \"$PATH\"";
constexpr auto kProbeLimit = std::chrono::seconds(3);
constexpr auto kPollStep = std::chrono::milliseconds(20);
// Where a standard system looks when even the process has no PATH.
constexpr const char* kStandardPath = "/usr/local/bin:/usr/bin:/bin";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Empty entries are kept: "a::b" adds "a", "" and "b", and an empty text adds one empty entry.
void split_into(std::string_view text, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (true) {
    auto end = text.find(':', start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace

// Gives nothing on a timeout, a failed call or missing markers. The shell's exit status is not
// looked at, and a PATH that is set but empty comes back as an empty string.
std::optional<std::string> shell_path(const fs::path& shell, const std::vector<std::string>& flags,
                                      std::chrono::milliseconds limit) {
  std::vector<std::string> args{shell.string()};
  args.insert(args.end(), flags.begin(), flags.end());
  args.emplace_back("-c");
  args.emplace_back(kProbe);
  std::vector<char*> argv;
  // The pointers refer into args, which must not change from here on. The array is built before
  // fork() so that the child need not allocate.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(null_fd);
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own: an interactive shell finds no terminal to take over, and a
    // kill reaches whatever it started too.
    ::setsid();
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec, as blocked ones stay blocked, so both are put back
    // for the shell.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    if (::dup2(null_fd, 0) < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(null_fd, 2) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }

  std::string output;
  bool ended = false;
  bool eof = false;
  bool failed = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Both conditions are needed: output may still be in the pipe when the shell ends, and a
  // background process may hold the pipe open after it.
  while (!(ended && eof)) {
    if (!ended) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        ended = true;
      } else if (r < 0 && errno != EINTR) {
        failed = true;
        break;
      }
    }
    // Checked in each round, and no wait below lasts longer than kPollStep, so the limit is
    // overrun by little more than that.
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!eof) {
      pollfd p{fds[0], POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(kPollStep.count()));
      if (n > 0) {
        char buf[4096];
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got > 0) {
          output.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          eof = true;
          failed = got < 0;
        }
      }
    } else {
      // After the end of the output poll() would return at once, so the wait for the shell's exit
      // sleeps instead.
      std::this_thread::sleep_for(kPollStep);
    }
  }
  ::close(fds[0]);
  if (!(ended && eof) || failed) {
    ::kill(-pid, SIGKILL);  // the shell's session, with anything it left holding the pipe
    // A shell that has not been waited for is killed and reaped here, so that no zombie stays
    // behind.
    if (!ended) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    return std::nullopt;
  }
  std::string text = tr_core::text::lossy_utf8(output);
  // Takes what stands between the first two markers: "hi__TR_PATH__/usr/bin:/bin__TR_PATH__" gives
  // "/usr/bin:/bin".
  auto first = text.find(kMarker);
  if (first == std::string::npos) return std::nullopt;
  first += kMarker.size();
  auto second = text.find(kMarker, first);
  if (second == std::string::npos) return std::nullopt;
  return text.substr(first, second - first);
}

std::vector<fs::path> user_bin_dirs(const fs::path& home) {
  return {"/opt/homebrew/bin", "/usr/local/bin",  home / ".local/bin",     home / ".claude/local",
          home / ".cargo/bin", home / ".bun/bin", home / ".npm-global/bin"};
}

std::string probe_login_path(const fs::path& shell, const std::optional<std::string>& own, const fs::path& home) {
  // The probes run side by side, so a slow shell costs one limit rather than two. The references
  // they capture stay valid because a future from std::async waits for its task when destroyed.
  auto interactive = std::async(std::launch::async, [&] { return shell_path(shell, {"-i", "-l"}, kProbeLimit); });
  auto login = std::async(std::launch::async, [&] { return shell_path(shell, {"-l"}, kProbeLimit); });
  std::vector<std::optional<std::string>> probes;
  for (auto* f : {&interactive, &login}) {
    try {
      probes.push_back(f->get());
    } catch (const std::exception&) {
      probes.emplace_back();  // a probe that failed gives nothing
    }
  }

  // The order is the search order: interactive shell, login shell, own PATH, then the user
  // folders.
  std::vector<std::string> entries;
  for (const auto& p : probes) {
    if (p) split_into(*p, entries);
  }
  if (own) split_into(*own, entries);
  if (!home.empty()) {
    for (const auto& d : user_bin_dirs(home)) entries.push_back(d.string());
  } else {
    // Without a home folder only the folders that do not hang off it.
    for (const auto& d : user_bin_dirs({})) {
      if (d.is_absolute()) entries.push_back(d.string());
    }
  }

  std::unordered_set<std::string> seen;
  std::string joined;
  bool first = true;
  for (const auto& e : entries) {
    // Only the first occurrence stays, so a later source cannot move a folder forward or back.
    if (!seen.insert(e).second) continue;
    // A folder name with a colon cannot be written in a PATH, as it would read as two entries. The
    // whole list is given up for the fallback below.
    if (e.find(':') != std::string::npos) {
      joined.clear();
      break;
    }
    // A flag, not joined.empty(), because the first entry may itself be empty: "" and "/bin" must
    // give ":/bin".
    if (!first) joined += ':';
    joined += e;
    first = false;
  }
  // A PATH that cannot be put together is the process's own, never an empty one.
  if (joined.empty()) return own && !own->empty() ? *own : std::string(kStandardPath);
  return joined;
}

Login::Login(const tr_core::Environment& env, fs::path home)
    : shell_(tr_core::Environment::nonempty(env.shell)),
      own_path_(tr_core::Environment::nonempty(env.path)),
      home_(std::move(home)) {}

fs::path Login::shell() const {
  if (shell_ && is_file(*shell_)) return *shell_;
  return default_shell();
}

// The first call waits for the probes, and other threads calling meanwhile wait with it. Later
// calls return the stored string, so the reference lasts as long as the Login.
const std::string& Login::path() const {
  std::call_once(once_,
                 [this] { path_ = probe_login_path(shell_ ? fs::path(*shell_) : default_shell(), own_path_, home_); });
  return path_;
}

fs::path default_shell() {
  for (const char* s : {"/bin/zsh", "/bin/bash"}) {
    if (is_file(s)) return s;
  }
  return "/bin/sh";
}

std::vector<std::string> shell_tab_args() { return {"-l"}; }

// The command stays one argument; the shell itself splits and expands it.
std::vector<std::string> shell_command_args(const std::string& command) { return {"-l", "-c", command}; }

// The error code overload reports a folder that cannot be examined as unusable instead of
// throwing.
fs::path usable_cwd(const fs::path& folder, const fs::path& home) {
  std::error_code ec;
  if (!folder.empty() && fs::is_directory(folder, ec)) return folder;
  return home.empty() ? fs::path("/") : home;
}

std::string expand_home(std::string_view folder, const fs::path& home) {
  if (!home.empty() && folder.starts_with('~')) {
    const std::string_view rest = folder.substr(1);
    // "~/src" becomes the home folder plus "/src", while "~name" stays as it is. The strings are
    // joined directly because the path operator would let the absolute "/src" replace the home
    // folder.
    if (rest.empty() || rest[0] == '/') return home.native() + std::string(rest);
  }
  return std::string(folder);
}

}  // namespace tr_session::spawn
