// The freedesktop.org Trash: a Trash folder holds the trashed entries in "files" and, in
// "info", one "{name}.trashinfo" record for each with the place it came from and when. The
// record is made first, exclusively, so that its name reserves the entry's name in "files".
#include "workspace/workspace_trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/home.hpp"

namespace tr_session::workspace::trash {

namespace fs = std::filesystem;
using disk::Dir;
using tr_core::Error;

namespace {

Error failed(const std::string& what, int err) { return Error(fmt::format("{}: {}", what, tr_core::os_error(err))); }

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder `name` of the open folder `at`, made (0700) when missing; never a link.
Dir open_made(int at, const std::string& name, const fs::path& shown) {
  int fd = ::openat(at, name.c_str(), kDirFlags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) throw failed("can't make " + shown.string(), errno);
    fd = ::openat(at, name.c_str(), kDirFlags);
  }
  if (fd < 0) throw failed("can't open " + shown.string(), errno);
  return Dir(fd);
}

// A Trash folder's two halves, and the folder its records' paths are relative to (empty:
// the paths are absolute).
struct Can {
  Dir files;
  Dir info;
  fs::path files_path;
  fs::path base;
};

Can open_can(const Dir& trash, const fs::path& shown, fs::path base) {
  Dir files = open_made(trash.fd(), "files", shown / "files");
  Dir info = open_made(trash.fd(), "info", shown / "info");
  return Can{std::move(files), std::move(info), shown / "files", std::move(base)};
}

// The device of `p`, or of the nearest folder above it that exists.
std::optional<dev_t> device_of_nearest(fs::path p) {
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    if (!p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

// Makes the folder and the missing ones above it, each 0700.
void make_folders(const fs::path& p) {
  std::vector<fs::path> missing;
  for (fs::path at = p; at.has_relative_path(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw failed("can't make " + it->string(), errno);
}

// The user's own Trash, when it lies on `dev`.
std::optional<Can> home_can(const fs::path& home, dev_t dev) {
  if (home.empty() || device_of_nearest(home) != dev) return std::nullopt;
  make_folders(home);
  const Dir trash(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (trash.fd() < 0) throw failed("can't open " + home.string(), errno);
  struct stat st {};
  if (::fstat(trash.fd(), &st) != 0 || st.st_dev != dev) return std::nullopt;
  return open_can(trash, home, {});
}

// The top folder of the disk `where` is on: the last one going up that is still on `dev`.
fs::path top_of(const fs::path& where, dev_t dev) {
  fs::path top = where;
  while (top.has_relative_path()) {
    const fs::path up = top.parent_path();
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    top = up;
  }
  return top;
}

// The user's folder is a folder of theirs on the disk.
bool usable(const Dir& d, dev_t dev) {
  struct stat st {};
  return ::fstat(d.fd(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && st.st_dev == dev;
}

// The disk's Trash for the user: "{uid}" in a shared ".Trash" with the sticky bit that is
// no link, else ".Trash-{uid}", both at the top of the disk.
Can disk_can(const fs::path& top, dev_t dev) {
  const Dir at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.fd() < 0) throw failed("can't open " + top.string(), errno);
  const std::string uid = std::to_string(::geteuid());
  struct stat st {};
  if (::fstatat(at.fd(), ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    try {
      const Dir shared(::openat(at.fd(), ".Trash", kDirFlags));
      if (shared.fd() >= 0) {
        const fs::path shown = top / ".Trash" / uid;
        const Dir mine = open_made(shared.fd(), uid, shown);
        if (usable(mine, dev)) return open_can(mine, shown, top);
      }
    } catch (const Error&) {
      // The user's own one below serves instead.
    }
  }
  const std::string name = ".Trash-" + uid;
  const fs::path shown = top / name;
  const Dir mine = open_made(at.fd(), name, shown);
  if (!usable(mine, dev)) throw Error(fmt::format("{} isn't a folder of this user on this disk", shown.string()));
  return open_can(mine, shown, top);
}

// The path as a URI path: bytes other than unreserved characters and "/" as %XX.
std::string escaped(const std::string& path) {
  std::string out;
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~' || b == '/';
    if (plain)
      out += c;
    else
      out += fmt::format("%{:02X}", b);
  }
  return out;
}

// Local time as the records write it: 2024-05-01T13:45:07.
std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(buf, n);
}

// Renames without replacing, also where the file system has no such rename.
int rename_new(int from, const char* a, int to, const char* b) {
  if (::renameat2(from, a, to, b, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  struct stat st {};
  if (::fstatat(to, b, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from, a, to, b) == 0 ? 0 : errno;
}

}  // namespace

fs::path home_trash(const tr_core::UserFolders& user) {
  const fs::path data = user.data;
  if (data.empty()) return {};
  return data / "Trash";
}

void move(const Dir& dir, const fs::path& where, const fs::path& name, const fs::path& home) {
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) throw failed("can't look at " + where.string(), errno);
  std::optional<Can> can = home_can(home, st.st_dev);
  if (!can) can.emplace(disk_can(top_of(where, st.st_dev), st.st_dev));

  const fs::path from = where / name;
  const std::string record_path =
      escaped(can->base.empty() ? from.string() : from.lexically_relative(can->base).string());
  const std::string record = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", record_path, deletion_date());
  for (unsigned n = 1;; ++n) {
    const std::string trashed = n == 1 ? name.string() : fmt::format("{}.{}", name.string(), n);
    const std::string info = trashed + ".trashinfo";
    const int fd = ::openat(can->info.fd(), info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) throw failed(fmt::format("can't write {}", info), errno);
    int err = 0;
    try {
      disk::write_all(fd, record);
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
    if (::close(fd) != 0 && !err) err = errno;
    if (err) {
      ::unlinkat(can->info.fd(), info.c_str(), 0);
      throw failed(fmt::format("can't write {}", info), err);
    }
    err = rename_new(dir.fd(), name.c_str(), can->files.fd(), trashed.c_str());
    if (err == 0) return;
    ::unlinkat(can->info.fd(), info.c_str(), 0);
    // An entry left without its record holds the name.
    if (err == EEXIST) continue;
    throw failed(fmt::format("can't move {} into {}", name.string(), can->files_path.string()), err);
  }
}

}  // namespace tr_session::workspace::trash
