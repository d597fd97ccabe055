#include "app/live.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/connections.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"

namespace tr_desktop_lib::live {

namespace fs = std::filesystem;
using tr_core::Error;

namespace {

sockaddr_un address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) throw Error(fmt::format("the socket path {} is too long", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool answers(const fs::path& path) {
  sockaddr_un addr;
  try {
    addr = address(path);
  } catch (const Error&) {
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::unique_ptr<Listener> Listener::start(const fs::path& path, Handler handler, std::size_t max_line) {
  sockaddr_un addr = address(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Another instance that could not be locked out may still serve here.
    if (S_ISSOCK(st.st_mode) && answers(path)) throw Error(fmt::format("another process answers on {}", path.string()));
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(fmt::format("creating a socket: {}", tr_core::os_error(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    throw Error(fmt::format("binding {}: {}", path.string(), tr_core::os_error(err)));
  }
  try {
    tr_core::platform::owner_only(path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return std::unique_ptr<Listener>(new Listener(fd, std::move(handler), max_line));
}

Listener::Listener(int fd, Handler handler, std::size_t max_line)
    : fd_(fd), handler_(std::move(handler)), max_line_(max_line) {
  accept_thread_ = std::thread([this] { accept_loop(); });
}

Listener::~Listener() {
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(fd_);
  end_connections(mutex_, connections_);
}

void Listener::reap() { reap_connections(mutex_, connections_); }

void Listener::accept_loop() {
  while (!stopping_) {
    int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EINVAL || errno == EBADF) return;  // the socket was shut down
      // Out of descriptors and the like: wait a little instead of spinning.
      ::poll(nullptr, 0, 50);
      continue;
    }
    reap();
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) {
      ::close(cfd);
      return;
    }
    Connection& c = connections_.emplace_back();
    c.fd = cfd;
    c.thread = std::thread([this, &c] { serve(c); });
  }
}

void Listener::serve(Connection& c) {
  std::string line;
  bool dropping = false;  // inside a line that went over the limit
  char buf[8192];
  auto handle = [&](std::string& text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    auto value = tr_core::json::try_parse(text);
    if (!value) return;
    std::optional<tr_core::json::Value> answer;
    try {
      answer = handler_(*value);
    } catch (const std::exception& e) {
      answer = tr_core::json::Value{{"ok", false}, {"error", Error::from(e).chain()}};
    }
    if (answer) write_all(c.fd, tr_core::json::write(*answer) + "\n");
  };
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!dropping) {
        if (line.size() + piece.size() > max_line_) {
          dropping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!dropping) handle(line);
      line.clear();
      dropping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!dropping && !line.empty()) handle(line);  // a last line without its line break
  ::shutdown(c.fd, SHUT_RDWR);                   // the client sees the end; the descriptor is closed when reaped
  c.done = true;
}

}  // namespace tr_desktop_lib::live
