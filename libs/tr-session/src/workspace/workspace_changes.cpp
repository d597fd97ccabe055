// Changes made through a session's file browser: save, create, delete, rename. Each step
// that touches the disk works relative to an opened parent folder whose real place was
// checked to lie inside the session folder, so a link swapped in after the path was
// resolved cannot send a write, a delete or a rename outside it.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/workspace/workspace.hpp"
#include "workspace/workspace_disk.hpp"
#include "workspace/workspace_trash.hpp"

namespace tr_session::workspace {

namespace fs = std::filesystem;
using tr_core::Error;

namespace disk {

Error sys_error(std::string message, int err) { return Error(std::move(message), {tr_core::os_error(err)}); }

Error outside(std::string_view request) {
  return Error(Error::Kind::invalid,
               fmt::format("{} is outside this session's folder", tr_core::text::lossy_utf8(request)));
}

const char* const kInGit = "files inside .git can't be changed here";

// A link to nothing counts as existing, so create and rename don't take its name for a free one. A
// failed lookup counts as nothing there.
bool exists_entry(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Whole components are compared and a path lies under itself; callers that must exclude the root
// test for equality too. An empty last component in `root` isn't skipped, so it must not end in a
// slash.
bool under(const fs::path& p, const fs::path& root) {
  auto a = p.begin();
  for (auto b = root.begin(); b != root.end(); ++b, ++a)
    if (a == p.end() || *a != *b) return false;
  return true;
}

fs::path real_place(const Dir& dir) {
  std::error_code ec;
  // The kernel keeps this link for the open descriptor, so it tells where the opened folder is,
  // whatever its former path leads to now.
  auto real = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(dir.fd()), ec);
  return ec ? fs::path() : real;
}

Dir open_dir(const fs::path& dir, const fs::path* root, std::string_view request) {
  Dir d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd() < 0) throw sys_error(fmt::format("can't open {}", dir.string()), errno);
  if (root) {
    // The folder is opened first and judged afterwards by its descriptor. A check of the path
    // before opening could be outdated by a link swapped in between. A place that can't be read
    // counts as outside.
    const auto real = real_place(d);
    if (real.empty() || !under(real, *root)) throw outside(request);
  }
  return d;
}

Dir open_inside(const fs::path& root, const fs::path& dir, std::string_view request,
                const std::function<Error(int)>& fail) {
  // Refused by text first, so nothing is opened or made for a path that plainly lies elsewhere.
  if (!under(dir, root)) throw outside(request);
  std::optional<Dir> at;
  // Dir can't be assigned, so the optional is what lets the loop replace one open folder with the
  // next.
  at.emplace(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at->fd() < 0) throw fail(errno);
  // For root /w and folder /w/a/b the parts are "a" and "b"; for the root itself the one part is
  // ".", which is skipped.
  for (const auto& part : dir.lexically_relative(root)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") throw outside(request);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // O_NOFOLLOW guards just the last component of a path, which is why a single name is opened at
    // a time.
    int fd = ::openat(at->fd(), part.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means another process made it first, which is fine. The second open uses the same
      // flags, so a link put there in the meantime is still refused.
      if (::mkdirat(at->fd(), part.c_str(), 0777) != 0 && errno != EEXIST) throw fail(errno);
      fd = ::openat(at->fd(), part.c_str(), kFlags);
    }
    if (fd < 0) {
      // Saved because the fstatat below may overwrite errno.
      const int err = errno;
      // A link fails as "not a folder" when a folder is asked for.
      struct stat st {};
      if (err == ELOOP ||
          (err == ENOTDIR && ::fstatat(at->fd(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
        throw outside(request);
      throw fail(err);
    }
    // The parent is closed here, once the child opened through it no longer needs it.
    at.emplace(fd);
  }
  // The walk followed no links, but a folder already opened may have been moved out of the root
  // meanwhile; its real place shows that.
  const auto real = real_place(*at);
  if (real.empty() || !under(real, root)) throw outside(request);
  return std::move(*at);
}

std::string random_hex() {
  std::uint32_t n = 0;
  // Without random bytes the process id is mixed in instead. Uniqueness isn't relied on: write_in
  // creates the file with O_EXCL, so a clash fails and overwrites nothing.
  if (::getrandom(&n, sizeof n, 0) != sizeof n) n = static_cast<std::uint32_t>(::getpid()) ^ 0x5bd1e995u;
  return fmt::format("{:08x}", n);
}

void write_all(int fd, std::string_view content) {
  if (const int err = tr_core::platform::write_all(fd, content)) throw std::system_error(err, std::generic_category());
}

void write_in(const Dir& dir, const fs::path& target, std::string_view content) {
  const auto name = target.filename();
  auto fail = [&](int err) { return sys_error(fmt::format("can't write {}", name.string()), err); };
  struct stat st {};
  const bool existed = ::fstatat(dir.fd(), name.c_str(), &st, 0) == 0;
  // A rename would bind this name to a new file and leave the other hard links on the old one.
  // With a single link nothing is split, so the temporary file is used.
  if (existed && S_ISREG(st.st_mode) && st.st_nlink >= 2) {
    // Written in place so the other names keep seeing the same file.
    const int fd = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw fail(errno);
    try {
      write_all(fd, content);
    } catch (const std::system_error& e) {
      ::close(fd);
      throw fail(e.code().value());
    }
    // Closing can report a write error that was held back until then, so its result counts as
    // well.
    if (::close(fd) != 0) throw fail(errno);
    return;
  }
  // For notes.md this gives a name such as .notes.md.tr-000000ff.tmp. It lies in the same folder
  // because a rename can't cross file systems, and the old content stays whole until that rename.
  const auto tmp = fmt::format(".{}.tr-{}.tmp", name.string(), random_hex());
  const int fd = ::openat(dir.fd(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw fail(errno);
  // Keeps the first failure. The later steps are then skipped, but the file is still closed and
  // the temporary one removed.
  int err = 0;
  try {
    write_all(fd, content);
  } catch (const std::system_error& e) {
    err = e.code().value();
  }
  // The new file takes over the permissions of the one it replaces, so a script with 0755 stays
  // executable. A file that didn't exist keeps 0666 less the umask.
  if (!err && existed && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
  // The data has to reach the disk before the rename, or a crash could leave the name pointing at
  // an incomplete file.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::renameat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str()) != 0) err = errno;
  if (err) {
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    throw fail(err);
  }
}

std::pair<fs::path, fs::path> start(const fs::path& folder, std::string_view request) {
  auto root = root_of(folder);
  // A final link is followed here, unlike in resolve_entry, so saving to a link inside the folder
  // writes the file it leads to. The .git check below then sees that real path.
  auto path = resolve(root, request);
  if (in_git_dir(root, path)) throw Error(kInGit);
  return {std::move(root), std::move(path)};
}

// The path's components with "." dropped and ".." taking back the last one, by text.
fs::path normalised(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      // At the root there is nothing to take back, so "/.." stays "/". As this goes by text,
      // "link/.." drops the link's name and doesn't visit the parent of its target.
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

fs::path requested(const fs::path& root, std::string_view request) {
  // The system reads a path up to its first NUL.
  const fs::path asked(request.substr(0, request.find('\0')));
  // An absolute request is taken as it is, not joined to the root; whether it lies inside is left
  // to the callers.
  auto whole = normalised(asked.is_absolute() ? asked : root / asked);
  // PATH_MAX includes the closing NUL, hence the one byte less in the message. The length is
  // measured after normalising, so a long request that shrinks through ".." can pass.
  if (whole.native().size() >= PATH_MAX)
    throw Error(Error::Kind::invalid, fmt::format("the path is too long ({} bytes; this computer allows {} at most)",
                                                  whole.native().size(), PATH_MAX - 1));
  return whole;
}

fs::path canonical_prefix(const fs::path& p) {
  const fs::path rel = p.relative_path();
  fs::path at = p.root_path();
  // `at` is the real place reached so far, while `written` keeps the path as asked for the error
  // message.
  fs::path written = at;
  // Each part is looked up in the folder opened before it, so the walk costs one lookup a part.
  std::optional<Dir> folder;
  // O_PATH gives a handle for lookups without needing read permission on the folder.
  folder.emplace(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (auto part = rel.begin(), end = rel.end(); part != end; ++part) {
    written /= *part;
    // When the part before was a plain file the lookup fails, and what follows it is treated as
    // missing.
    Dir next(folder->fd() < 0 ? -1 : ::openat(folder->fd(), part->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // With /w/a present and nothing below it, /w/a/new/x.txt comes back unchanged, so callers can
    // check and create paths that don't exist yet.
    if (next.fd() < 0 || ::fstat(next.fd(), &st) != 0) {
      // Missing from here on: the rest is put back as written.
      for (; part != end; ++part) at /= *part;
      return at;
    }
    if (!S_ISLNK(st.st_mode)) {
      at /= *part;
      folder.emplace(std::move(next));
      continue;
    }
    std::error_code ec;
    // The walk jumps to where the link ends: if /w/l leads to /srv/d, then /w/l/x goes on as
    // /srv/d/x, which the callers' inside check refuses for root /w. A broken link is an error and
    // not a missing part, since its name would hide where it leads.
    at = fs::canonical(at / *part, ec);
    if (ec)
      throw Error(
          fmt::format("{} is a link to something that isn't there", tr_core::text::lossy_utf8(written.string())));
    // Opened without O_DIRECTORY because a link may also end at a file.
    folder.emplace(::open(at.c_str(), O_PATH | O_CLOEXEC));
  }
  return at;
}

}  // namespace disk

using namespace disk;

namespace {

void create_parent(const fs::path& target) {
  std::error_code ec;
  // Folders that already exist are no error here. Links are followed and no root is checked, so
  // this serves write_atomic, whose target isn't tied to a session folder.
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw sys_error(fmt::format("can't create {}", target.parent_path().string()), ec.value());
}

// Lower-cased with Unicode's mapping, invalid bytes replaced first.
std::string lower(const std::string& name) {
  const auto text = tr_core::text::lossy_utf8(name);
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    // Also keeps the loop from standing still, since a result of zero or less would not advance
    // `p`.
    if (n <= 0) break;
    // Four bytes hold the UTF-8 form of any code point.
    utf8proc_uint8_t buf[4];
    const auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

fs::path resolve_entry(const fs::path& root, std::string_view request) {
  if (tr_core::text::trim_unicode(tr_core::text::lossy_utf8(request)).empty())
    throw Error(Error::Kind::invalid, "no path");
  const auto whole = requested(root, request);
  if (!whole.has_relative_path() || !whole.has_filename()) throw outside(request);
  // Links are followed in the parent alone. The last name stays as asked, so deleting or renaming
  // a link acts on the link and not on its target.
  const auto path = canonical_prefix(whole.parent_path()) / whole.filename();
  // The root itself is refused too: for root /w, "." resolves to /w, and the session folder must
  // not be deleted or renamed through its own browser.
  if (!under(path, root) || path == root) throw outside(request);
  return path;
}

void write_atomic(const fs::path& target, std::string_view content) {
  clear_status_cache();
  create_parent(target);
  // No root is given, so open_dir checks nothing here and the choice of target rests with the
  // caller.
  const auto dir = open_dir(target.parent_path(), nullptr, {});
  write_in(dir, target, content);
}

Saved save(const fs::path& folder, std::string_view request, std::string_view content,
           const std::optional<std::string>& base, bool force) {
  const auto [root, path] = start(folder, request);
  if (content.size() > kSaveLimit) throw Error("too large to save from here (10 MB at most)");
  std::error_code ec;
  const auto st = fs::status(path, ec);
  // For a path that doesn't exist both this test and the next are false, so a new file goes on.
  if (fs::is_directory(st)) throw Error(fmt::format("{} is a folder", display(root, path)));
  // Replacing a file by rename needs write permission on the folder, not on the file, so a mode
  // such as 0444 would not stop write_in. One write bit for anyone is enough to pass.
  if (fs::exists(st) && (st.permissions() & (fs::perms::owner_write | fs::perms::group_write |
                                             fs::perms::others_write)) == fs::perms::none)
    throw Error(fmt::format("{} is read-only", display(root, path)));
  // Read even when forced or in conflict, as a conflict reply carries the version now on disk.
  auto current = version_of(path);
  // `base` is the version the caller started from, none for a file it believes to be new. The
  // three conditions exclude each other, and with neither a base nor a file there is no conflict.
  if (!force) {
    const char* conflict = nullptr;
    if (!base && current) conflict = "exists";
    if (base && !current) conflict = "deleted";
    if (base && current && *base != *current) conflict = "changed";
    if (conflict) return Saved{false, std::string(conflict), std::move(current)};
  }
  clear_status_cache();
  const auto parent = path.parent_path();
  // Missing parent folders are made here, after the conflict check, so a refused save leaves no
  // empty folders behind.
  const auto dir = open_inside(
      root, parent, request, [&](int err) { return sys_error(fmt::format("can't create {}", parent.string()), err); });
  write_in(dir, path, content);
  // Read back from the disk after the write, so the caller gets a token to pass as the base of its
  // next save.
  return Saved{true, std::nullopt, version_of(path)};
}

std::string create(const fs::path& folder, std::string_view request, bool dir) {
  const auto [root, path] = start(folder, request);
  // Gives the clear message in the usual case. If the name is taken after this check, mkdirat or
  // O_EXCL below still refuses it.
  if (exists_entry(path)) throw Error(fmt::format("{} already exists", display(root, path)));
  clear_status_cache();
  const auto fail = [&](int err) { return sys_error(fmt::format("can't create {}", display(root, path)), err); };
  const auto parent = open_inside(root, path.parent_path(), request, fail);
  const auto name = path.filename();
  if (dir) {
    if (::mkdirat(parent.fd(), name.c_str(), 0777) != 0) throw fail(errno);
  } else {
    const int fd = ::openat(parent.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw fail(errno);
    ::close(fd);
  }
  return path.string();
}

namespace {

// The path's components without the empty last one of a path that ends in "/".
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out(p.begin(), p.end());
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

// Drops each path that has one of `all` above it: /w/a, /w/a/b and /w/c leave /w/a and /w/c. Equal
// paths don't remove each other, so twins remain for the caller to sort out.
void outermost_paths(std::vector<fs::path>& paths, const std::vector<fs::path>& all) {
  std::vector<std::vector<fs::path>> others;
  others.reserve(all.size());
  for (const auto& t : all) others.push_back(components(t));
  std::erase_if(paths, [&](const fs::path& p) {
    const std::vector<fs::path> mine = components(p);
    return std::any_of(others.begin(), others.end(), [&](const std::vector<fs::path>& t) {
      // The size test has to come first, since std::equal reads as many components from `mine` as
      // `t` has.
      return t.size() < mine.size() && std::equal(t.begin(), t.end(), mine.begin());
    });
  });
}

void remove(const tr_core::UserFolders& user, const fs::path& folder, const std::vector<std::string>& requests,
            bool permanent) {
  const auto root = root_of(folder);
  std::vector<fs::path> found;
  std::vector<std::string_view> asked;
  // The whole list is resolved and checked before the first deletion, so one refused request stops
  // the call with nothing removed.
  for (const auto& request : requests) {
    auto p = resolve_entry(root, request);
    if (in_git_dir(root, p)) throw Error(kInGit);
    // An entry that is already gone is skipped, not reported.
    if (!exists_entry(p)) continue;
    found.push_back(std::move(p));
    // Runs parallel to `found`, so that a later refusal can quote the request as it was made.
    asked.push_back(request);
  }
  std::vector<fs::path> outer = found;
  // Deleting a folder takes its contents along, so a separate delete of an entry inside it would
  // then fail.
  outermost_paths(outer, found);
  // Each path once, wherever its twins stand: a second delete of it would fail.
  std::vector<fs::path> paths;
  std::vector<std::string_view> requested;
  for (auto& p : outer) {
    if (std::find(paths.begin(), paths.end(), p) != paths.end()) continue;
    // Looks up the request by the path's first place in `found`. This has to precede the move
    // below, which empties `p`.
    requested.push_back(asked[static_cast<std::size_t>(std::find(found.begin(), found.end(), p) - found.begin())]);
    paths.push_back(std::move(p));
  }
  if (paths.empty()) return;
  clear_status_cache();
  if (!permanent) {
    // Each entry goes by its name in its opened parent, which was checked to lie inside.
    const auto home = trash::home_trash(user);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const auto parent = open_dir(paths[i].parent_path(), &root, requested[i]);
      try {
        // The trash step is given the real place of the opened parent and not the path from the
        // request, which may lead elsewhere by now.
        trash::move(parent, real_place(parent), paths[i].filename(), home);
      } catch (const Error& e) {
        // The first failure ends the loop; entries moved before it stay in the Trash.
        throw Error(fmt::format("couldn't move it to the Trash: {}", e.message()));
      }
    }
    return;
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& p = paths[i];
    const auto fail = [&](int err) { return sys_error(fmt::format("can't delete {}", display(root, p)), err); };
    const auto parent = open_dir(p.parent_path(), &root, requested[i]);
    const auto name = p.filename();
    struct stat st {};
    // The link itself is examined, so a link to a folder goes to unlinkat and the folder's
    // contents are left alone.
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw fail(errno);
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      // The path runs through the open parent's descriptor, so the removal stays in the folder
      // that was checked even if its name now leads elsewhere.
      fs::remove_all(parent.entry(name), ec);
      if (ec) throw fail(ec.value());
    } else if (::unlinkat(parent.fd(), name.c_str(), 0) != 0) {
      throw fail(errno);
    }
  }
}

std::string rename(const fs::path& folder, std::string_view from, std::string_view to) {
  const auto root = root_of(folder);
  const auto source = resolve_entry(root, from);
  const auto dest = resolve_entry(root, to);
  if (in_git_dir(root, source) || in_git_dir(root, dest)) throw Error(kInGit);
  if (!exists_entry(source)) throw Error(fmt::format("{} isn't there any more", display(root, source)));
  if (source == dest) return dest.string();
  // On a file system that ignores case, renaming Readme.md to README.md finds the new name already
  // there, as the same entry.
  const bool case_only = source.parent_path() == dest.parent_path() &&
                         lower(source.filename().string()) == lower(dest.filename().string());
  bool same_entry = false;
  if (exists_entry(dest)) {
    struct stat a {
    }, b{};
    // Device and inode alone wouldn't do: two hard links share them under different names, and
    // that target is a separate entry that must not be replaced. A proven match later takes the
    // plain renameat, as RENAME_NOREPLACE would refuse a name that exists.
    same_entry = case_only && ::lstat(source.c_str(), &a) == 0 && ::lstat(dest.c_str(), &b) == 0 &&
                 a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    if (!same_entry) throw Error(fmt::format("{} already exists", display(root, dest)));
  }
  // Moving /w/a to /w/a/b is refused, while /w/ab is allowed because whole components are
  // compared. This has to run before open_inside, which could otherwise create folders inside the
  // source.
  if (under(dest, source)) throw Error("a folder can't be moved into itself");
  const auto to_dir = open_inside(root, dest.parent_path(), to, [](int err) { return Error(tr_core::os_error(err)); });
  clear_status_cache();
  const auto from_dir = open_dir(source.parent_path(), &root, from);
  const auto a = source.filename();
  const auto b = dest.filename();
  // Never over an entry that appeared since the check.
  const int rc = same_entry ? ::renameat(from_dir.fd(), a.c_str(), to_dir.fd(), b.c_str())
                            : ::renameat2(from_dir.fd(), a.c_str(), to_dir.fd(), b.c_str(), RENAME_NOREPLACE);
  if (rc != 0) throw sys_error(fmt::format("can't move {} to {}", display(root, source), display(root, dest)), errno);
  return dest.string();
}

}  // namespace tr_session::workspace
