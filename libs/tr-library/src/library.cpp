#include "library.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "manifest.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/unique_fd.hpp"

namespace tr_library {

namespace fs = std::filesystem;

namespace {

// A name of its own for each writer, as short whatever the name it stands in for.
std::string temp_name() {
  static std::atomic<unsigned> counter{0};
  thread_local std::random_device rd;
  return fmt::format(".tr-{}.{}.{:08x}.tmp", ::getpid(), counter.fetch_add(1), rd());
}

[[noreturn]] void fail_errno(std::string_view what, const fs::path& p) {
  int err = errno;
  throw tr_core::Error(fmt::format("{} {}", what, p.string()), {tr_core::os_error(err)});
}

}  // namespace

fs::path library_home(const tr_core::Home& home) { return home.library_dir; }

Library Library::open(const tr_core::Home& app) {
  fs::path home = library_home(app);
  return open_at(home, tr_memory::config::Config::load(app));
}

Library Library::open_at(const fs::path& home, tr_memory::config::Config settings) {
  std::error_code ec;
  fs::create_directories(home / "blobs", ec);
  if (ec) throw tr_core::Error(fmt::format("{}: {}", (home / "blobs").string(), ec.message()));
  auto s = store::Store::open(home / "library.db");
  return Library{.home = home, .settings = std::move(settings), .store = std::move(s)};
}

fs::path Library::blob_path(std::string_view sha256) const {
  return home / "blobs" / std::string(sha256.substr(0, 2)) / std::string(sha256);
}

namespace {

// How often a staged blob's folder is made again when another writer's drop removed it meanwhile.
constexpr int kFolderTries = 8;

// The bytes as a new temporary file of this writer in the opened folder `dir`, or with `dir`
// AT_FDCWD in `folder`, which is made when it is missing; its name.
std::string write_temp(int dir, std::string_view bytes, const fs::path& shown, const fs::path& folder = {}) {
  const std::string tmp = temp_name();
  const std::string at = folder.empty() ? tmp : (folder / tmp).string();
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, at.c_str(), kFlags, 0644);
  for (int tries = 0; fd < 0 && errno == ENOENT && !folder.empty() && tries < kFolderTries; ++tries) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw tr_core::Error(fmt::format("{}: {}", folder.string(), ec.message()));
    fd = ::openat(dir, at.c_str(), kFlags, 0644);
  }
  if (fd < 0) fail_errno("writing", shown);
  const auto undo = [&](int err) {
    ::unlinkat(dir, at.c_str(), 0);
    errno = err;
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      undo(err);
      fail_errno("writing", shown);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    undo(errno);
    fail_errno("writing", shown);
  }
  return tmp;
}

}  // namespace

void write_in(int dir, const std::string& name, std::string_view bytes, const fs::path& shown) {
  const std::string tmp = write_temp(dir, bytes, shown);
  const auto undo = [&](int err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    errno = err;
  };
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    undo(errno);
    fail_errno("renaming to", shown);
  }
}

void write_replacing(const fs::path& target, std::string_view bytes) {
  const tr_core::UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail_errno("writing", target);
  write_in(dir.get(), target.filename().string(), bytes, target);
}

void Library::cache_blob(std::string_view sha256, std::string_view bytes) const {
  if (sha256_hex(bytes) != sha256) throw tr_core::Error("content does not match its hash");
  if (has_blob(sha256)) return;
  cache_new_blob(sha256, bytes);
}

void Library::cache_new_blob(std::string_view sha256, std::string_view bytes) const {
  stage_new_blob(sha256, bytes).keep();
}

// The bytes wait in the blob's own folder: writers on many threads then create their files in
// many folders rather than all in one, whose lock they would queue for, and the rename stays
// within the folder. A staged blob that is dropped removes the folder when it leaves it empty.
StagedBlob Library::stage_new_blob(std::string_view sha256, std::string_view bytes) const {
  fs::path p = blob_path(sha256);
  const fs::path folder = p.parent_path();
  StagedBlob staged;
  staged.temp_ = (folder / write_temp(AT_FDCWD, bytes, p, folder)).string();
  staged.target_ = std::move(p);
  return staged;
}

StagedBlob::StagedBlob(StagedBlob&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

StagedBlob& StagedBlob::operator=(StagedBlob&& other) noexcept {
  if (this != &other) {
    drop();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
  }
  return *this;
}

StagedBlob::~StagedBlob() { drop(); }

void StagedBlob::drop() noexcept {
  if (temp_.empty()) return;
  std::error_code ec;
  fs::remove(temp_, ec);
  temp_.clear();
  // Only an empty folder goes: the last of the drops that shared it removes it.
  ::rmdir(target_.parent_path().c_str());
}

void StagedBlob::keep() {
  if (temp_.empty()) return;
  // The temporary file keeps the folder from being removed.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    drop();
    errno = err;
    fail_errno("renaming to", target_);
  }
  temp_.clear();
}

std::optional<std::string> Library::cached_blob(std::string_view sha256) const {
  auto bytes = tr_core::paths::read_file(blob_path(sha256));
  if (!bytes || sha256_hex(*bytes) != sha256) return std::nullopt;
  return bytes;
}

bool Library::has_blob(std::string_view sha256) const { return cached_blob(sha256).has_value(); }

bool Library::holds_blob(std::string_view sha256, std::string_view bytes) const {
  const fs::path p = blob_path(sha256);
  // Most contents an add meets are new to the cache: one look tells, without a failed read.
  std::error_code ec;
  if (!fs::exists(p, ec)) return false;
  const auto cached = tr_core::paths::read_file(p);
  return cached && *cached == bytes;
}

}  // namespace tr_library
