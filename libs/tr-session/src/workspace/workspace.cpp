// The path rules of a session's workspace, version tokens and folder listings.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/workspace/files.hpp"
#include "tr_session/workspace/workspace.hpp"
#include "workspace_disk.hpp"

namespace tr_session::workspace {

namespace paths = tr_core::paths;
namespace fs = std::filesystem;
using tr_core::Error;
using tr_core::text::lossy_utf8;

namespace {

// Compares whole components, so /w/ab is not taken to lie under /w/a, as a plain string prefix
// would have it. A path equal to the root counts as inside.
bool starts_with(const fs::path& p, const fs::path& root) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator
    // A path that runs out first lies above the root. The end test has to come before the
    // dereference.
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

// The inside checks compare by text with paths whose links were already followed, so the root has
// to be in the same canonical form. A folder that is missing can't be made canonical and ends in
// the error below.
fs::path root_of(const fs::path& folder) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) {
    throw Error(fmt::format("the session folder {} isn't there", lossy_utf8(folder.string())), {ec.message()});
  }
  return root;
}

fs::path resolve(const fs::path& root, std::string_view request) {
  if (tr_core::text::trim_unicode(lossy_utf8(request)).empty()) throw Error(Error::Kind::invalid, "no path");
  // Links in the existing part are followed before the check below, so a link inside the folder
  // that leads out is judged by where it ends. With root /w, "a/../../etc" becomes /etc and is
  // refused.
  const fs::path full = disk::canonical_prefix(disk::requested(root, request));
  if (!starts_with(full, root)) {
    throw Error(Error::Kind::invalid, fmt::format("{} is outside this session's folder", lossy_utf8(request)));
  }
  return full;
}

std::string display(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || rel == ".") return ".";
  return lossy_utf8(rel.string());
}

bool in_git_dir(const fs::path& root, const fs::path& path) {
  // For a path inside the root, the components below it are what counts, so a session folder that
  // itself sits beneath a .git can still be used. The match is on a whole component: .gitignore
  // passes.
  const fs::path rel = starts_with(path, root) ? path.lexically_relative(root) : path;
  for (const fs::path& c : rel) {
    if (c == ".git") return true;
  }
  return false;
}

namespace {

// Largest size in bytes, 512 KiB, at which version_of still reads and hashes the content.
constexpr std::uintmax_t kHashedSize = 524288;
// Entries past this number are counted in `more` but neither read nor returned.
constexpr std::size_t kMaxEntries = 5000;
constexpr std::chrono::milliseconds kStatusFresh{750};

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Where char is signed, a byte above 0x7f would otherwise extend its sign over the upper bits
    // of the hash. The multiplication is meant to wrap at 64 bits.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Nanoseconds since the epoch; none before it.
std::optional<std::uint64_t> since_epoch_ns(fs::file_time_type t) {
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is counted.
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  if (ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ns);
}

using StatusMap = std::unordered_map<std::string, std::string>;

// The git states of each repository, by its root, with the time git gave them.
struct StatusCache {
  // Guards `repos`, and is held while git runs.
  std::mutex mu;
  // Readers share a map that can't be changed, so one handed out stays valid after the lock is
  // released, even when the cache is cleared or the entry replaced.
  std::map<fs::path, std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<const StatusMap>>> repos;
};

StatusCache& status_cache() {
  static StatusCache cache;
  return cache;
}

// `git status --porcelain=v1 -z`: records split at NUL; a rename or copy carries its former
// path in the next field.
StatusMap parse_status(std::string_view out) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t nul = out.find('\0', start);
    const std::size_t end = nul == std::string_view::npos ? out.size() : nul;
    fields.push_back(out.substr(start, end - start));
    // Steps over the NUL. For a last field without one this lands past the end and stops the loop.
    start = end + 1;
  }
  StatusMap map;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view record = fields[i];
    // Two state letters, a space and at least one character of path make four bytes; anything
    // shorter names no file.
    if (record.size() < 4) continue;
    // Skips the former path, which would otherwise be read as a record of its own: "R  new.txt",
    // then "old.txt", yields new.txt alone.
    if (record[0] == 'R' || record[0] == 'C') ++i;
    // The same UTF-8 repair is applied to the listed names, so the keys match in apply_states. The
    // slash git puts after a folder is dropped below: "!! build/" is stored as "build" with the
    // state "!!".
    std::string path = lossy_utf8(record.substr(3));
    while (!path.empty() && path.back() == '/') path.pop_back();
    map[std::move(path)] = std::string(record.substr(0, 2));
  }
  return map;
}

// The repository's states, from the cache while fresh, else from one run of git. The lock
// is held across the run so that concurrent listings wait for it.
std::shared_ptr<const StatusMap> statuses(const std::string& login_path, const fs::path& repo) {
  StatusCache& cache = status_cache();
  std::lock_guard lock(cache.mu);
  const auto now = std::chrono::steady_clock::now();
  if (auto it = cache.repos.find(repo); it != cache.repos.end() && now - it->second.first < kStatusFresh) {
    return it->second.second;
  }
  const std::optional<std::string> out = files::run_git(
      login_path, repo, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignored=matching"});
  // A failed run isn't cached, so the next listing tries git again.
  if (!out) return nullptr;
  auto map = std::make_shared<const StatusMap>(parse_status(*out));
  // The time is taken anew after git has finished; with `now`, a run longer than the fresh period
  // would be stale as soon as it was stored.
  cache.repos[repo] = {std::chrono::steady_clock::now(), map};
  return map;
}

Entry read_entry(const fs::directory_entry& de, const fs::path& target, std::string name) {
  Entry e;
  e.name = std::move(name);
  e.path = lossy_utf8((target / de.path().filename()).string());
  std::error_code ec;
  // Asked separately, because the stat below follows links and would hide that this is one.
  e.link = de.is_symlink(ec) && !ec;
  // What the entry is after its links; a link to nothing tells of itself.
  struct stat st {};
  // If both calls fail, as for an entry deleted meanwhile, it is still listed with its name and
  // path.
  if (::stat(de.path().c_str(), &st) != 0 && ::lstat(de.path().c_str(), &st) != 0) return e;
  e.dir = S_ISDIR(st.st_mode);
  e.size = e.dir || st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  // Milliseconds since the epoch: 12 s and 345678901 ns give 12345. A time before the epoch leaves
  // the field unset.
  if (st.st_mtim.tv_sec >= 0) {
    e.modified =
        static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  }
  return e;
}

// The repository's git states on the listed entries.
void apply_states(Listing& listing, const StatusMap& map, const fs::path& repo, const fs::path& target) {
  std::string folder = target == repo ? std::string() : lossy_utf8(target.lexically_relative(repo).generic_string());
  bool inside_ignored = false;
  // Git reports an ignored folder once and not what it holds, so the listed folder and its parents
  // are looked up in turn: "a/b/c", "a/b", "a".
  for (std::string at = folder; !at.empty();) {
    if (auto it = map.find(at); it != map.end() && it->second == "!!") inside_ignored = true;
    const std::size_t slash = at.rfind('/');
    at = slash == std::string::npos ? std::string() : at.substr(0, slash);
  }
  // Holds the changed paths together with their parent folders: "src/a/b.c" adds "src", "src/a"
  // and itself. This lets a folder show a change that lies deep inside it.
  std::set<std::string, std::less<>> changed;
  for (const auto& [path, status] : map) {
    if (status == "!!") continue;
    changed.insert(path);
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      changed.insert(path.substr(0, slash));
    }
  }
  for (Entry& e : listing.entries) {
    const std::string key = folder.empty() ? e.name : folder + "/" + e.name;
    if (auto it = map.find(key); it != map.end()) {
      if (it->second == "!!") {
        e.ignored = true;
      } else if (!e.dir) {
        e.git = it->second;
      }
    }
    // Has to come before the next line, which reads `ignored` to keep an ignored folder from being
    // marked as changed.
    if (inside_ignored) e.ignored = true;
    e.changed = !e.dir || e.ignored ? false : changed.contains(key);
  }
}

}  // namespace

nlohmann::json to_json(const Entry& e) {
  return TR_JSON_MEMBERS(nlohmann::json, e, name, path, dir, link, size, modified, git, changed, ignored);
}

nlohmann::json to_json(const Listing& l) {
  nlohmann::json entries = nlohmann::json::array();
  for (const Entry& e : l.entries) entries.push_back(to_json(e));
  nlohmann::json out = nlohmann::json::object();
  out["path"] = l.path;
  out["display"] = l.display;
  out["entries"] = std::move(entries);
  out["more"] = l.more;
  return out;
}

// The token changes with the file, and save compares it with the one its caller holds. Links are
// followed; whatever is missing, unreadable or not a regular file has no token. The letters "h"
// and "m" keep the two forms apart.
std::optional<std::string> version_of(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || st.type() != fs::file_type::regular) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  if (size <= kHashedSize) {
    const std::optional<std::string> bytes = paths::read_file(path);
    if (!bytes) return std::nullopt;
    return fmt::format("h{:016x}", fnv1a(*bytes));
  }
  const fs::file_time_type t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const std::optional<std::uint64_t> ns = since_epoch_ns(t);
  if (!ns) return std::nullopt;
  // Too large to hash on each call, so time and size stand in for the content. The size still
  // tells two versions apart when their times are equal.
  return fmt::format("m{}-{}", *ns, size);
}

// The changes call this before they touch the disk, so the next listing asks git again. It waits
// for a git run in progress, since statuses holds the same lock.
void clear_status_cache() {
  StatusCache& cache = status_cache();
  std::lock_guard lock(cache.mu);
  cache.repos.clear();
}

Listing list(const std::string& login_path, const fs::path& folder, std::string_view request) {
  const fs::path root = root_of(folder);
  // A blank request means the root here, whereas resolve refuses it.
  const bool asked = !tr_core::text::trim_unicode(lossy_utf8(request)).empty();
  const fs::path target = asked ? resolve(root, request) : root;
  // Checked on the resolved path, so a link that leads into .git inside the folder is caught as
  // well.
  if (in_git_dir(root, target)) throw Error(Error::Kind::invalid, "git's own folder isn't shown here");
  std::error_code ec;
  if (!fs::is_directory(target, ec)) {
    throw Error(Error::Kind::invalid, fmt::format("{} isn't a folder", display(root, target)));
  }
  fs::directory_iterator it(target, ec);
  if (ec) throw Error(Error::Kind::io, fmt::format("can't open {}", display(root, target)), {ec.message()});

  Listing out;
  out.path = lossy_utf8(target.string());
  out.display = display(root, target);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A read error partway ends the walk, and the entries gathered so far are returned.
    if (ec) break;
    std::string name = lossy_utf8(it->path().filename().string());
    if (name == ".git" || name == ".DS_Store") continue;
    // With 5003 entries to show, 5000 are returned and `more` is 3. The cut follows the order in
    // which the folder is read, as sorting comes later.
    if (out.entries.size() >= kMaxEntries) {
      ++out.more;
      continue;
    }
    out.entries.push_back(read_entry(*it, target, std::move(name)));
  }

  if (const std::optional<fs::path> repo = files::git_root(target / "x")) {
    // Without an answer from git the listing is still returned, with no states on its entries.
    if (const std::shared_ptr<const StatusMap> map = statuses(login_path, *repo))
      apply_states(out, *map, *repo, target);
  }
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const Entry& a, const Entry& b) { return entry_order(a, b) < 0; });
  return out;
}

}  // namespace tr_session::workspace
