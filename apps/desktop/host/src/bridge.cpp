#include "bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"

namespace tr_desktop_lib::bridge {

using tr_core::Error;
using tr_core::json::Value;

bool same_token(std::string_view given, std::string_view expected) {
  // A length difference is recorded here and the OR below can set bits but not clear them: "abc"
  // given for "abcd" starts at 1 and stays unequal.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

bool loopback_host(std::string_view host) {
  std::string_view name = host;
  // An IPv6 address has colons of its own, so a bracketed host is cut after "]" and keeps its
  // brackets: "[::1]:8080" becomes "[::1]". Anything but a port after the bracket is refused, as
  // in "[::1]x".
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

struct Request {
  std::string method;
  std::string path;      // percent-decoded, without the query
  std::string raw_path;  // as sent, without the query
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The name must be given in lower case, since read_request lowers the stored ones. The first of
  // several equal headers wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
  std::string param(std::string_view name) const;
};

// The query is split at "&" and "=" before decoding, so an encoded %26 or %3D stays inside its
// name or value. The first match wins. The result is empty both for a missing name and for one
// without a value.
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

// Tested only while the blank line after the head has not been found, and before each read, so the
// bytes held can pass this by up to one 8192-byte buffer.
constexpr size_t kMaxHead = 64 * 1024;
// 64 MiB, 67108864 bytes, compared with the declared Content-Length before the rest of the body is
// read.
constexpr size_t kMaxBody = size_t{64} << 20;

// send may take only part of the data, so the loop drops what was taken and goes on. MSG_NOSIGNAL
// makes a closed peer an error return; the SIGPIPE it would otherwise raise ends the process by
// default.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    default:
      return "Error";
  }
}

// An empty type or csp leaves its header out. The result of the send is not used: the connection
// ends after the reply either way.
void reply(int fd, int status, std::string_view type = {}, std::string_view body = {}, std::string_view csp = {}) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", status, reason(status), body.size());
  if (!type.empty()) head += fmt::format("Content-Type: {}\r\n", type);
  if (!csp.empty()) head += fmt::format("Content-Security-Policy: {}\r\n", csp);
  head += "\r\n";
  send_all(fd, head + std::string(body));
}

// Reads one request; nothing (after answering) when it cannot be read.
std::optional<Request> read_request(int fd) {
  std::string in;
  char buf[8192];
  size_t end;
  for (;;) {
    // The search runs over all the bytes so far, so a blank line split between two reads is still
    // found.
    end = in.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (in.size() > kMaxHead) {
      reply(fd, 413);
      return std::nullopt;
    }
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an end of stream before the head was complete; here, as on a read error, no status
    // is sent.
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<size_t>(n));
  }
  Request req;
  // The views below point into in, which must not change while they are used; what goes into req
  // is copied.
  std::string_view head(in.data(), end);
  auto line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.rfind(' ');
  // The target lies between the first and the last space: "GET /events HTTP/1.1" has them at 3 and
  // 11, which gives "/events". With a single space both positions are equal and the line is
  // refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    reply(fd, 400);
    return std::nullopt;
  }
  req.method = std::string(first.substr(0, sp1));
  std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  auto qmark = target.find('?');
  // The path is cut at "?" before it is decoded, so an encoded %3F remains part of the path.
  req.raw_path = std::string(target.substr(0, qmark));
  req.path = tr_core::text::percent_decode(req.raw_path);
  if (qmark != std::string_view::npos) req.query = std::string(target.substr(qmark + 1));
  // Without a line end the head is the request line alone, and there are no headers to read.
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto nl = rest.find("\r\n");
    std::string_view line = rest.substr(0, nl);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      req.headers.emplace_back(std::move(name), std::string(value));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 2);
  }
  size_t length = 0;
  if (auto cl = req.header("content-length")) {
    try {
      length = std::stoull(*cl);
    } catch (const std::exception&) {
      reply(fd, 400);
      return std::nullopt;
    }
  }
  if (length > kMaxBody) {
    reply(fd, 413);
    return std::nullopt;
  }
  // The read that found the end of the head may have brought the start of the body with it; the 4
  // skips the blank line's "\r\n\r\n".
  req.body = in.substr(end + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    req.body.append(buf, static_cast<size_t>(n));
  }
  // Drops bytes received beyond the declared length. Without a Content-Length the length is 0 and
  // the body ends up empty.
  req.body.resize(length);
  return req;
}

}  // namespace

struct Bridge::Impl {
  int fd = -1;
  std::string token;
  std::function<void(Call, Reply)> invoke;
  Events* events = nullptr;
  PageFiles page;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  std::mutex mutex;
  // Lives in a std::list because its thread holds a reference to the element, and list elements
  // keep their address when others are added or moved out.
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Connection> connections;

  // Joins the threads of connections that have ended.
  void reap() {
    // Ended connections are spliced here under the lock and joined after it is released. splice
    // moves the list node itself, which matters as a Connection cannot be copied or moved.
    std::list<Connection> ended;
    {
      std::lock_guard<std::mutex> guard(mutex);
      for (auto it = connections.begin(); it != connections.end();) {
        // Taken before the splice, after which the iterator walks the other list.
        auto next = std::next(it);
        if (it->done) ended.splice(ended.end(), connections, it);
        it = next;
      }
    }
    for (auto& c : ended) {
      c.thread.join();
      ::close(c.fd);
    }
  }

  void accept_loop() {
    while (!stopping) {
      int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) {
        // The destructor's shutdown of the listening socket wakes accept4 with an error, and the
        // loop ends here. Other errors, such as EINTR or a connection aborted before it was
        // accepted, are retried.
        if (stopping || errno == EINVAL || errno == EBADF) return;
        continue;
      }
      // Must come before the lock, since reap takes the same mutex and std::mutex is not
      // recursive. Ended connections stay in the list until the next one arrives or the bridge is
      // destroyed.
      reap();
      std::lock_guard<std::mutex> guard(mutex);
      auto& c = connections.emplace_back();
      c.fd = cfd;
      // c.fd is set before the thread starts because the thread reads it. done is the thread's
      // last step, so a join in reap hardly waits.
      c.thread = std::thread([this, &c] {
        serve(c.fd);
        c.done = true;
      });
    }
  }

  // The shutdown tells the peer that the answer is complete, also after a request that could not
  // be read, while the descriptor stays open.
  void serve(int cfd) {
    auto req = read_request(cfd);
    if (req) handle(cfd, *req);
    ::shutdown(cfd, SHUT_RDWR);
  }

  void handle(int cfd, const Request& req) {
    // Host first (403), then the token (401); the page's files need no token.
    if (!loopback_host(req.header("host").value_or(""))) return reply(cfd, 403);
    // Compared with the path as sent, so an encoded slash does not match; substr(6) drops
    // "/page/", and "/page/index.html" asks for "index.html".
    if (req.method == "GET" && req.raw_path.rfind("/page/", 0) == 0) {
      auto file = page(req.raw_path.substr(6));
      if (!file) return reply(cfd, 404);
      // A file without a policy keeps none: reply leaves the header out for an empty text.
      std::string policy = file->policy.empty() ? "" : page::add_sources(file->policy, "connect-src", {"'self'"});
      return reply(cfd, 200, file->mime, file->body, policy);
    }
    auto given = req.header("x-tr-token");
    // The query's token counts only for /events and only when the header is absent. A browser's
    // EventSource cannot set headers of its own.
    if (!given && req.path == "/events") given = req.param("token");
    if (!same_token(given.value_or(""), token)) return reply(cfd, 401);

    // "/invoke/" has 8 characters, so the size test sends an empty command name on to the 404
    // below.
    if (req.method == "POST" && req.path.rfind("/invoke/", 0) == 0 && req.path.size() > 8) {
      Call call;
      call.name = req.path.substr(8);
      call.args = tr_core::json::try_parse(req.body);
      call.caller = permissions::Caller{"main", true};
      // The promise and the flag are shared with the callback, so a copy of it that is called late
      // still finds them alive.
      auto done = std::make_shared<std::promise<std::pair<bool, Value>>>();
      auto answered = std::make_shared<std::atomic<bool>>(false);
      auto future = done->get_future();
      invoke(std::move(call), [done, answered](bool ok, Value value) {
        // Only the first answer passes; a second set_value on the same promise would throw
        // std::future_error.
        if (answered->exchange(true)) return;
        done->set_value({ok, std::move(value)});
      });
      // Holds this connection's thread until the command answers, with no time limit. The
      // destructor joins this thread, so it waits for the answer too.
      std::pair<bool, Value> answer = future.get();
      Value body = Value::object();
      // A failed command also goes out with status 200; the client tells the outcomes apart by
      // "ok".
      body["ok"] = answer.first;
      body[answer.first ? "value" : "error"] = std::move(answer.second);
      return reply(cfd, 200, "application/json", tr_core::json::write(body));
    }
    if (req.method == "GET" && req.path == "/events") return stream(cfd);
    reply(cfd, 404);
  }

  void stream(int cfd) {
    // Subscribing comes before the response head, so a client that has seen the head already has
    // its reader registered. Each way out of the loop leads to the unsubscribe at the end.
    auto reader = events->subscribe();
    bool open = send_all(cfd,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                         "Connection: close\r\n\r\n");
    // The 250 ms wait below bounds how long a quiet stream takes to notice stopping or a client
    // that has left.
    while (open && !stopping) {
      if (auto event = reader->next(std::chrono::milliseconds(250))) {
        open = send_all(cfd, "event: " + event->name + "\ndata: " + event->json + "\n\n");
      } else if (reader->lagged()) {
        // Tells the client that events were missed and ends the stream; to go on it must connect
        // again.
        send_all(cfd, "event: lagged\ndata: null\n\n");
        break;
      } else {
        // A reader that has gone away shows as a readable end of stream.
        pollfd p{cfd, POLLIN, 0};
        char c;
        // The zero timeout makes poll return at once. A byte the client did send is read and
        // dropped, and the stream goes on.
        if (::poll(&p, 1, 0) > 0 && ::recv(cfd, &c, 1, MSG_DONTWAIT) == 0) break;
      }
    }
    events->unsubscribe(reader);
  }
};

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() {
  // The order matters: the flag is set before the shutdown that wakes the accept thread, and once
  // that thread is joined no connection can be added to the list. Only then are the remaining
  // connections ended.
  impl_->stopping = true;
  ::shutdown(impl_->fd, SHUT_RDWR);
  impl_->accept_thread.join();
  ::close(impl_->fd);
  std::list<Impl::Connection> rest;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    // Wakes threads blocked in a read or a send on their socket, which the joins below would
    // otherwise wait for.
    for (auto& c : impl_->connections) ::shutdown(c.fd, SHUT_RDWR);
    rest.splice(rest.end(), impl_->connections);
  }
  for (auto& c : rest) {
    c.thread.join();
    ::close(c.fd);
  }
}

std::unique_ptr<Bridge> Bridge::start(const Settings& settings, std::function<void(Call, Reply)> invoke, Events& events,
                                      PageFiles page) {
  if (settings.token.size() < 16) throw Error("TR_TEST_BRIDGE_TOKEN must be set to 16 or more characters");
  int port = -1;
  try {
    size_t used = 0;
    port = std::stoi(settings.port, &used);
    // stoi stops at the first character that is not a digit, so used is compared with the length:
    // "80x" gives 2 of 3 and is refused.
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
  // Port 0 is allowed: the system then picks a free one, and getsockname writes it into addr for
  // the line printed below.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    throw Error(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, tr_core::os_error(err)));
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->token = settings.token;
  impl->invoke = std::move(invoke);
  // Held by pointer, so the Events object must outlive the bridge and its streams.
  impl->events = &events;
  impl->page = std::move(page);
  // The address stays the same when impl moves into the Bridge, so the thread can keep it. The
  // fields the loop reads are all set before the thread starts.
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
  std::cerr << "Tallowreach: test bridge on http://127.0.0.1:" << ntohs(addr.sin_port) << "\n" << std::flush;
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

}  // namespace tr_desktop_lib::bridge
