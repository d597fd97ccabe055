#pragma once
// The live socket "live.sock": a Unix domain stream socket in the home folder
// carrying one JSON value per line. Each connection is served on a thread of
// its own; the handler's answer, when it gives one, goes back as one line.
#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tr_core/base/json.hpp"

namespace tr_desktop_lib::live {

// A line longer than this is dropped whole; reading goes on after it.
inline constexpr std::size_t kMaxLine = std::size_t{256} << 20;

// Called on a connection's thread for every line that reads as JSON; what it
// returns is written back as one compact line.
using Handler = std::function<std::optional<tr_core::json::Value>(const tr_core::json::Value&)>;

class Listener {
 public:
  // Binds the socket at the path (mode 0600) and starts accepting. A stale
  // socket file is replaced; one that another process answers on is left alone
  // and the bind fails. Throws tr_core::Error.
  static std::unique_ptr<Listener> start(const std::filesystem::path& path, Handler handler,
                                         std::size_t max_line = kMaxLine);
  ~Listener();  // stops accepting, ends the connections and joins their threads
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  Listener(int fd, Handler handler, std::size_t max_line);
  void accept_loop();
  void serve(Connection& c);
  void reap();  // joins the threads of connections that have ended

  int fd_;
  Handler handler_;
  std::size_t max_line_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<Connection> connections_;
  std::thread accept_thread_;
};

// True when a process accepts connections on the socket at the path.
bool answers(const std::filesystem::path& path);

}  // namespace tr_desktop_lib::live
