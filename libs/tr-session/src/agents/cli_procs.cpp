// The process lookups of agent programs, read from /proc.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <system_error>

#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/agents/cli.hpp"

namespace tr_session::cli {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;

namespace {

// Callers check that the number is above zero first, so the path names one process's folder.
fs::path proc_dir(std::int32_t pid) { return fs::path("/proc") / std::to_string(pid); }

// The error_code overload keeps a failed read from throwing. A process that has ended or a link
// that may not be read comes back as nullopt, which the callers treat as nothing found.
std::optional<std::string> link_target(const fs::path& p) {
  std::error_code ec;
  fs::path target = fs::read_symlink(p, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// The whole string has to be the number. "42" parses, while "42x", " 42", an empty string and a
// value too large for N give nullopt, because from_chars skips no blanks and the end pointer must
// reach the last byte.
template <typename N>
std::optional<N> number(std::string_view s) {
  N n{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The arguments of a NUL-separated command line; an empty one gives none.
std::vector<std::string> split_cmdline(std::string_view raw) {
  std::vector<std::string> args;
  // One trailing NUL ends the last argument and is dropped. A second one stays and stands for an
  // empty last argument: "a\0\0" gives "a" and "".
  if (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  if (raw.empty()) return args;
  std::size_t start = 0;
  while (true) {
    std::size_t end = raw.find('\0', start);
    args.push_back(tr_core::text::lossy_utf8(raw.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return args;
}

// The process's start in clock ticks since boot: field 22 of its stat line. The name in
// field 2 may hold blanks and parentheses, so the fields are counted after the last ")".
std::optional<std::uint64_t> start_ticks(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // The text after ")" begins behind field 2, so the first word found there is counted as field 3
  // and the twentieth is field 22.
  int field = 2;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t begin = rest.find_first_not_of(' ', pos);
    if (begin == std::string_view::npos) break;
    std::size_t end = rest.find(' ', begin);
    if (end == std::string_view::npos) end = rest.size();
    if (++field == 22) return number<std::uint64_t>(rest.substr(begin, end - begin));
    pos = end;
  }
  return std::nullopt;
}

// The moment the system booted: "btime" of /proc/stat, else now less the time since boot.
std::optional<Clock::time_point> boot_time() {
  if (auto stat = paths::read_file("/proc/stat")) {
    std::string_view s = *stat;
    // The leading line feed ties the match to the start of a line. The offset of 7 below is the
    // length of this search text, so both must change together.
    std::size_t at = s.find("\nbtime ");
    if (at != std::string_view::npos) {
      std::string_view line = s.substr(at + 7);
      line = line.substr(0, line.find('\n'));
      if (auto secs = number<std::int64_t>(line)) return Clock::time_point(std::chrono::seconds(*secs));
    }
  }
  timespec since_boot{};
  if (clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return std::nullopt;
  return Clock::now() - std::chrono::seconds(since_boot.tv_sec) - std::chrono::nanoseconds(since_boot.tv_nsec);
}

}  // namespace

// A process that cannot be read is left out of the map instead of failing the call, so callers
// must expect fewer entries than pids. A repeated pid is read again and overwrites its entry.
std::map<std::int32_t, ProcInfo> ps(const std::vector<std::int32_t>& pids) {
  std::map<std::int32_t, ProcInfo> out;
  if (pids.empty()) return out;
  // Boot time and tick rate are read once for the batch, so the start times share one base.
  // Without either of them no start can be worked out and the map stays empty.
  auto booted = boot_time();
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (!booted || ticks_per_second <= 0) return out;
  for (std::int32_t pid : pids) {
    if (pid <= 0) continue;
    auto cmdline = paths::read_file(proc_dir(pid) / "cmdline");
    if (!cmdline) continue;
    std::vector<std::string> args = split_cmdline(*cmdline);
    if (args.empty()) continue;  // a kernel thread or a process that has ended
    auto stat = paths::read_file(proc_dir(pid) / "stat");
    auto ticks = stat ? start_ticks(*stat) : std::nullopt;
    if (!ticks) continue;
    const auto tps = static_cast<std::uint64_t>(ticks_per_second);
    // Whole seconds and the remaining ticks are scaled apart. At 100 ticks a second, 12345 ticks
    // give 123 s plus 45 * 1'000'000'000 / 100 ns, which is 123.45 s. Multiplying the full tick
    // count first would overflow 64 bits beyond about 18 billion ticks.
    const std::chrono::nanoseconds since_boot(*ticks / tps * 1'000'000'000 + *ticks % tps * 1'000'000'000 / tps);
    out[pid] = ProcInfo{std::move(args), *booted + std::chrono::duration_cast<Clock::duration>(since_boot)};
  }
  return out;
}

std::optional<std::string> proc_cwd(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto target = link_target(proc_dir(pid) / "cwd");
  if (!target) return std::nullopt;
  return tr_core::text::lossy_utf8(*target);
}

// Follows the process's open descriptors and returns the first id that antigravity_lock_id finds
// in a link target.
std::optional<std::string> find_antigravity(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(proc_dir(pid) / "fd", ec);
  if (ec) return std::nullopt;
  std::vector<int> fds;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing error ends the loop, but the descriptors gathered up to then are still tried.
    if (ec) break;
    if (auto fd = number<int>(it->path().filename().string())) fds.push_back(*fd);
  }
  // Numeric order makes the result independent of the listing order when several descriptors
  // match: 9 is tried before 10.
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    auto target = link_target(proc_dir(pid) / "fd" / std::to_string(fd));
    if (!target) continue;  // closed meanwhile
    if (auto id = antigravity_lock_id(tr_core::text::lossy_utf8(*target))) return id;
  }
  return std::nullopt;
}

}  // namespace tr_session::cli
