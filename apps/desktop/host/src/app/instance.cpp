#include "app/instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <system_error>

#include "tr_core/base/error.hpp"

namespace tr_desktop_lib {

namespace fs = std::filesystem;

tr_core::config::LockAttempt take_app_lock(const fs::path& home_dir) {
  std::error_code ec;
  fs::create_directories(home_dir, ec);
  if (ec) {
    tr_core::config::LockAttempt attempt;
    attempt.status = tr_core::config::LockAttempt::Status::error;
    attempt.error = ec.message();
    return attempt;
  }
  return tr_core::config::try_lock_app(home_dir);
}

void show_running_instance(const fs::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket_path.native();
  if (p.size() >= sizeof(addr.sun_path)) return;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    constexpr std::string_view line = "{\"type\":\"show\"}\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}

}  // namespace tr_desktop_lib
