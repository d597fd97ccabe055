// The native-messaging host of Browser Link: Chrome's framing on standard input and output, the SSH reverse
// tunnel's process and states, and the host's manifest.
#include "tr_browser/tunnel_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "tr_browser/local_relay.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unique_fd.hpp"

namespace tr_browser::tunnel_host {

namespace {

namespace fs = std::filesystem;
using tr_core::json::Value;

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr std::size_t kKeptLines = 200;
constexpr auto kRetryAfter = std::chrono::seconds(5);
constexpr auto kEndGrace = std::chrono::milliseconds(200);

// A queue between threads; once closed, it takes nothing more and hands out what is left.
template <typename T>
class Queue {
 public:
  void push(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(value));
    ready_.notify_one();
  }
  // The next item; none once closed and empty.
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  // Drops what waits too.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    ready_.notify_all();
  }
  // Ends the queue after what waits.
  void finish() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

using Statuses = Queue<Value>;

// Reads exactly `size` bytes; fewer only at the end of input.
std::size_t read_full(int fd, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, into + got, size - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw tr_core::Error(tr_core::Error::Kind::io, "reading the message", {tr_core::os_error(errno)});
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Writes all of it; a closed reader gives an error (EPIPE), never the signal.
void write_full(int fd, std::string_view bytes) {
  sigset_t pipe_only;
  sigset_t old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  int failed = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (failed == EPIPE) {
    // The write left its signal pending on this thread: take it before unblocking.
    const timespec now{};
    while (sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (failed != 0) throw tr_core::Error(tr_core::Error::Kind::io, "writing the message", {tr_core::os_error(failed)});
}

// The stop signal of one tunnel: the host holds the write end of a pipe, the task watches the read end; closing
// the write end stops the task.
struct StopSignal {
  tr_core::UniqueFd send;
  tr_core::UniqueFd receive;
  static StopSignal make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw tr_core::Error("creating the stop signal", {tr_core::os_error(errno)});
    return StopSignal{tr_core::UniqueFd(fds[1]), tr_core::UniqueFd(fds[0])};
  }
};

// True once the stop signal fired, waiting up to `timeout` (forever when negative).
bool stopped(int receive, int timeout_ms) {
  pollfd p{receive, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

// ssh started with standard error on a pipe; none with `err` set when it could not start.
struct Ssh {
  pid_t pid = -1;
  tr_core::UniqueFd err;
};

std::optional<Ssh> spawn_ssh(const SshCommand& command, int& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return std::nullopt;
  }
  tr_core::UniqueFd read_end(fds[0]);
  tr_core::UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  err = posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), tr_core::env_block());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::nullopt;
  return Ssh{pid, std::move(read_end)};
}

// The exit code of a child that ended normally; none for a signal or a failed wait.
std::optional<int> wait_exit(pid_t pid) {
  int st = 0;
  for (;;) {
    if (::waitpid(pid, &st, 0) == pid) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return std::nullopt;
}

// The body of one tunnel task, until ssh fails before it was ever up or the stop signal fires.
void run_tunnel(const std::string& target, const std::string& ssh_program, Statuses& statuses, int stop) {
  bool has_been_up = false;
  const SshCommand command = ssh_command(target, ssh_program);
  for (;;) {
    statuses.push(status(has_been_up ? "retrying" : "connecting", target, std::nullopt));
    int err = 0;
    auto ssh = spawn_ssh(command, err);
    if (!ssh) {
      statuses.push(status("error", target, "couldn't run ssh: " + tr_core::os_error(err)));
      return;
    }
    std::vector<std::string> lines;
    std::string pending;
    bool valid = true;
    auto take_line = [&](std::string line) {
      if (!tr_core::text::valid_utf8(line)) {
        valid = false;
        return;
      }
      if (line.find("remote forward success") != std::string::npos) {
        has_been_up = true;
        statuses.push(status("up", target, std::nullopt));
      }
      lines.push_back(std::move(line));
      if (lines.size() > kKeptLines) lines.erase(lines.begin(), lines.begin() + kKeptLines / 2);
    };
    for (bool open = true; open && valid;) {
      pollfd p[2] = {{stop, POLLIN, 0}, {ssh->err.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[0].revents != 0) {
        if (::kill(ssh->pid, SIGKILL) == 0) (void)wait_exit(ssh->pid);
        return;
      }
      char buf[8192];
      const ssize_t n = ::read(ssh->err.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
        if (!pending.empty()) take_line(std::exchange(pending, {}));
        break;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; valid && (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        take_line(std::move(line));
      }
    }
    const std::optional<int> code = wait_exit(ssh->pid);
    const std::string reason = ssh_error(lines, code);
    if (!has_been_up) {
      statuses.push(status("error", target, reason));
      return;
    }
    statuses.push(status("retrying", target, reason));
    if (stopped(stop, static_cast<int>(std::chrono::milliseconds(kRetryAfter).count()))) return;
  }
}

// One tunnel task on a thread of its own; `ended` is set when it returns.
struct Tunnel {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

std::string extension_id(std::string_view key) {
  const auto der = tr_core::base64::decode(key);
  if (!der) return {};
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(der->data()), der->size());
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0x0f));
  }
  return id;
}

const std::string& browser_link_id() {
  static const std::string id = extension_id(kExtensionKey);
  return id;
}

std::optional<std::string> launched_by_chrome(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  const std::string& origin = args[1];
  if (!tr_core::text::valid_utf8(origin) || !origin.starts_with(kOriginPrefix)) return std::nullopt;
  return origin;
}

bool valid_host(std::string_view text) {
  if (text.empty() || text.size() > 255 || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("%-.:@[]_").find(c) != std::string_view::npos;
  });
}

SshCommand ssh_command(std::string_view target, const std::string& program) {
  return SshCommand{program,
                    {"-v", "-N", "-T", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
                     "ConnectTimeout=20", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-R",
                     "127.0.0.1:3340:127.0.0.1:3340", "--", std::string(target)}};
}

std::string ssh_error(const std::vector<std::string>& lines, std::optional<int> exit_code) {
  std::vector<std::string_view> said;
  for (const auto& line : lines)
    if (!line.starts_with("debug") && !is_blank(line)) said.push_back(line);
  std::string joined;
  for (std::size_t i = said.size() > 2 ? said.size() - 2 : 0; i < said.size(); ++i) {
    if (!joined.empty()) joined += ' ';
    joined += said[i];
  }
  if (joined.find("Permission denied") != std::string::npos)
    return joined +
           " (ssh can't sign in without a prompt: check your key, and on a managed development machine get fresh "
           "sign-in credentials with its sign-in tool first)";
  if (!joined.empty()) return joined;
  return "ssh stopped (exit " + (exit_code ? std::to_string(*exit_code) : std::string("?")) + ")";
}

Value status(std::string_view state, std::string_view host, std::optional<std::string_view> error) {
  Value v = Value::object();
  if (error) v["error"] = std::string(*error);
  v["host"] = std::string(host);
  v["state"] = std::string(state);
  v["type"] = "status";
  return v;
}

std::optional<Value> read_message(int fd) {
  char prefix[4];
  if (read_full(fd, prefix, sizeof prefix) < sizeof prefix) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, prefix, sizeof length);
  if (length > kMaxMessage) tr_core::fail("message of {} bytes is too large", length);
  std::string body(length, '\0');
  if (read_full(fd, body.data(), body.size()) < body.size()) tr_core::fail("the message ended early");
  try {
    return tr_core::json::parse(body);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("message is not JSON", e);
  }
}

void write_message(int fd, const Value& value) {
  const std::string body = tr_core::json::write(value);
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  frame += body;
  write_full(fd, frame);
}

void serve(const std::string& origin, asio::io_context& io, const Options& options) {
  std::string_view id = origin;
  while (id.starts_with(kOriginPrefix)) id.remove_prefix(kOriginPrefix.size());
  while (id.ends_with('/')) id.remove_suffix(1);
  if (id != browser_link_id()) {
    try {
      write_message(options.out, status("error", "", "unknown extension"));
    } catch (const std::exception&) {
      // The refusal below still ends the process.
    }
    tr_core::fail("refusing {}: not the Browser Link extension", origin);
  }

  Queue<Value> incoming;
  std::thread reader([&incoming, in = options.in] {
    try {
      while (auto message = read_message(in)) incoming.push(std::move(*message));
    } catch (const std::exception&) {
      // A damaged or oversized message ends the input.
    }
    incoming.finish();
  });

  auto statuses = std::make_shared<Statuses>();
  std::thread writer([statuses, out = options.out] {
    while (auto next = statuses->pop()) {
      try {
        write_message(out, *next);
      } catch (const std::exception&) {
        statuses->close();
        return;
      }
    }
  });

  // Not started; started elsewhere (holds none); or the relay of this process.
  std::optional<std::optional<local_relay::Relay>> relay;
  std::optional<StopSignal> stop;
  std::vector<Tunnel> tunnels;

  while (auto message = incoming.pop()) {
    const Value* type = message->is_object() && message->contains("type") ? &(*message)["type"] : nullptr;
    if (type == nullptr || !type->is_string()) continue;
    if (*type == "stop") {
      stop.reset();
      statuses->push(status("off", "", std::nullopt));
      continue;
    }
    if (*type != "start") continue;
    std::string host;
    if (auto it = message->find("host"); it != message->end() && it->is_string()) {
      const auto& given = it->get_ref<const std::string&>();
      host = std::string(tr_core::text::trim_unicode(given));
    }
    if (!valid_host(host)) {
      statuses->push(status("error", host, "that isn't a host name or IP address"));
      continue;
    }
    stop.reset();
    if (!relay) {
      try {
        relay.emplace(local_relay::start(io, *local_relay::addr(local_relay::kUrl)));
      } catch (const std::exception& e) {
        statuses->push(status("error", host, tr_core::Error::from(e).chain()));
        continue;
      }
    }
    // Threads of tunnels that ended are joined here; the others go on ending by themselves.
    std::erase_if(tunnels, [](Tunnel& t) {
      if (!*t.ended) return false;
      t.thread.join();
      return true;
    });
    stop = StopSignal::make();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    tunnels.push_back(
        Tunnel{std::thread([host, ssh = options.ssh, statuses, ended, receive = std::move(stop->receive)] {
                 run_tunnel(host, ssh, *statuses, receive.get());
                 *ended = true;
               }),
               ended});
  }

  stop.reset();
  std::this_thread::sleep_for(kEndGrace);
  relay.reset();
  statuses->close();
  writer.join();
  for (auto& t : tunnels) t.thread.join();
  reader.join();
}

std::vector<fs::path> profile_folders(const fs::path& user_home) {
  if (user_home.empty()) return {};
  std::vector<fs::path> folders;
  for (const char* browser :
       {".config/google-chrome", ".config/google-chrome-beta", ".config/google-chrome-unstable", ".config/chromium"})
    folders.push_back(user_home / browser);
  return folders;
}

std::vector<fs::path> manifest_dirs(const std::optional<fs::path>& override_dir, const fs::path& user_home) {
  if (override_dir && !override_dir->empty()) return {*override_dir};
  std::vector<fs::path> dirs;
  for (const auto& folder : profile_folders(user_home)) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) dirs.push_back(folder / "NativeMessagingHosts");
  }
  return dirs;
}

Value manifest_json(const fs::path& executable) {
  Value v = Value::object();
  v["allowed_origins"] = Value::array({std::string(kOriginPrefix) + browser_link_id() + "/"});
  v["description"] = "Tallowreach Browser Link: opens the SSH tunnel for \"Over SSH\"";
  v["name"] = kHostName;
  v["path"] = tr_core::text::lossy_utf8(executable.native());
  v["type"] = "stdio";
  return v;
}

std::string manifest_text(const fs::path& executable) {
  return tr_core::json::write_pretty(manifest_json(executable)) + "\n";
}

std::vector<fs::path> install(const fs::path& executable, const std::vector<fs::path>& dirs) {
  if (dirs.empty()) tr_core::fail("no Chrome profile folder found for this user");
  const std::string text = manifest_text(executable);
  std::vector<fs::path> files;
  for (const auto& dir : dirs) {
    const fs::path file = dir / (std::string(kHostName) + ".json");
    if (tr_core::paths::read_file(file) != text) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) throw tr_core::Error(tr_core::Error::Kind::io, "creating " + dir.string(), {ec.message()});
      tr_core::with_context("writing " + file.string(), [&] { tr_core::paths::replace_file(file, text); });
    }
    files.push_back(file);
  }
  return files;
}

}  // namespace tr_browser::tunnel_host
