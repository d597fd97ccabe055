#include "tr_core/base/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/unique_fd.hpp"

namespace tr_core {

namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  if (bytes >= kKiB * kKiB && bytes % (kKiB * kKiB) == 0) return fmt::format("{} MiB", bytes / (kKiB * kKiB));
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

std::string read_regular_file(const std::filesystem::path& path, std::size_t cap) {
  const auto fail = [&](int err) {
    return Error(Error::Kind::io, fmt::format("reading {}", path.string()), {os_error(err)});
  };
  // Without O_NONBLOCK, opening a pipe waits for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) throw fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw fail(errno);
  if (!S_ISREG(st.st_mode)) throw Error(Error::Kind::io, fmt::format("{} isn't a regular file", path.string()));
  const auto too_large = [&] {
    return Error(Error::Kind::io,
                 fmt::format("{} is larger than {}, the most read here", path.string(), size_text(cap)));
  };
  if (static_cast<std::uintmax_t>(st.st_size) > cap) throw too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buf{};
  for (;;) {
    // One byte past the cap tells a file that grew since fstat.
    const std::size_t want = std::min(buf.size(), cap + 1 - out.size());
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > cap) throw too_large();
  }
  return out;
}

}  // namespace tr_core
