/*
 * Gives tests their own folders, environment and child processes, and reads back what those leave
 * behind. environment_with builds the variable list for both ways of starting a program:
 * spawn_quiet hands back a pid, while run feeds input, collects output until a deadline and reaps
 * the child; run_tr puts the bus isolation on top of run. The process's environment is shared
 * state: EnvGuard changes it and then calls use_process_environment, so that the bundle follows.
 * The process queries near the end build on proc_file, for which a vanished process is just empty
 * text.
 */
#include "tr_test.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

// Declared outside the namespace so that it names the C library's own variable; environment_with
// reads it.
extern char** environ;

#include "tr_core/base/error.hpp"
#include "tr_core/home.hpp"

namespace tr_test {

// create_directory returns false for a name already taken, so the loop draws another, up to 100
// times, and never adopts a folder someone else made. The path is made canonical so that it
// compares equal to paths a program reports after resolving links.
TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = fs::temp_directory_path() / ("tr-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

// Each filesystem call takes an error code, because an exception leaving a destructor would end
// the test process.
TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so removal cannot fail on read-only folders.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder at the next increment, so the permissions are added just before
    // they are needed. Links are left out because fs::permissions follows them and would change a
    // folder outside this one.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

namespace {

// The comma expression runs the call while static objects are initialized, so a bundle is in place
// before a test body runs.
[[maybe_unused]] const bool kEnvironmentAtStart = (use_process_environment(), true);

}  // namespace

void use_process_environment() { tr_core::Bundle::use(tr_core::Bundle::from(tr_core::Environment::from_process())); }

// The old value is copied before the change, since setenv may invalidate the pointer getenv gave.
// The bundle is rebuilt last, so it sees the new value.
EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
  use_process_environment();
}

// Puts back the value found at construction, or unsets the variable if there was none. Guards on
// the same name must therefore end in reverse order of their making, as nested scopes do.
EnvGuard::~EnvGuard() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
  use_process_environment();
}

// Replaces just the environment; the folders already worked out in the home stay as they are.
tr_core::Home in_process_environment(tr_core::Home home) {
  home.env = std::make_shared<const tr_core::Environment>(tr_core::Environment::from_process());
  return home;
}

tr_core::Home home_at(const fs::path& dir) {
  return in_process_environment(
      tr_core::Home::at(dir, tr_core::UserFolders::from(tr_core::Environment::from_process())));
}

tr_core::UserFolders user_folders(const std::vector<std::string>& entries) {
  const tr_core::Environment env = tr_core::Environment::from(entries);
  return tr_core::UserFolders::from([&env](std::string_view name) { return env.get(name); }, fs::path());
}

// Collects six bits per digit and emits a byte once eight are there. For "TWE=": 19 and 22 make
// 1238 with 12 bits, 1238 >> 4 is 77 ('M') and 4 bits stay; 4 brings 10 bits, giving 97 ('a'). The
// "=" is skipped and the last 2 bits are dropped. Older bits shifted out at the top of the
// unsigned value were already emitted.
std::string base64_decode(std::string_view text) {
  static const std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    auto at = kDigits.find(c);
    if (at == std::string_view::npos) continue;
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  // For an empty file this sets the fail bit of ss, which does no harm: str() still returns an
  // empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> memory_log_messages(const fs::path& memory_home) {
  std::vector<std::string> messages;
  const fs::path file = memory_home / "memory.log";
  if (!fs::exists(file)) return messages;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    // The time stamp ends at the first blank; a line without a blank is kept whole.
    const auto blank = line.find(' ');
    messages.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return messages;
}

std::vector<std::string> keys_of(const nlohmann::json& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return tr_core::Error::from(e).chain();
  }
  return "(no error)";
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const tr_core::Error& e) {
    return e.message();
  }
  return "(no error)";
}

// Replaces an existing file. A bare file name has no parent path, and create_directories would
// fail on an empty one.
void write_file(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Splits at the first "=", so a value may itself contain more of them. Going through a map leaves
// one entry per name, sorted by name.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    if (const auto eq = entry.find('='); eq != std::string_view::npos)
      vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : changes) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn_quiet(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                  const fs::path& err) {
  // The pointer arrays below point into these copies, so both vectors must stay alive and
  // unchanged until posix_spawn returns. The arrays end with a null pointer, as exec requires.
  std::vector<std::string> entries = environment_with(env);
  std::vector<std::string> args = argv;
  std::vector<char*> envp, raw;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno. It does not search PATH,
  // so argv[0] has to be a path.
  const int failed = ::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  return pid;
}

// Sends the input, closes that pipe so the child sees end of file, then reads both outputs in one
// poll loop, so that a child filling one pipe is not blocked while the other is being read. A
// program that cannot be started gives a status, not an exception.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::vector<std::string> env_strs = environment_with(opts.env);
  std::vector<char*> envp, args;
  for (auto& s : env_strs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  // posix_spawn shares the test's memory until the exec instead of copying its page tables, which for a
  // test process under the sanitizers costs more than the program it starts.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but the copies dup2 makes are not. The child thus keeps just
  // descriptors 0 to 2; if it also held the write end of its own input, it would never see end of
  // file.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd->c_str());
  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    // What a shell reports: 126 for a folder it cannot enter, 127 for a program it cannot start.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    RunResult failed;
    std::error_code ec;
    failed.status = opts.cwd && !fs::is_directory(*opts.cwd, ec) ? 126 : 127;
    return failed;
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (opts.stdin_data) {
    const std::string& data = *opts.stdin_data;
    size_t off = 0;
    ::signal(SIGPIPE, SIG_IGN);
    while (off < data.size()) {
      ssize_t n = ::write(in_pipe[1], data.data() + off, data.size() - off);
      // A child that stops reading makes write fail with EPIPE, since SIGPIPE is ignored; the rest
      // of the input is dropped and its output is still collected.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(in_pipe[1]);

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_secs);
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    // Worked out anew each round, so a child that keeps printing cannot push the deadline back.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can be reported while bytes are still in the pipe, so it leads to a read too;
      // the descriptor is closed when read returns no more.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed at the deadline reports 128 + 9 = 137, and one that exits with 3 reports 3.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

fs::path bin_dir() {
  // A variable that is set but empty counts as unset, and the folder compiled in is used.
  if (const char* d = std::getenv("TR_BIN_DIR"); d && *d) return d;
  return TR_TEST_BIN_DIR;
}

fs::path source_dir() {
  if (const char* d = std::getenv("TR_SOURCE_DIR"); d && *d) return d;
  return TR_TEST_SOURCE_DIR;
}

RunResult run_tr(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv{(bin_dir() / "tr").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // An entry without a value counts as well: such a caller gets the variable removed, not
  // replaced.
  if (opts.env.count("DBUS_SESSION_BUS_ADDRESS")) return run(argv, opts);
  RunOptions isolated = opts;
  isolated.env["DBUS_SESSION_BUS_ADDRESS"] = kNoSessionBus;
  return run(argv, isolated);
}

bool secret_service_available() { return SecretService::installed(); }

// A rewrite with the same bytes still shows in the modification time, and a replacement by rename
// in the inode.
std::string file_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " bytes " + std::to_string(std::hash<std::string>{}(read_file(path)));
}

// Plain reads, because a file in /proc has no usable size beforehand. An error ends the loop as
// end of file does.
std::string proc_file(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::optional<std::string> environment_of(int pid, std::string_view name) {
  const std::string text = proc_file(fs::path("/proc") / std::to_string(pid) / "environ");
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view entry(text.data() + start, end - start);
    // The "=" right after the name keeps "HOME" from matching "HOMEPAGE=x". The size check comes
    // first, so the index is in range. An empty value gives an empty string, not nullopt.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
  }
  return std::nullopt;
}

namespace {

// The parent and program of a process that has not finished.
std::optional<std::pair<int, std::string>> process_facts(const fs::path& dir) {
  const std::string stat = proc_file(dir / "stat");
  // The program name stands in parentheses and may itself hold blanks or ")", so the last ")" is
  // the reliable mark. In "12 (a) b) S 7 ..." the state is two characters after it and the
  // parent's pid starts four after it.
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 4 >= stat.size() || stat[paren + 2] == 'Z') return std::nullopt;
  int parent = 0;
  const char* first = stat.c_str() + paren + 4;
  if (std::from_chars(first, stat.c_str() + stat.size(), parent).ec != std::errc()) return std::nullopt;
  const std::string cmdline = proc_file(dir / "cmdline");
  // Chrome writes its command line over its arguments as one text, blanks between the words.
  const std::string program = cmdline.substr(0, cmdline.find_first_of(std::string_view("\0 ", 2)));
  return std::pair{parent, fs::path(program).filename().string()};
}

}  // namespace

std::vector<Process> browsers_under(int root) {
  // Holds processes of every name, since the way from a browser up to root may lead through a
  // shell or wrapper.
  std::map<int, std::pair<int, std::string>> all;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto facts = process_facts(d.path())) all[std::stoi(name)] = std::move(*facts);
  }
  std::vector<Process> out;
  for (const auto& [pid, facts] : all) {
    if (!facts.second.starts_with("chrom")) continue;
    // Climbs from parent to parent. With root 30, a shell 40 below it and a browser 50 below that,
    // p is 50 (parent 40), then 40 (parent 30), and 50 is listed. The climb gives up at pid 1 or
    // at a parent that was not in the listing.
    for (int p = pid; p > 1 && all.contains(p); p = all[p].first) {
      if (all[p].first == root) {
        out.emplace_back(pid, facts.second);
        break;
      }
    }
  }
  return out;
}

std::vector<Process> still_running(const std::vector<Process>& processes) {
  std::vector<Process> out;
  // Looks the pid up again; the name is handed on as it was first seen.
  for (const auto& [pid, name] : processes) {
    if (process_facts("/proc/" + std::to_string(pid))) out.emplace_back(pid, name);
  }
  return out;
}

int listen_unix(const fs::path& path) {
  sockaddr_un addr{};
  // Equality is refused as well, to leave room for the closing NUL: with a 108-byte sun_path, 107
  // characters are the most that fit.
  if (path.string().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path.string());
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string why = tr_core::os_error(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen at " + path.string() + ": " + why);
  }
  return fd;
}

}  // namespace tr_test
