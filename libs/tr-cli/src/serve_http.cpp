// The HTTP side of `tr serve`: routing, reading action bodies, binding and the server thread.
//
// Every request passes the pre-routing hook, which decides on the raw request
// target. The library's own routes match patterns against the whole path with
// std::regex, whose recursion overflows the stack on long paths, so the hook
// points the requests it hands on at fixed route names and answers all others
// itself.
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tr_cli/lib.hpp"
#include "tr_cli/serve.hpp"
#include "tr_core/config.hpp"
#include "tr_core/error.hpp"
#include "tr_core/json.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"
#include "tr_core/text.hpp"

namespace tr_cli::serve {

namespace {

constexpr const char* kHost = "127.0.0.1";
// Fixed route names the pre-routing hook gives to the requests it hands on.
constexpr const char* kApiRoute = "/api";
constexpr const char* kOtherRoute = "/";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

Headers headers_of(const httplib::Request& req) {
  Headers out;
  out.reserve(req.headers.size());
  for (const auto& [k, v] : req.headers) out.emplace_back(k, v);
  return out;
}

std::string_view raw_path(const httplib::Request& req) {
  std::string_view target = req.target;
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::uint64_t> content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string value = req.get_header_value("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

bool chunked(const httplib::Request& req) {
  const std::string te = req.get_header_value("Transfer-Encoding");
  return te.size() == 7 && std::equal(te.begin(), te.end(), "chunked",
                                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

bool declares_body(const httplib::Request& req) {
  if (chunked(req)) return true;
  const auto n = content_length(req);
  return n && *n > 0;
}

void send(httplib::Response& res, Reply reply) {
  res.status = reply.status;
  for (auto& [k, v] : reply.headers) res.set_header(k, v);
  if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(std::move(reply.body), reply.content_type);
}

Reply plain(int status, std::string text) {
  Reply r;
  r.status = status;
  r.content_type = kPlain;
  r.body = std::move(text);
  return r;
}

// Everything that is not an action.
Reply other(const AppState& state, const httplib::Request& req) {
  Headers headers = headers_of(req);
  if (api_segment(raw_path(req))) {
    Reply r;
    r.status = local_host(headers) ? 405 : 403;
    if (r.status == 405) r.headers.emplace_back("allow", "POST");
    return r;
  }
  return static_file(state, headers, req.target);
}

// POST "/api/{name}": takes the request apart, then hands it to api().
Reply action(const AppState& state, const httplib::Request& req, const httplib::ContentReader& read) {
  Headers headers = headers_of(req);
  if (!json_content_type(headers)) return plain(415, "Expected request with `Content-Type: application/json`");

  std::string body;
  bool too_large = false;
  if (auto n = content_length(req); n && *n > kMaxBody) too_large = true;
  bool read_ok = true;
  if (declares_body(req)) {
    // Past the limit the rest is still read, so the connection stays in step.
    read_ok = read([&](const char* data, std::size_t size) {
      if (too_large) return true;
      if (body.size() + size > kMaxBody) {
        too_large = true;
        std::string().swap(body);
        return true;
      }
      body.append(data, size);
      return true;
    });
  }
  if (too_large) return plain(413, fmt::format("The request body is larger than {} bytes", kMaxBody));
  if (!read_ok) return plain(400, "Failed to read the request body");

  const std::string name = percent_decode(*api_segment(raw_path(req)));
  if (!tr_core::text::valid_utf8(name)) return plain(400, "Invalid URL: the action name is not valid UTF-8");

  tr_core::json::Value args;
  try {
    args = tr_core::json::parse(body);
  } catch (const std::exception& e) {
    return plain(400, fmt::format("Failed to parse the request body as JSON: {}", tr_core::Error::from(e).chain(": ")));
  }
  return api(state, name, headers, args);
}

[[noreturn]] void bind_failed(int err) {
  throw tr_core::Error(fmt::format("binding {}", kHost),
                       {err != 0 ? std::string(std::strerror(err)) : std::string("the port could not be bound")});
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<const AppState> state;
  std::uint16_t wanted_port = 0;
  httplib::Server http;
  std::atomic<std::uint16_t> port{0};
  std::thread thread;
  std::atomic<bool> thread_done{false};

  void routes() {
    const std::shared_ptr<const AppState> st = state;
    http.set_payload_max_length(kMaxBody);
    // The library's default adds SO_REUSEPORT, which lets a second server take
    // the same port and share its connections; only SO_REUSEADDR here.
    http.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http.set_pre_routing_handler([st](const httplib::Request& req, httplib::Response& res) {
      const bool is_action = req.method == "POST" && api_segment(raw_path(req));
      const bool body_methods =
          req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
      if (is_action || (body_methods && declares_body(req))) {
        // The request object is the server's own, not const; only its route name changes.
        const_cast<httplib::Request&>(req).path = is_action ? kApiRoute : kOtherRoute;
        return httplib::Server::HandlerResponse::Unhandled;
      }
      try {
        send(res, other(*st, req));
      } catch (const std::exception&) {
        send(res, Reply{500, {}, {}, {}});
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    http.Post(kApiRoute, [st](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
      send(res, action(*st, req, read));
    });
    // Requests with a body that are not actions: the library has read the body.
    const auto after_body = [st](const httplib::Request& req, httplib::Response& res) { send(res, other(*st, req)); };
    http.Post(kOtherRoute, after_body);
    http.Put(kOtherRoute, after_body);
    http.Patch(kOtherRoute, after_body);
    http.Delete(kOtherRoute, after_body);
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res = httplib::Response();
      res.status = 500;
    });
  }
};

Server::Server(const ServeOptions& options) : impl_(std::make_unique<Impl>()) {
  auto store = tr_cli::open_store();
  auto router = tr_cli::router();

  auto state = std::make_shared<AppState>();
  state->token = make_token();
  state->static_dir = options.static_dir;
  state->router = std::make_shared<const tr_core::llm::Router>(std::move(router));
  state->store = std::make_shared<SharedStore>(std::move(store));
  if (!options.no_sync) {
    std::cerr << "sync is off: device sync is not part of this build yet\n";
    std::cerr.flush();
  }
  impl_->state = std::move(state);
  impl_->wanted_port = options.port;
  impl_->routes();
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port.load(); }

void Server::serve(const std::function<void(std::uint16_t)>& bound) {
  errno = 0;
  int port = impl_->wanted_port;
  if (port == 0) {
    port = impl_->http.bind_to_any_port(kHost);
    if (port <= 0) bind_failed(errno);
  } else if (!impl_->http.bind_to_port(kHost, port)) {
    bind_failed(errno);
  }
  impl_->port = static_cast<std::uint16_t>(port);
  if (bound) bound(impl_->port);
  if (!impl_->http.listen_after_bind())
    throw tr_core::Error(fmt::format("serving on {}:{}", kHost, port), {"accepting connections failed"});
}

void Server::start() {
  if (impl_->thread.joinable()) throw tr_core::Error("the server is already running");
  auto ready = std::make_shared<std::promise<void>>();
  auto bound = ready->get_future();
  impl_->thread_done = false;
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
    impl_->thread_done = true;
  });
  try {
    bound.get();
  } catch (...) {
    impl_->thread.join();
    throw;
  }
  // stop() only reaches a server that has begun its accept loop.
  while (!impl_->http.is_running() && !impl_->thread_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop() {
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

[[noreturn]] void run(const ServeOptions& options) {
  Server server(options);
  server.serve([](std::uint16_t port) {
    std::cout << fmt::format("Serving on http://{}:{}\n", kHost, port);
    std::cout.flush();
  });
  throw tr_core::Error("the server stopped");
}

}  // namespace tr_cli::serve
