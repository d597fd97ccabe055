// The relay client: connect, upgrade, sign the challenge, exchange datagrams, reconnect.
#include "tr_net/relay_client.hpp"

#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "relay/relay_websocket.hpp"
#include "relay/relay_wire.hpp"

namespace tr_net {

namespace {

using relay_wire::Bytes;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string path;  // of the relay's upgrade, "/relay" under the URL's path
  std::string host_field;
};

Target parse_url(const std::string& url) {
  auto bad = [&] { return std::runtime_error("not a relay URL: " + url); };
  Target t;
  auto sep = url.find("://");
  if (sep == std::string::npos) throw bad();
  std::string scheme = url.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    throw bad();
  }
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path.back() != '/') path += '/';
  t.path = path + "relay";
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw bad();
    t.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw bad();
      t.port = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) t.port = authority.substr(colon + 1);
  }
  if (t.host.empty()) throw bad();
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  if (!std::all_of(t.port.begin(), t.port.end(), [](unsigned char c) { return std::isdigit(c); })) throw bad();
  t.host_field = authority;
  return t;
}

struct Conn {
  Conn(asio::ip::tcp::socket socket, asio::ssl::context* tls, const Strand& strand)
      : stream(tls != nullptr ? relay_ws::Stream(std::move(socket), *tls) : relay_ws::Stream(std::move(socket))),
        wake(strand),
        watchdog(strand) {}

  relay_ws::Stream stream;
  asio::steady_timer wake;
  asio::steady_timer watchdog;
  Clock::time_point expires;
  std::deque<Bytes> queue;
  bool writing = false;
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    stream.close();
    wake.cancel();
    watchdog.cancel();
  }
};

}  // namespace

RelayId relay_id_of(const RelaySeed& seed) {
  RelayId pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

struct RelayClient::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, RelayClientOptions opts, RelayClientHandlers h)
      : strand(asio::make_strand(io)), options(std::move(opts)), handlers(std::move(h)), retry(strand) {}

  Strand strand;
  std::atomic<bool> stop_requested{false};
  RelayClientOptions options;
  RelayClientHandlers handlers;
  Target target;
  std::optional<asio::ssl::context> tls;
  RelayId id{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  asio::steady_timer retry;

  // Strand only.
  std::shared_ptr<Conn> conn;
  bool stopped = false;

  // Any thread.
  std::atomic<std::size_t> queued{0};
  // Frames of send(), joined, until the strand moves them to the connection's queue in one go.
  std::mutex outgoing_lock;
  Bytes outgoing;
  bool outgoing_posted = false;
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  bool is_connected = false;
  std::string error;

  void set_state(bool up, const std::string& why) {
    {
      std::lock_guard guard(lock);
      is_connected = up;
      if (!up) error = why;
    }
    changed.notify_all();
    if (!stopped && handlers.state) handlers.state(up, why);
  }

  // `counted`: send() has already added the frame to `queued`.
  void enqueue(const std::shared_ptr<Conn>& c, Bytes frame, bool counted = false) {
    if (c->closed) {
      if (counted) queued -= frame.size();
      return;
    }
    if (!counted) queued += frame.size();
    c->queue.push_back(std::move(frame));
    c->wake.cancel();
  }

  static asio::awaitable<void> watch(std::shared_ptr<Conn> c) {
    while (!c->closed) {
      c->watchdog.expires_at(c->expires);
      asio::error_code ec;
      co_await c->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!c->closed && Clock::now() >= c->expires) c->close();
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<State> self, std::shared_ptr<Conn> c) {
    try {
      while (!c->closed) {
        if (c->queue.empty()) {
          c->wake.expires_after(self->options.ping_interval);
          asio::error_code ec;
          co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (!ec && c->queue.empty()) {
            self->enqueue(c, relay_ws::frame(relay_ws::Opcode::binary, relay_wire::ping({}), relay_ws::new_mask()));
          }
          continue;
        }
        Bytes next = relay_ws::take_batch(c->queue);
        self->queued -= next.size();
        co_await c->stream.write(next);
      }
    } catch (const std::exception&) {
    }
    for (const auto& b : c->queue) self->queued -= b.size();
    c->queue.clear();
    c->close();
  }

  static std::string closed_text(const relay_ws::Message& m) {
    std::string why = m.close_reason.empty() ? "no reason given" : m.close_reason;
    return why + " (close code " + std::to_string(m.close_code) + ")";
  }

  // One connection from connecting to its end; returns why it ended and whether it was admitted.
  static asio::awaitable<std::pair<std::string, bool>> session(std::shared_ptr<State> self) {
    bool admitted = false;
    std::shared_ptr<Conn> c;
    try {
      asio::ip::tcp::resolver resolver(self->strand);
      auto found = co_await resolver.async_resolve(self->target.host, self->target.port, asio::use_awaitable);
      asio::ip::tcp::socket socket(self->strand);
      co_await asio::async_connect(socket, found, asio::use_awaitable);
      if (self->stopped) co_return std::pair{std::string("stopped"), false};
      asio::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      c = std::make_shared<Conn>(std::move(socket), self->tls ? &*self->tls : nullptr, self->strand);
      self->conn = c;
      c->expires = Clock::now() + self->options.connect_timeout;
      asio::co_spawn(self->strand, watch(c), asio::detached);
      if (auto* tls = c->stream.tls_stream()) {
        asio::error_code ec;
        asio::ip::make_address(self->target.host, ec);
        if (ec) SSL_set_tlsext_host_name(tls->native_handle(), self->target.host.c_str());
        tls->set_verify_mode(asio::ssl::verify_peer);
        tls->set_verify_callback(asio::ssl::host_name_verification(self->target.host));
        co_await tls->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      }
      std::string key = relay_ws::new_key();
      std::string request = "GET " + self->target.path + " HTTP/1.1\r\nHost: " + self->target.host_field +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                            "\r\nSec-WebSocket-Version: 13\r\n\r\n";
      co_await c->stream.write(relay_ws::bytes_of(request));
      auto head = co_await relay_ws::read_head(c->stream);
      if (head.first_line.rfind("HTTP/1.1 101", 0) != 0) {
        throw std::runtime_error("the relay answered \"" + head.first_line + "\"");
      }
      if (head.field("sec-websocket-accept") != relay_ws::accept_key(key)) {
        throw std::runtime_error("the relay's upgrade answer does not match the request");
      }
      relay_ws::Reader reader(false, relay_wire::kMaxMessage);
      auto next_message = [&]() -> asio::awaitable<relay_wire::Message> {
        for (;;) {
          auto m = co_await reader.next(c->stream);
          if (m.kind == relay_ws::Message::Kind::close) {
            throw std::runtime_error("the relay refused the connection: " + closed_text(m));
          }
          if (m.kind != relay_ws::Message::Kind::binary) continue;
          auto decoded = relay_wire::decode(m.data);
          if (!decoded.message) throw std::runtime_error("the relay sent a message this client does not read");
          co_return std::move(*decoded.message);
        }
      };
      auto challenge = co_await next_message();
      if (challenge.type != relay_wire::Type::challenge) throw std::runtime_error("the relay sent no challenge");
      auto text = relay_wire::signed_text(challenge.nonce);
      std::array<std::uint8_t, crypto_sign_BYTES> signature{};
      crypto_sign_detached(signature.data(), nullptr, text.data(), text.size(), self->secret.data());
      co_await c->stream.write(relay_ws::frame(
          relay_ws::Opcode::binary, relay_wire::hello(self->id, signature, self->options.access_token.value_or("")),
          relay_ws::new_mask()));
      auto welcome = co_await next_message();
      if (welcome.type != relay_wire::Type::welcome) throw std::runtime_error("the relay did not admit this client");
      if (self->stopped) {
        c->close();
        co_return std::pair{std::string("stopped"), false};
      }
      admitted = true;
      c->writing = true;
      asio::co_spawn(self->strand, write_loop(self, c), asio::detached);
      self->set_state(true, "");
      for (;;) {
        c->expires = Clock::now() + self->options.idle_timeout;
        auto m = co_await reader.next(c->stream);
        if (m.kind == relay_ws::Message::Kind::close) {
          throw std::runtime_error("the relay closed the connection: " + closed_text(m));
        }
        if (m.kind == relay_ws::Message::Kind::ping) {
          self->enqueue(c, relay_ws::frame(relay_ws::Opcode::pong, m.data, relay_ws::new_mask()));
          continue;
        }
        if (m.kind != relay_ws::Message::Kind::binary) continue;
        auto decoded = relay_wire::decode(m.data);
        if (!decoded.message) throw std::runtime_error("the relay sent a message this client does not read");
        auto& msg = *decoded.message;
        if (self->stopped) break;
        if (msg.type == relay_wire::Type::recv) {
          if (self->handlers.datagram) self->handlers.datagram(msg.id, msg.data);
        } else if (msg.type == relay_wire::Type::peer_gone) {
          if (self->handlers.peer_gone) self->handlers.peer_gone(msg.id);
        } else if (msg.type == relay_wire::Type::ping) {
          self->enqueue(c, relay_ws::frame(relay_ws::Opcode::binary, relay_wire::pong(msg.data), relay_ws::new_mask()));
        }
      }
      c->close();
      co_return std::pair{std::string("stopped"), true};
    } catch (const std::exception& e) {
      if (c) c->close();
      std::string why = e.what();
      if (c && c->closed && Clock::now() >= c->expires && !self->stopped) {
        why = admitted ? "the relay went quiet" : "timed out";
      }
      co_return std::pair{"relay " + self->options.url + ": " + why, admitted};
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<State> self) {
    auto pause = self->options.reconnect_min;
    while (!self->stopped) {
      auto [why, admitted] = co_await session(self);
      self->conn.reset();
      if (self->stopped) break;
      self->set_state(false, why);
      if (admitted) pause = self->options.reconnect_min;
      self->retry.expires_after(pause);
      asio::error_code ec;
      co_await self->retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      pause = std::min(pause * 2, self->options.reconnect_max);
    }
    {
      std::lock_guard guard(self->lock);
      self->is_connected = false;
    }
    self->changed.notify_all();
  }

  void stop_here() {
    stopped = true;
    retry.cancel();
    if (conn) conn->close();
  }
};

RelayClient::RelayClient(asio::io_context& io, RelayClientOptions options, RelayClientHandlers handlers)
    : state_(std::make_shared<State>(io, std::move(options), std::move(handlers))) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  auto& s = *state_;
  s.target = parse_url(s.options.url);
  crypto_sign_seed_keypair(s.id.data(), s.secret.data(), s.options.seed.data());
  if (s.target.tls) {
    s.tls.emplace(asio::ssl::context::tls_client);
    s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
    s.tls->set_default_verify_paths();
    for (const auto& pem : s.options.extra_ca_pem) {
      try {
        s.tls->add_certificate_authority(asio::buffer(pem));
      } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("reading an extra relay CA: ") + e.what());
      }
    }
  }
  asio::co_spawn(s.strand, State::run(state_), asio::detached);
}

RelayClient::~RelayClient() {
  stop();
  sodium_memzero(state_->secret.data(), state_->secret.size());
}

const RelayId& RelayClient::id() const { return state_->id; }

bool RelayClient::send(const RelayId& to, std::span<const std::uint8_t> datagram) {
  if (datagram.size() > relay_wire::kMaxDatagram || !connected()) return false;
  if (state_->queued.load() + datagram.size() > state_->options.max_queue_bytes) return false;
  auto& s = *state_;
  const auto head = relay_wire::send_head(to);
  std::lock_guard guard(s.outgoing_lock);
  const std::size_t before = s.outgoing.size();
  relay_ws::append_frame(s.outgoing, relay_ws::Opcode::binary, {head, datagram}, relay_ws::new_mask());
  s.queued += s.outgoing.size() - before;
  if (s.outgoing_posted) return true;
  s.outgoing_posted = true;
  asio::post(s.strand, [state = state_] {
    Bytes frames;
    {
      std::lock_guard guard(state->outgoing_lock);
      frames.swap(state->outgoing);
      state->outgoing_posted = false;
    }
    if (state->conn && state->conn->writing) {
      state->enqueue(state->conn, std::move(frames), true);
    } else {
      state->queued -= frames.size();
    }
  });
  return true;
}

bool RelayClient::connected() const {
  std::lock_guard guard(state_->lock);
  return state_->is_connected;
}

bool RelayClient::wait_connected(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, timeout, [&] { return state_->is_connected; });
}

std::string RelayClient::last_error() const {
  std::lock_guard guard(state_->lock);
  return state_->error;
}

void RelayClient::stop() {
  if (state_->stop_requested.exchange(true)) return;
  const bool on_strand = state_->strand.running_in_this_thread();
  relay_ws::stop_on(state_->strand, [state = state_] { state->stop_here(); });
  if (on_strand) return;
  std::lock_guard guard(state_->lock);
  state_->is_connected = false;
}

}  // namespace tr_net
