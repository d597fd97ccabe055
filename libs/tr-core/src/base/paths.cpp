#include "tr_core/base/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/unique_fd.hpp"

namespace tr_core::paths {

namespace fs = std::filesystem;

fs::path resolved(const fs::path& p, const fs::path& base) {
  const fs::path full = p.is_absolute() ? p : base / p;
  std::error_code ec;
  fs::path out = fs::weakly_canonical(full, ec);
  return ec ? full.lexically_normal() : out;
}

std::optional<std::string> read_file(const fs::path& p) {
  try {
    return tr_core::platform::read_whole(p, tr_core::platform::FinalLink::follow);
  } catch (const tr_core::Error&) {
    return std::nullopt;
  }
}

void replace_file(const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw tr_core::Error(fmt::format("creating {}", file.parent_path().string()), {ec.message()});
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      const int err = errno;
      fs::remove(tmp, ec);
      throw tr_core::Error(fmt::format("writing {}", tmp.string()), {tr_core::os_error(err)});
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    const std::string reason = ec.message();
    fs::remove(tmp, ec);
    throw tr_core::Error(fmt::format("renaming {} to {}", tmp.string(), file.string()), {reason});
  }
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last part of a path ending in "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool lies_inside(const fs::path& p, const fs::path& folder) {
  if (folder.empty()) return false;
  const fs::path root = resolved(folder, "/");
  return within(resolved(p, root), root);
}

}  // namespace tr_core::paths

namespace tr_core {

namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) return fmt::format("{} MiB", bytes / (kKiB * kKiB));
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

[[noreturn]] void too_large(std::size_t cap) { throw Error(fmt::format("the file is larger than {}", size_text(cap))); }

}  // namespace

std::string read_regular_file(const std::filesystem::path& path, std::size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) throw Error(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error(os_error(errno));
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > cap) too_large(cap);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(os_error(errno));
    }
    if (n == 0) return out;
    // A file that grows while it is read still stops at the cap.
    if (static_cast<std::size_t>(n) > cap - out.size()) too_large(cap);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace tr_core
