#include "common/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"

namespace tr_memory::files {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

namespace {

std::atomic<unsigned> g_serial{0};

tr_core::Error os_error(std::string what, int err) { return tr_core::Error(std::move(what), {std::strerror(err)}); }

}  // namespace

void replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode, std::optional<mode_t> exact) {
  // A name of this process and call alone: writers running at once never share one.
  const std::filesystem::path tmp =
      path.parent_path() / fmt::format(".{}.{}-{}.tmp", path.filename().string(), ::getpid(), g_serial++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exact ? 0600 : mode);
  if (fd < 0) throw os_error(fmt::format("cannot create {}", tmp.string()), errno);
  if (exact && ::fchmod(fd, *exact) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw os_error(fmt::format("cannot set the mode of {}", tmp.string()), err);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw os_error(fmt::format("cannot write {}", tmp.string()), err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw os_error(fmt::format("cannot write {}", tmp.string()), err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw os_error(fmt::format("cannot rename {} to {}", tmp.string(), path.string()), err);
  }
}

}  // namespace tr_memory::files
