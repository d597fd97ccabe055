/*
 * Lets a test script HTTP answers, point a client at url() and then inspect what the client sent.
 * The constructor starts a listening thread and httplib calls answer() from its own threads, so
 * the queues, the record and the stop flag share one mutex. A request is recorded before its reply
 * is looked up or delayed, so one that gets no scripted answer, or whose client gives up, still
 * counts. Queue replies before the client calls, since a path without any answers 599.
 * closed_port() covers the opposite case, a server that cannot be reached.
 */
#pragma once
// A scripted HTTP server on 127.0.0.1 standing in for the Claude and Ollama
// services: replies are queued per path and every request is recorded.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tr_fake {

struct Canned {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The defaults let a test write {200, body} for a JSON reply and add the other parts only when
  // they matter.
  Canned(int status = 200, std::string body = {}, std::string content_type = "application/json", Headers headers = {},
         std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : status(status),
        body(std::move(body)),
        content_type(std::move(content_type)),
        headers(std::move(headers)),
        delay(delay) {}
  int status;
  std::string body;
  std::string content_type;
  Headers headers;
  std::chrono::milliseconds delay;  // before answering
};

struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case

  // The name must be given in lower case, as stored. A missing header and an empty one both give
  // "", so use has_header() to tell them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

class FakeServer {
 public:
  FakeServer() {
    // One handler serves GET and POST on every path; a method such as PUT does not reach answer()
    // and is not recorded.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // Binding before the thread starts means the port is known as soon as the constructor returns,
    // and letting the system choose it keeps parallel tests apart.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeServer() {
    {
      // The flag is set under the lock so that a handler about to wait cannot miss it. Without the
      // wake-up, join() would have to sit out any delay still running.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
    thread_.join();
  }
  // The handler and the thread hold this, so the object must stay where it is.
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Queues a reply for a path; the last one of a path is repeated once the queue runs dry.
  void reply(const std::string& path, Canned canned) {
    std::lock_guard lock(mu_);
    replies_[path].push_back(std::move(canned));
  }
  void reply_json(const std::string& path, std::string body, int status = 200) {
    reply(path, Canned{status, std::move(body)});
  }

  std::vector<Seen> seen() const {
    // Returns a copy made under the lock, so the caller can read it while more requests arrive.
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& s : seen_) n += s.path == path;
    return n;
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    Canned c;
    {
      // Must be a unique_lock: wait_for releases it during a delay, so other requests and seen()
      // are not held up.
      std::unique_lock lock(mu_);
      Seen s{req.method, req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) {
        std::string lower = k;
        // The cast matters because std::tolower is undefined for negative char values.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        s.headers.emplace(lower, v);
      }
      seen_.push_back(std::move(s));
      auto it = replies_.find(req.path);
      if (it == replies_.end() || it->second.empty()) {
        res.status = 599;
        res.set_content("no reply scripted for " + req.path, "text/plain");
        return;
      }
      c = it->second.front();
      // With A and B queued, the requests get A, B, B and so on.
      if (it->second.size() > 1) it->second.pop_front();
      if (c.delay.count() > 0) wake_.wait_for(lock, c.delay, [this] { return stopping_; });
    }
    res.status = c.status;
    for (const auto& [k, v] : c.headers) res.set_header(k, v);
    res.set_content(c.body, c.content_type);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, std::deque<Canned>> replies_;
  std::vector<Seen> seen_;
};

// A port on 127.0.0.1 with nothing listening (bound once, then closed).
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Port 0 asks the system for a free port, and getsockname then reads back which one it chose.
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // Closed before the throw, so a failed bind does not leak the descriptor.
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

}  // namespace tr_fake
