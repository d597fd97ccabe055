// The HTTP side of `tr serve`: reading requests, routing and the server thread.
//
// One I/O thread accepts connections and reads every request whole, head and
// body, without blocking; each request has a deadline for its head and again for
// its body. Only complete requests go to the worker threads, so clients that
// send slowly hold a connection and nothing else.
// A standard header first: Asio picks its allocator from the library's
// configuration, and every file must see the same choice.
#include <cstdlib>

// GCC 12 pairs Asio's frame allocation and release wrongly and warns of a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <list>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "open.hpp"
#include "serve.hpp"
#include "team/node.hpp"
#include "team/open.hpp"
#include "tr_cli/serve_wire.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/config.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"

namespace tr_cli::serve {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kHost = "127.0.0.1";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
// Open connections at most; past it the one that has waited longest for a request goes.
constexpr std::size_t kMaxConnections = 512;

// A request read whole.
struct Request {
  wire::Head head;
  std::string body;
  bool too_large = false;  // the body passed kMaxBody and was dropped
};

std::string_view raw_path(const Request& req) {
  std::string_view target = req.head.target;
  return target.substr(0, target.find('?'));
}

// The still-encoded name of "/api/{name}": one non-empty path segment.
std::optional<std::string_view> api_segment(std::string_view path) {
  constexpr std::string_view prefix = "/api/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  if (path.empty() || path.find('/') != std::string_view::npos) return std::nullopt;
  return path;
}

Reply plain(int status, std::string text) {
  Reply r;
  r.status = status;
  r.content_type = kPlain;
  r.body = std::move(text);
  return r;
}

// Everything that is not an action.
Reply other(const AppState& state, const Request& req) {
  if (api_segment(raw_path(req))) {
    Reply r;
    r.status = local_host(req.head.headers) ? 405 : 403;
    if (r.status == 405) r.headers.emplace_back("allow", "POST");
    return r;
  }
  if (req.too_large) return plain(413, fmt::format("The request body is larger than {} bytes", kMaxBody));
  return static_file(state, req.head.headers, req.head.target);
}

// POST "/api/{name}": takes the request apart, then hands it to api().
Reply action(const AppState& state, const Request& req) {
  const Headers& headers = req.head.headers;
  if (!json_content_type(headers)) return plain(415, "Expected request with `Content-Type: application/json`");
  if (req.too_large) return plain(413, fmt::format("The request body is larger than {} bytes", kMaxBody));

  const std::string name = tr_core::text::percent_decode(*api_segment(raw_path(req)));
  if (!tr_core::text::valid_utf8(name)) return plain(400, "Invalid URL: the action name is not valid UTF-8");

  tr_core::json::Value args;
  try {
    args = tr_core::json::parse(req.body);
  } catch (const std::exception& e) {
    return plain(400, fmt::format("Failed to parse the request body as JSON: {}", tr_core::Error::from(e).chain(": ")));
  }
  return api(state, name, headers, args);
}

Reply route(const AppState& state, const Request& req) {
  try {
    if (req.head.method == "POST" && api_segment(raw_path(req))) return action(state, req);
    return other(state, req);
  } catch (const std::exception&) {
    return Reply{500, {}, {}, {}};
  }
}

// route() as a task for a worker; plain parameters, held by the task itself.
asio::awaitable<Reply> answer(std::shared_ptr<const AppState> state, std::shared_ptr<const Request> req) {
  co_return route(*state, *req);
}

std::string status_line(int status) {
  const std::string_view phrase = wire::reason(status);
  return phrase.empty() ? fmt::format("HTTP/1.1 {}\r\n", status) : fmt::format("HTTP/1.1 {} {}\r\n", status, phrase);
}

// The reply as sent; a HEAD request gets the head alone.
std::string serialise(const Reply& reply, bool close, bool head_only) {
  std::string out = status_line(reply.status);
  if (!reply.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", reply.content_type);
  for (const auto& [k, v] : reply.headers) out += fmt::format("{}: {}\r\n", k, v);
  out += fmt::format("Content-Length: {}\r\n", reply.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += reply.body;
  return out;
}

[[noreturn]] void bind_failed(const std::error_code& ec) {
  throw tr_core::Error(fmt::format("binding {}", kHost),
                       {ec ? ec.message() : std::string("the port could not be bound")});
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<const AppState> state;
  std::uint16_t wanted_port = 0;
  std::chrono::milliseconds deadline{kRequestDeadline};
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::thread_pool workers{std::max(4u, std::thread::hardware_concurrency())};
  std::atomic<std::uint16_t> port{0};
  std::thread thread;

  // A connection; only the I/O thread touches it.
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
    std::string in;
    bool waiting = false;  // for the head of a request, listed in `idle`
    std::list<Conn*>::iterator at;
  };
  std::size_t open = 0;
  std::list<Conn*> idle;  // connections waiting for a request head, longest first

  ~Impl() {
    io.stop();
    workers.join();
  }

  void wait_for_head(Conn& c, bool on) {
    if (on == c.waiting) return;
    c.waiting = on;
    if (on)
      c.at = idle.insert(idle.end(), &c);
    else
      idle.erase(c.at);
  }

  // Closes the connection once `d` has passed, unless set again first.
  static void arm(const std::shared_ptr<Conn>& c, std::chrono::milliseconds d) {
    c->timer.expires_after(d);
    c->timer.async_wait([weak = std::weak_ptr<Conn>(c)](std::error_code ec) {
      if (ec) return;
      if (auto conn = weak.lock()) {
        std::error_code ignored;
        conn->socket.close(ignored);
      }
    });
  }

  // Reads more bytes into c.in; false when the connection is gone.
  static asio::awaitable<bool> read_more(Conn& c) {
    char buf[16 * 1024];
    std::error_code ec;
    const std::size_t n =
        co_await c.socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return false;
    c.in.append(buf, n);
    co_return true;
  }

  // Writes *bytes (kept alive by the caller) within `d`.
  // Coroutine calls here get no temporaries of class type: GCC 12 destroys some twice.
  static asio::awaitable<void> send(std::shared_ptr<Conn> c, const std::string* bytes, std::chrono::milliseconds d) {
    arm(c, d);
    std::error_code ec;
    co_await asio::async_write(c->socket, asio::buffer(*bytes), asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> session(std::shared_ptr<Conn> c) {
    for (;;) {
      // The head, within the deadline from the moment this request may begin.
      wait_for_head(*c, true);
      arm(c, deadline);
      std::optional<std::size_t> end;
      while (!(end = wire::head_end(c->in))) {
        if (c->in.size() > wire::kMaxHead) break;
        bool more = co_await read_more(*c);
        if (!more) break;
      }
      wait_for_head(*c, false);
      if (!end) {
        // Too long a head is answered; a closed or timed-out connection just ends.
        if (c->socket.is_open() && c->in.size() > wire::kMaxHead) {
          std::string bytes = serialise(Reply{431, {}, {}, {}}, true, false);
          co_await send(c, &bytes, deadline);
        }
        break;
      }
      auto parsed = wire::parse_head(std::string_view(c->in).substr(0, *end));
      c->in.erase(0, *end);
      if (auto* refusal = std::get_if<wire::Refusal>(&parsed)) {
        std::string bytes = serialise(Reply{refusal->status, {}, {}, {}}, true, false);
        co_await send(c, &bytes, deadline);
        break;
      }
      Request req;
      req.head = std::move(std::get<wire::Head>(parsed));

      // A body declared past the limit is refused from its length, before any of it is read.
      const bool refused = !req.head.chunked && req.head.length > kMaxBody;
      if (refused) {
        req.too_large = true;
        req.head.keep_alive = false;
        req.head.expects_continue = false;
      }

      // The body, within the deadline again.
      bool body_ok = true;
      if (!refused && (req.head.chunked || req.head.length > 0)) {
        arm(c, deadline);
        if (req.head.expects_continue) {
          std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
          std::error_code ec;
          co_await asio::async_write(c->socket, asio::buffer(cont), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        if (req.head.chunked) {
          wire::Chunked reader(kMaxBody);
          for (;;) {
            const auto step = reader.feed(c->in, req.body);
            if (step == wire::Chunked::Step::done) break;
            if (step == wire::Chunked::Step::bad) {
              body_ok = false;
              break;
            }
            bool more = co_await read_more(*c);
            if (!more) co_return;
          }
          req.too_large = reader.too_large();
        } else {
          std::uint64_t left = req.head.length;
          for (;;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, c->in.size()));
            req.body.append(c->in, 0, n);
            c->in.erase(0, n);
            left -= n;
            if (left == 0) break;
            bool more = co_await read_more(*c);
            if (!more) co_return;
          }
        }
      }
      if (!body_ok) {
        std::string bytes = serialise(plain(400, "Failed to read the request body"), true, false);
        co_await send(c, &bytes, deadline);
        break;
      }
      c->timer.cancel();

      // Only now a worker: the request is complete.
      const bool close = !req.head.keep_alive;
      const bool head_only = req.head.method == "HEAD";

      auto whole = std::make_shared<const Request>(std::move(req));
      asio::awaitable<Reply> task = answer(state, whole);
      Reply reply = co_await asio::co_spawn(workers, std::move(task), asio::use_awaitable);
      std::string bytes = serialise(reply, close, head_only);
      co_await send(c, &bytes, deadline);
      if (refused && c->socket.is_open()) {
        // The client may still be sending the body: it is dropped as it comes, until the
        // client stops or the deadline passes, so that closing does not reset the reply away.
        std::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        arm(c, deadline);
        while (co_await read_more(*c)) c->in.clear();
      }
      if (close || !c->socket.is_open()) break;
    }
    std::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    c->socket.close(ignored);
    c->timer.cancel();
  }

  asio::awaitable<void> run_session(std::shared_ptr<Conn> c) {
    ++open;
    try {
      asio::awaitable<void> s = session(c);
      co_await std::move(s);
    } catch (const std::exception&) {
    }
    wait_for_head(*c, false);
    --open;
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(io);
    for (;;) {
      auto c = std::make_shared<Conn>(io);
      std::error_code ec;
      co_await acceptor.async_accept(c->socket, asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or similar: try again shortly.
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (open >= kMaxConnections && !idle.empty()) {
        std::error_code ignored;
        idle.front()->socket.close(ignored);
        wait_for_head(*idle.front(), false);
      }
      asio::awaitable<void> s = run_session(std::move(c));
      asio::co_spawn(io, std::move(s), asio::detached);
    }
  }
};

Server::Server(const tr_core::Home& home, const ServeOptions& options) : impl_(std::make_unique<Impl>()) {
  auto store = tr_cli::open_store(home);
  auto router = tr_cli::router(home);

  auto state = std::make_shared<AppState>();
  state->token = make_token();
  state->static_dir = options.static_dir;
  if (!options.static_dir) state->page = options.page;
  state->router = std::make_shared<const tr_core::llm::Router>(std::move(router));
  state->store = std::make_shared<SharedStore>(std::move(store));
  state->home = home;
  try {
    state->teams = teams::open_teams(home);
  } catch (const std::exception& e) {
    std::cerr << "teams are off: " << tr_core::Error::from(e).chain(": ") << "\n";
    std::cerr.flush();
  }
  if (!options.no_sync) {
    try {
      if (state->teams) {
        auto team = teams::start_node(state->teams, state->store);
        state->sync_node = team.node;
        state->team_network = team.network;
      } else {
        state->sync_node = start_sync_node(home, state->store);
      }
      (void)tr_sync::Node::spawn_auto_sync(state->sync_node, std::chrono::seconds(60));
    } catch (const std::exception& e) {
      std::cerr << "sync is off: " << tr_core::Error::from(e).chain(": ") << "\n";
      std::cerr.flush();
    }
  }
  impl_->state = std::move(state);
  impl_->wanted_port = options.port;
  impl_->deadline = options.request_deadline;
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port.load(); }

void Server::serve(const std::function<void(std::uint16_t)>& bound) {
  tcp::acceptor& acceptor = impl_->acceptor;
  std::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4(kHost), impl_->wanted_port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) bind_failed(ec);
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server share the port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    bind_failed(ec);
  }
  impl_->port = acceptor.local_endpoint().port();
  if (bound) bound(impl_->port);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->io.run();
}

void Server::start() {
  if (impl_->thread.joinable()) throw tr_core::Error("the server is already running");
  auto ready = std::make_shared<std::promise<void>>();
  auto bound = ready->get_future();
  impl_->thread = std::thread([this, ready] {
    bool told = false;
    try {
      serve([&](std::uint16_t) {
        told = true;
        ready->set_value();
      });
    } catch (...) {
      if (!told) ready->set_exception(std::current_exception());
    }
  });
  try {
    bound.get();
  } catch (...) {
    impl_->thread.join();
    throw;
  }
}

void Server::stop() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

[[noreturn]] void run(const tr_core::Home& home, const ServeOptions& options) {
  Server server(home, options);
  server.serve([](std::uint16_t port) {
    std::cout << fmt::format("Serving on http://{}:{}\n", kHost, port);
    std::cout.flush();
  });
  throw tr_core::Error("the server stopped");
}

}  // namespace tr_cli::serve
