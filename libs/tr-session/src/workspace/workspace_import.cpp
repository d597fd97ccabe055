// Bringing files into a session's folder: copies of files and folders from elsewhere on the
// computer, and uploads whose content comes as base64 text. The folders written into are
// opened one by one from the session root without following links, and copied folders are
// read the same way, so neither a link planted in the target nor one inside a copied folder
// can carry a copy anywhere else.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/workspace/workspace.hpp"
#include "workspace/workspace_disk.hpp"

namespace tr_session::workspace {

namespace fs = std::filesystem;
using tr_core::Error;
using tr_core::text::lossy_utf8;
using namespace disk;

namespace {

// The system error's own text, without words of ours.
Error plain(int err) { return Error(tr_core::os_error(err)); }

// The source's last name as written; nothing for the file-system root and for a path that
// ends in "..", whose name is not its own. Trailing "/" and "." are passed over.
std::optional<fs::path> last_name(std::string_view source) {
  std::optional<fs::path> last;
  for (const auto& part : fs::path(source)) {
    if (part.empty() || part == "." || part == "/") continue;
    last = part;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// Copies the open regular file to `name` in `dir` through a temporary sibling renamed over
// it, so a link already at the name is replaced and never written through.
void copy_file_in(int src, const struct stat& st, const Dir& dir, const fs::path& name, const fs::path& from) {
  auto fail = [&](int err) { return sys_error(fmt::format("can't copy {}", lossy_utf8(from.string())), err); };
  const auto tmp = fmt::format(".{}.tr-{}.tmp", name.string(), random_hex());
  const int fd = ::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw fail(errno);
  int err = 0;
  char buf[1 << 16];
  for (;;) {
    const auto n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    try {
      write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
    } catch (const std::system_error& e) {
      err = e.code().value();
      break;
    }
  }
  if (!err && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::renameat(dir.fd(), tmp.c_str(), dir.fd(), name.c_str()) != 0) err = errno;
  if (err) {
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    throw fail(err);
  }
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Copies the open source folder to the folder `name` in `dir`, made when missing. Links
// inside are skipped, and so are entries that are neither files nor folders (pipes,
// sockets, devices) or that cannot be looked at.
void copy_dir_in(int src, const fs::path& from, const Dir& dir, const fs::path& name) {
  if (::mkdirat(dir.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) throw plain(errno);
  const Dir out(::openat(dir.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (out.fd() < 0) throw plain(errno);
  const int copy = ::fcntl(src, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw plain(errno);
  std::unique_ptr<DIR, CloseDir> list(::fdopendir(copy));
  if (!list) {
    const int err = errno;
    ::close(copy);
    throw plain(err);
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(list.get());
    if (!e) {
      if (errno != 0) throw plain(errno);
      break;
    }
    const fs::path entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st {};
    if (::fstatat(src, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const Dir sub(::openat(src, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd() < 0) throw plain(errno);
      copy_dir_in(sub.fd(), from / entry, out, entry);
    } else if (S_ISREG(st.st_mode)) {
      const Dir file(::openat(src, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (file.fd() < 0) throw sys_error(fmt::format("can't copy {}", lossy_utf8((from / entry).string())), errno);
      // Looked at again through the open file: it may have been swapped since.
      if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      copy_file_in(file.fd(), st, out, entry, from / entry);
    }
  }
}

// Copies what is at `from` (following a link there) to `name` in `dir`.
void copy_entry(const fs::path& from, const Dir& dir, const fs::path& name) {
  auto fail = [&](int err) { return sys_error(fmt::format("can't copy {}", lossy_utf8(from.string())), err); };
  std::error_code ec;
  const bool folder = fs::is_directory(from, ec);
  // Non-blocking, so that a named pipe is refused below instead of waited on.
  const Dir src(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (src.fd() < 0) throw folder ? plain(errno) : fail(errno);
  struct stat st {};
  if (::fstat(src.fd(), &st) != 0) throw fail(errno);
  if (S_ISDIR(st.st_mode)) {
    copy_dir_in(src.fd(), from, dir, name);
  } else if (S_ISREG(st.st_mode)) {
    copy_file_in(src.fd(), st, dir, name, from);
  } else {
    throw Error(fmt::format("can't copy {}", lossy_utf8(from.string())), {"it is neither a file nor a folder"});
  }
}

// Standard base64 with canonical padding, white space around it removed.
std::string decode(std::string_view data) {
  const auto text =
      tr_core::text::valid_utf8(data) ? tr_core::text::trim_unicode(data) : tr_core::text::trim_ascii(data);
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  const int rc = ::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                                     nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
  if (rc != 0 || end != text.data() + text.size()) {
    const auto at = end ? static_cast<std::size_t>(end - text.data()) : 0;
    throw Error("the upload is damaged", {fmt::format("invalid base64 at character {}", at + 1)});
  }
  out.resize(len);
  return out;
}

}  // namespace

nlohmann::json to_json(const Uploaded& u) {
  nlohmann::json j = nlohmann::json::object();
  j["conflict"] = u.conflict;
  j["path"] = u.path ? nlohmann::json(lossy_utf8(*u.path)) : nlohmann::json();
  return j;
}

std::optional<fs::path> resolve_conflict(const fs::path& target, std::string_view policy) {
  if (!exists_entry(target)) return target;
  if (policy == "replace") {
    std::error_code ec;
    if (fs::is_directory(target, ec))
      throw Error(fmt::format("a folder named {} is there", lossy_utf8(target.filename().string())));
    return target;
  }
  if (policy == "keep_both") {
    const auto stem = lossy_utf8(target.stem().string());
    const auto ext = lossy_utf8(target.extension().string());
    for (unsigned n = 2;; ++n) {
      auto candidate = target.parent_path() / fmt::format("{} {}{}", stem, n, ext);
      if (!exists_entry(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

void copy_tree(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) throw plain(ec.value());
  const auto parent = open_dir(dest.parent_path(), nullptr, {});
  copy_entry(source, parent, dest.filename());
}

std::vector<Uploaded> import(const fs::path& folder, std::string_view dir, const std::vector<std::string>& sources,
                             std::string_view policy) {
  const auto root = root_of(folder);
  const bool asked = !tr_core::text::trim_unicode(lossy_utf8(dir)).empty();
  const auto dest = asked ? resolve(root, dir) : root;
  if (in_git_dir(root, dest)) throw Error(kInGit);
  std::vector<Uploaded> done;
  for (const auto& source : sources) {
    const auto name = last_name(source);
    if (!name) continue;
    std::error_code ec;
    const auto real = fs::canonical(source, ec);
    if (ec) throw Error(fmt::format("{} isn't there", lossy_utf8(source)), {ec.message()});
    if (under(dest, real)) throw Error("a folder can't be copied into itself");
    const auto target = dest / *name;
    // A source named ".git" would land in git's own folder.
    if (in_git_dir(root, target)) throw Error(kInGit);
    const auto chosen = resolve_conflict(target, policy);
    if (!chosen) {
      done.push_back(Uploaded{std::nullopt, true});
      continue;
    }
    clear_status_cache();
    const auto parent = open_inside(root, chosen->parent_path(), asked ? dir : ".", plain);
    copy_entry(real, parent, chosen->filename());
    done.push_back(Uploaded{chosen->string(), false});
  }
  return done;
}

Uploaded upload(const fs::path& folder, std::string_view request, std::string_view data, std::string_view policy) {
  const auto [root, path] = start(folder, request);
  // The root's own name would be settled in the folder above it.
  if (path == root) throw outside(request);
  if (data.size() > kUploadLimit) throw Error("too large to upload (10 MB at most)");
  const auto bytes = decode(data);
  const auto chosen = resolve_conflict(path, policy);
  if (!chosen) return Uploaded{std::nullopt, true};
  clear_status_cache();
  const auto parent_path = chosen->parent_path();
  const auto parent = open_inside(root, parent_path, request, [&](int err) {
    return sys_error(fmt::format("can't create {}", parent_path.string()), err);
  });
  write_in(parent, *chosen, bytes);
  return Uploaded{chosen->string(), false};
}

}  // namespace tr_session::workspace
