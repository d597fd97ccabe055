#include "app/bridge.hpp"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "app/connections.hpp"
#include "tr_cli/serve_wire.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"

namespace tr_desktop_lib::bridge {

using tr_core::Error;
using tr_core::json::Ordered;

bool same_token(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

bool loopback_host(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    auto end = name.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view rest = name.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(0, end + 1);
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

namespace {

namespace wire = tr_cli::serve::wire;
using Clock = std::chrono::steady_clock;

struct Request {
  std::string method;
  std::string path;      // percent-decoded, without the query
  std::string raw_path;  // as sent, without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::uint64_t length = 0;                                  // of a body that is not chunked
  bool chunked = false;
  bool expects_continue = false;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
  std::string param(std::string_view name) const;
};

std::string Request::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (tr_core::text::percent_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : tr_core::text::percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

constexpr size_t kMaxBody = size_t{64} << 20;
constexpr std::string_view kLagged = "event: lagged\ndata: null\n\n";

int ms_until(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

// Waits until the socket can be read (POLLIN) or written (POLLOUT); false on time-out.
bool ready(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms_until(until));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// The bytes the socket's send queue holds that the peer has not taken yet.
size_t queued(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// The most a write adds to the kernel's count of a send queue for each segment it may start, beyond its bytes: the
// kernel counts the whole buffer of a segment, whose bytes may be as few as the peer's window lets it send at once.
constexpr size_t kSegmentCost = 4096;

// Whether the socket takes `size` more bytes with room left for another write. The kernel takes a write while its
// count of the send queue (buffers, not bytes) is below the send buffer; `size` bytes may add their segments' cost.
bool has_room(int fd, size_t size) {
  if (queued(fd) + size > kMaxEventBytesQueued) return false;
  std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
  socklen_t len = sizeof(memory);
  int segment = 0;
  socklen_t segment_len = sizeof(segment);
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &len) != 0 || len < sizeof(memory) ||
      ::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, &segment_len) != 0 || segment <= 0)
    return false;
  const size_t cost = size + (size / static_cast<size_t>(segment) + 2) * kSegmentCost;
  return memory[SK_MEMINFO_WMEM_QUEUED] + cost < memory[SK_MEMINFO_SNDBUF];
}

// Some bytes into `in`; false when the connection ended or the time is up.
bool receive(int fd, std::string& in, Clock::time_point until) {
  char buf[16384];
  for (;;) {
    if (!ready(fd, POLLIN, until)) return false;
    ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
}

bool send_all(int fd, std::string_view data, Clock::time_point until) {
  while (!data.empty()) {
    if (!ready(fd, POLLOUT, until)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void reply(int fd, Clock::time_point until, int status, std::string_view type = {}, std::string_view body = {},
           std::string_view csp = {}) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", status,
                                 wire::reason(status), body.size());
  if (!type.empty()) head += fmt::format("Content-Type: {}\r\n", type);
  if (!csp.empty()) head += fmt::format("Content-Security-Policy: {}\r\n", csp);
  head += "\r\n";
  send_all(fd, head + std::string(body), until);
}

// The request's head; nothing (after answering when there is something to
// answer) when it does not come whole and readable in time.
std::optional<Request> read_head(int fd, std::string& in, Clock::time_point until) {
  std::optional<size_t> end;
  while (!(end = wire::head_end(in))) {
    if (in.size() > wire::kMaxHead) {
      reply(fd, until, 431);
      return std::nullopt;
    }
    if (!receive(fd, in, until)) return std::nullopt;
  }
  auto parsed = wire::parse_head(std::string_view(in).substr(0, *end));
  in.erase(0, *end);
  if (auto* refusal = std::get_if<wire::Refusal>(&parsed)) {
    reply(fd, until, refusal->status);
    return std::nullopt;
  }
  auto& head = std::get<wire::Head>(parsed);
  Request req;
  req.method = std::move(head.method);
  std::string_view target = head.target;
  auto qmark = target.find('?');
  req.raw_path = std::string(target.substr(0, qmark));
  req.path = tr_core::text::percent_decode(req.raw_path);
  if (qmark != std::string_view::npos) req.query = std::string(target.substr(qmark + 1));
  for (auto& [name, value] : head.headers) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  req.length = head.length;
  req.chunked = head.chunked;
  req.expects_continue = head.expects_continue;
  return req;
}

// The body after the head; false (after answering) when it is too large,
// malformed or does not come in time.
bool read_body(int fd, std::string& in, Request& req, Clock::time_point until) {
  if (!req.chunked && req.length > kMaxBody) {
    reply(fd, until, 413);
    return false;
  }
  if (req.expects_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", until)) return false;
  if (req.chunked) {
    wire::Chunked reader(kMaxBody);
    for (;;) {
      auto step = reader.feed(in, req.body);
      if (reader.too_large()) {
        reply(fd, until, 413);
        return false;
      }
      if (step == wire::Chunked::Step::bad) {
        reply(fd, until, 400);
        return false;
      }
      if (step == wire::Chunked::Step::done) return true;
      if (!receive(fd, in, until)) return false;
    }
  }
  while (in.size() < req.length)
    if (!receive(fd, in, until)) return false;
  req.body = in.substr(0, static_cast<size_t>(req.length));
  return true;
}

// Ends a connection whose request may still be arriving: the reply is out, so
// what the client sends until it stops, or until the time is up, is dropped
// rather than answered with a reset that could lose the reply.
void linger(int fd, Clock::time_point until) {
  ::shutdown(fd, SHUT_WR);
  std::string dropped;
  while (receive(fd, dropped, until)) dropped.clear();
}

}  // namespace

struct Bridge::Impl {
  int fd = -1;
  std::string token;
  std::chrono::milliseconds deadline{kRequestDeadline};
  std::function<void(Call, Reply)> invoke;
  Events* events = nullptr;
  PageFiles page;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  std::mutex mutex;
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> waiting{true};  // for the head of its request
  };
  std::list<Connection> connections;  // oldest first

  // Joins the threads of connections that have ended.
  void reap() { reap_connections(mutex, connections); }

  // Room for one more connection: past the limit the oldest that still waits for
  // its head is let go, and its thread has ended before another starts, however
  // long it takes to be scheduled; false when every one is busy.
  bool make_room() {
    std::list<Connection> let_go;
    {
      std::lock_guard<std::mutex> guard(mutex);
      size_t open = 0;
      for (auto& c : connections) open += c.done ? 0 : 1;
      if (open < kMaxConnections) return true;
      for (auto it = connections.begin(); it != connections.end(); ++it)
        if (!it->done && it->waiting.exchange(false)) {
          ::shutdown(it->fd, SHUT_RDWR);
          let_go.splice(let_go.end(), connections, it);
          break;
        }
    }
    if (let_go.empty()) return false;
    join_connections(let_go);
    return true;
  }

  void accept_loop() {
    while (!stopping) {
      int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) {
        if (stopping || errno == EINVAL || errno == EBADF) return;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      reap();
      if (!make_room()) {
        auto until = Clock::now() + deadline;
        reply(cfd, until, 503);
        ::close(cfd);
        continue;
      }
      std::lock_guard<std::mutex> guard(mutex);
      auto& c = connections.emplace_back();
      c.fd = cfd;
      c.thread = std::thread([this, &c] {
        serve(c);
        c.done = true;
      });
    }
  }

  void serve(Connection& c) {
    const int cfd = c.fd;
    // The whole request, head and body, comes within the deadline.
    auto until = Clock::now() + deadline;
    std::string in;
    auto req = read_head(cfd, in, until);
    if (req && c.waiting.exchange(false)) {
      if (auto refused = check(*req)) {
        reply(cfd, until, refused);
        linger(cfd, until);
      } else if (!read_body(cfd, in, *req, until)) {
        linger(cfd, until);
      } else {
        handle(cfd, *req);
      }
    }
    ::shutdown(cfd, SHUT_RDWR);
  }

  // What the head alone decides: Host first (403), then the token (401); the
  // page's files need no token. 0 when the request may go on.
  int check(const Request& req) const {
    if (!loopback_host(req.header("host").value_or(""))) return 403;
    if (req.method == "GET" && req.raw_path.rfind("/page/", 0) == 0) return 0;
    auto given = req.header("x-tr-token");
    if (!given && req.path == "/events") given = req.param("token");
    if (!same_token(given.value_or(""), token)) return 401;
    return 0;
  }

  void handle(int cfd, const Request& req) {
    if (req.method == "GET" && req.raw_path.rfind("/page/", 0) == 0) {
      auto until = Clock::now() + deadline;
      auto file = page(req.raw_path.substr(6));
      if (!file) return reply(cfd, until, 404);
      std::string policy = file->policy.empty() ? "" : page::add_sources(file->policy, "connect-src", {"'self'"});
      return reply(cfd, until, 200, file->mime, file->body, policy);
    }
    if (req.method == "POST" && req.path.rfind("/invoke/", 0) == 0 && req.path.size() > 8) {
      Call call;
      call.name = req.path.substr(8);
      call.args = tr_core::json::try_parse(req.body);
      call.caller = permissions::Caller{"main", true};
      auto done = std::make_shared<std::promise<std::pair<bool, Ordered>>>();
      auto answered = std::make_shared<std::atomic<bool>>(false);
      auto future = done->get_future();
      invoke(std::move(call), [done, answered](bool ok, Ordered value) {
        if (answered->exchange(true)) return;
        done->set_value({ok, std::move(value)});
      });
      std::pair<bool, Ordered> answer = future.get();
      Ordered body = Ordered::object();
      body["ok"] = answer.first;
      body[answer.first ? "value" : "error"] = std::move(answer.second);
      return reply(cfd, Clock::now() + deadline, 200, "application/json", tr_core::json::write(body));
    }
    if (req.method == "GET" && req.path == "/events") return stream(cfd);
    reply(cfd, Clock::now() + deadline, 404);
  }

  // The events as they come. Only what the socket takes at once is written, so
  // that a reader that stops reading falls behind in its queue; once it is
  // lagged it is sent "lagged" and closed, waiting for it at most the deadline.
  // An event is begun only when the socket has room for it and the notice
  // after it, and the kernel holds at most kMaxEventBytesQueued for the
  // reader, so that a reader that stopped still finds the notice soon when it
  // reads again; one larger than that waits for an empty queue.
  void stream(int cfd) {
    auto reader = events->subscribe();
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n";
    std::optional<std::string> waiting;  // taken from the reader, not begun
    bool lagged = false;
    Clock::time_point give_up{};
    while (!stopping) {
      if (!lagged && reader->lagged()) {
        // The rest of the event being written goes first, then the notice.
        lagged = true;
        waiting.reset();
        out += kLagged;
        give_up = Clock::now() + deadline;
      }
      if (out.empty() && waiting && (has_room(cfd, waiting->size() + kLagged.size()) || queued(cfd) == 0)) {
        out = std::move(*waiting);
        waiting.reset();
      }
      if (out.empty()) {
        if (lagged) break;
        if (!waiting) {
          if (auto event = reader->next(std::chrono::milliseconds(250))) {
            waiting = "event: " + event->name + "\ndata: " + event->json + "\n\n";
            continue;
          }
        }
        // A reader that has gone away shows as a readable end of stream.
        pollfd p{cfd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, waiting ? 25 : 0) > 0) {
          ssize_t n = ::recv(cfd, &c, 1, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
        continue;
      }
      // Tried first: the socket takes bytes before poll calls it writable again (a third of its buffer free).
      ssize_t sent = ::send(cfd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        out.erase(0, static_cast<size_t>(sent));
        continue;
      }
      if (sent < 0 && errno != EINTR && errno != EAGAIN) break;
      pollfd p{cfd, POLLOUT, 0};
      int n = ::poll(&p, 1, 250);
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && (p.revents & (POLLERR | POLLHUP))) break;
      if (lagged && Clock::now() > give_up) break;
    }
    events->unsubscribe(reader);
  }
};

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

int Bridge::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

Bridge::~Bridge() {
  impl_->stopping = true;
  ::shutdown(impl_->fd, SHUT_RDWR);
  impl_->accept_thread.join();
  ::close(impl_->fd);
  end_connections(impl_->mutex, impl_->connections);
}

std::unique_ptr<Bridge> Bridge::start(const Settings& settings, std::function<void(Call, Reply)> invoke, Events& events,
                                      PageFiles page) {
  if (settings.token.size() < 16) throw Error("TR_TEST_BRIDGE_TOKEN must be set to 16 or more characters");
  int port = -1;
  try {
    size_t used = 0;
    port = std::stoi(settings.port, &used);
    if (used != settings.port.size()) port = -1;
  } catch (const std::exception&) {
  }
  if (port < 0 || port > 65535) throw Error(fmt::format("TR_TEST_BRIDGE is not a port: {}", settings.port));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(fmt::format("creating a socket: {}", tr_core::os_error(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    throw Error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, tr_core::os_error(err)));
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->token = settings.token;
  impl->deadline = settings.deadline;
  impl->invoke = std::move(invoke);
  impl->events = &events;
  impl->page = std::move(page);
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  std::cerr << "Tallowreach: test bridge on http://127.0.0.1:" << ntohs(addr.sin_port) << "\n" << std::flush;
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

}  // namespace tr_desktop_lib::bridge
