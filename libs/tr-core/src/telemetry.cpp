/*
 * Queues usage events as JSON lines in an outbox file below the home folder, and keeps a random
 * install id beside it. An event is first reduced to fixed words or coarse ranges, and one that
 * does not fit is dropped. Appending, trimming, reading and dropping lines each take the same file
 * lock, so that a rewrite does not lose a line another process is adding. The record functions
 * check a process-wide switch and swallow failures, while the functions ending in "_in" work on a
 * given home and throw.
 */
#include "tr_core/telemetry.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unique_fd.hpp"
#include "tr_core/home.hpp"

namespace tr_core::telemetry {

namespace {

namespace fs = std::filesystem;

// When the outbox grows past this, the oldest lines go first.
constexpr std::size_t kMaxLines = 1000;

// Indexed by the numeric value of an event's kind, so the order must match the Kind enumerators: a
// name inserted out of step would mislabel the events after it.
constexpr std::string_view kWireNames[] = {
    "app_opened",      "learning_recorded", "recall_served",    "research_reused", "microbrowser_run", "panel_viewed",
    "session_started", "turn_finished",     "learning_flagged", "team_created",    "team_joined",
};

constexpr std::string_view kLearningKinds[] = {"worked", "failed", "decision", "environment", "note", "procedure"};
constexpr std::string_view kPanels[] = {"team", "memory", "library", "sessions", "schedule", "settings", "knowledge"};
constexpr std::string_view kTurnOutcomes[] = {"done", "exited"};
constexpr std::string_view kFlagReasons[] = {"wrong"};

template <std::size_t N>
std::optional<std::string_view> allowed(const std::string_view (&words)[N], std::string_view word) {
  // Hands back the table's own view, not the argument's, so the result stays valid after the
  // caller's string is gone.
  for (auto w : words)
    if (w == word) return w;
  return std::nullopt;
}

// Keeps the exact count out of the event: 5 falls in "1-5", 6 in "6-20" and 21 in "21+".
std::string_view bucket(std::uint64_t n) {
  if (n == 0) return "0";
  if (n <= 5) return "1-5";
  if (n <= 20) return "6-20";
  return "21+";
}

std::string object_text(std::string_view key, std::string_view value) {
  auto object = nlohmann::json::object();
  object[std::string(key)] = std::string(value);
  return object.dump();
}

[[noreturn]] void throw_os(int err) { throw Error(os_error(err)); }

using Fd = tr_core::UniqueFd;

void write_all(int fd, std::string_view data) {
  if (const int err = platform::write_all(fd, data)) throw_os(err);
}

fs::path telemetry_dir(const fs::path& home) { return home_file(home, Location::telemetry); }
fs::path outbox_path(const fs::path& home) { return telemetry_dir(home) / "outbox.jsonl"; }

// An exclusive advisory lock on "telemetry/outbox.lock" that serialises appends
// with the rewrites of the outbox across threads and processes. When the lock
// file cannot be opened (no telemetry folder, a folder that cannot be written)
// callers go on without it: no rewrite can succeed there either, so no append
// can be lost to one.
class OutboxLock {
 public:
  static std::optional<OutboxLock> acquire(const fs::path& home) {
    auto path = telemetry_dir(home) / "outbox.lock";
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    // The descriptor gets its owner before the wait for the lock, so that a throw below still
    // closes it.
    std::optional<OutboxLock> lock{OutboxLock(fd)};
    // Blocks until the lock is free; a signal that interrupts the wait only starts it again.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) throw_os(errno);
    }
    return lock;
  }

  // The source gives up its descriptor, otherwise its destructor would close the file and release
  // the lock while the new owner still relies on it.
  OutboxLock(OutboxLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OutboxLock& operator=(OutboxLock&&) = delete;
  ~OutboxLock() {
    // Closing the descriptor is what releases the lock; there is no separate unlock.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit OutboxLock(int fd) : fd_(fd) {}

  int fd_;
};

// The file's lines without their endings (LF, or CR LF), leaving out blank and
// white-space-only lines and lines that are not valid UTF-8. A missing file
// has no lines.
std::vector<std::string> read_lines(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    throw_os(errno);
  }
  std::string content;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
  }

  std::vector<std::string> lines;
  std::string_view rest = content;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A last line without a line feed is still returned. A carriage return is removed only in the
    // other branch, where it stands before a line feed.
    if (lf == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (!text::valid_utf8(line) || text::trim_unicode(line).empty()) continue;
    lines.emplace_back(line);
  }
  return lines;
}

// Writes the lines, each followed by a line feed, to the path's "jsonl.tmp"
// sibling and renames it over the path.
void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  fs::path tmp = path;
  // Replaces the "jsonl" extension, so "outbox.jsonl" gives "outbox.jsonl.tmp". Being in the same
  // folder, it can be renamed over the original in one step, and a reader finds either the old
  // lines or the new ones.
  tmp.replace_extension("jsonl.tmp");
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += '\n';
  }
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_os(errno);
  write_all(fd.get(), content);
  // Some write errors show only at close, so this is checked before the rename; on failure the old
  // file stays in place.
  if (fd.close() != 0) throw_os(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os(errno);
}

void create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(ec.message());
}

std::string new_install_id() {
  // Runs once per process. libsodium returns 1 when it was already initialised, so only a negative
  // result is a failure.
  static const int sodium_ready = ::sodium_init();
  if (sodium_ready < 0) throw Error("the secure random generator could not be started");
  std::array<unsigned char, 16> bytes;
  ::randombytes_buf(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    // High half first, so 0x3f gives "3f". Sixteen bytes make the 32 characters that
    // stored_install_id requires.
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

// The stored install id when the file holds one (surrounding white space allowed).
std::optional<std::string> stored_install_id(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that cannot be opened or read counts as holding no id, the same as one with the wrong
  // content; nothing is thrown.
  if (fd.get() < 0) return std::nullopt;
  std::string content;
  std::array<char, 256> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (!text::valid_utf8(content)) return std::nullopt;
  std::string_view id = text::trim_unicode(content);
  if (id.size() != 32) return std::nullopt;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return std::string(id);
}

}  // namespace

std::string_view Event::wire_name() const { return kWireNames[static_cast<std::size_t>(kind_)]; }

// An empty result means the event must not be written, and record_in then drops it. Kinds without
// properties give "{}" instead, which is written.
std::optional<std::string> Event::props() const {
  auto word = [&](std::string_view key, auto& words) -> std::optional<std::string> {
    // A payload that is not a string, or a string outside the word list, ends in an empty result,
    // so free text cannot reach the outbox this way.
    const auto* value = std::get_if<std::string>(&payload_);
    if (!value) return std::nullopt;
    auto w = allowed(words, *value);
    if (!w) return std::nullopt;
    return object_text(key, *w);
  };
  switch (kind_) {
    case Kind::learning_recorded:
      return word("kind", kLearningKinds);
    case Kind::recall_served:
      return object_text("learnings", bucket(std::get<std::uint64_t>(payload_)));
    case Kind::microbrowser_run:
      return object_text("outcome", std::get<bool>(payload_) ? "pass" : "fail");
    case Kind::panel_viewed:
      return word("panel", kPanels);
    case Kind::turn_finished:
      return word("outcome", kTurnOutcomes);
    case Kind::learning_flagged:
      return word("reason", kFlagReasons);
    default:
      return std::string("{}");
  }
}

namespace {
// Starts off, so record does nothing until set_counting turns it on.
std::atomic<bool> counting_on{false};
std::mutex counted_lock;
std::optional<fs::path> counted_home;
}  // namespace

void set_counting(bool on) noexcept { counting_on = on; }
bool counting() noexcept { return counting_on; }

// Whatever goes wrong while recording ends here, so callers need no error handling and also learn
// nothing of a lost event.
void record(const Home& home, const Event& event) noexcept {
  if (!counting()) return;
  try {
    record_in(home.dir, event);
  } catch (...) {
  }
}

void count_in(const fs::path& home) {
  const std::lock_guard lock(counted_lock);
  counted_home = home;
}

void record(const Event& event) noexcept {
  if (!counting()) return;
  try {
    // The path is copied under the mutex and used after its release, so that slow file work or a
    // wait for the outbox lock does not hold up count_in.
    std::optional<fs::path> home;
    {
      const std::lock_guard lock(counted_lock);
      home = counted_home;
    }
    if (home) record_in(*home, event);
  } catch (...) {
  }
}

// Does not look at the counting switch; that is up to the caller.
void record_in(const fs::path& home, const Event& event) {
  auto props = event.props();
  if (!props) return;
  // nlohmann::json keeps members in key order: "e" before "ep".
  auto object = nlohmann::json::object();
  object["e"] = std::string(event.wire_name());
  // The properties go in as a string of JSON text, not as a nested object, so the quotes inside
  // are escaped: {"e":"panel_viewed","ep":"{\"panel\":\"team\"}"}.
  object["ep"] = *props;
  std::string line = object.dump();
  line += '\n';

  // Comes before the lock, because the lock file lives in this folder.
  create_dirs(telemetry_dir(home));
  auto lock = OutboxLock::acquire(home);
  const auto path = outbox_path(home);
  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) throw_os(errno);
    write_all(fd.get(), line);
    if (fd.close() != 0) throw_os(errno);
  }
  auto lines = read_lines(path);
  // Only an outbox over the limit is rewritten. With 1001 lines the first is erased and the newest
  // 1000 stay.
  if (lines.size() > kMaxLines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kMaxLines));
    write_lines(path, lines);
  }
}

std::vector<std::string> pending_in(const fs::path& home) {
  // Held until the lines have been read, so that they come from one state of the outbox.
  auto lock = OutboxLock::acquire(home);
  return read_lines(outbox_path(home));
}

void drop_sent_in(const fs::path& home, std::size_t count) {
  auto lock = OutboxLock::acquire(home);
  const auto path = outbox_path(home);
  auto lines = read_lines(path);
  // Lines go by position from the front, and a count beyond the end empties the outbox. The file
  // is rewritten even when the count is 0, which also removes the blank and invalid lines that
  // read_lines skips.
  auto k = std::min(count, lines.size());
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(k));
  write_lines(path, lines);
}

std::string install_id_in(const fs::path& home) {
  const auto path = telemetry_dir(home) / "install-id";
  // The usual case, an id already on disk, needs neither the folder nor the lock.
  if (auto id = stored_install_id(path)) return *id;
  create_dirs(telemetry_dir(home));
  // Under the lock, so that two first calls agree on one id.
  auto lock = OutboxLock::acquire(home);
  // Another process may have written its id while this one waited for the lock; without this
  // second look it would be overwritten.
  if (auto id = stored_install_id(path)) return *id;
  std::string id = new_install_id();
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_os(errno);
  write_all(fd.get(), id);
  if (fd.close() != 0) throw_os(errno);
  return id;
}

std::optional<std::string_view> panel(std::string_view name) { return allowed(kPanels, name); }

}  // namespace tr_core::telemetry
