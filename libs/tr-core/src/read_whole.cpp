/*
 * Copies a file into a string with open, read and close, retrying interrupted reads and throwing
 * Error with the strerror text on other failures.
 */
#include "read_whole.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tr_core/error.hpp"

namespace tr_core {

std::string read_whole(const std::filesystem::path& path, FinalLink final_link) {
  const int flags = O_RDONLY | O_CLOEXEC | (final_link == FinalLink::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) throw Error(std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw Error(std::strerror(err));
    }
    // Zero is end of file; a short read just loops again.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tr_core
