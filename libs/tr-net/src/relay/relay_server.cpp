// The relay server: accepts, upgrades, admits by signed challenge, forwards.
#include "tr_net/relay_server.hpp"

#include <sodium.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "relay/relay_address.hpp"
#include "relay/relay_websocket.hpp"
#include "relay/relay_wire.hpp"

namespace tr_net {

namespace {

using relay_wire::Bytes;
using relay_wire::Id;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
namespace code = relay_wire::close_code;

// Equal tokens, in time that does not depend on where they differ or on their lengths.
bool same_token(std::string_view a, std::string_view b) {
  std::array<unsigned char, 32> ha{};
  std::array<unsigned char, 32> hb{};
  crypto_generichash(ha.data(), ha.size(), reinterpret_cast<const unsigned char*>(a.data()), a.size(), nullptr, 0);
  crypto_generichash(hb.data(), hb.size(), reinterpret_cast<const unsigned char*>(b.data()), b.size(), nullptr, 0);
  return sodium_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

std::string http_reply(std::string_view status, std::string_view extra = {}) {
  std::string body = std::string(status.substr(4)) + "\n";
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + body;
}

struct Peer {
  Peer(asio::ip::tcp::socket socket, asio::ssl::context* tls, const Strand& strand)
      : stream(tls != nullptr ? relay_ws::Stream(std::move(socket), *tls) : relay_ws::Stream(std::move(socket))),
        wake(strand),
        watchdog(strand) {}

  relay_ws::Stream stream;
  asio::steady_timer wake;      // the writer waits on it for work
  asio::steady_timer watchdog;  // ends the connection at `expires`
  Clock::time_point expires;
  std::deque<Bytes> queue;
  std::size_t queued = 0;
  std::optional<Id> id;
  bool writing = false;  // the writer runs; every write goes through the queue
  bool closing = false;  // the writer sends what is queued, then closes
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    closing = true;
    stream.close();
    wake.cancel();
    watchdog.cancel();
  }
};

}  // namespace

struct RelayServer::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, RelayServerOptions opts)
      : strand(asio::make_strand(io)), acceptor(strand), options(std::move(opts)) {}

  Strand strand;
  std::atomic<bool> stop_requested{false};
  asio::ip::tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;
  RelayServerOptions options;
  std::string url;
  std::uint16_t port = 0;
  std::map<Id, std::shared_ptr<Peer>> by_id;
  std::set<std::shared_ptr<Peer>> peers;
  std::atomic<std::size_t> dropped{0};
  bool stopped = false;
  asio::steady_timer resume{strand};  // wakes the paused accept loop
  bool paused = false;

  void start() {
    if (options.tls_cert.has_value() != options.tls_key.has_value()) {
      throw std::runtime_error("a https relay needs both a certificate and a key");
    }
    if (options.tls_cert) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      try {
        tls->use_certificate_chain_file(options.tls_cert->string());
      } catch (const std::system_error& e) {
        throw std::runtime_error("reading the certificate " + options.tls_cert->string() + ": " + e.what());
      }
      try {
        tls->use_private_key_file(options.tls_key->string(), asio::ssl::context::pem);
      } catch (const std::system_error& e) {
        throw std::runtime_error("reading the key " + options.tls_key->string() + ": " + e.what());
      }
    }
    auto endpoint = relay_address::parse(options.listen);
    try {
      acceptor.open(endpoint.protocol());
      acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
      acceptor.bind(endpoint);
      acceptor.listen();
    } catch (const std::system_error& e) {
      throw std::runtime_error("listening on " + options.listen + ": " + e.code().message());
    }
    auto bound = acceptor.local_endpoint();
    port = bound.port();
    url = std::string(tls ? "https://" : "http://") + relay_address::text(bound);
    asio::co_spawn(strand, accept_loop(shared_from_this()), asio::detached);
  }

  // Waits until a connection ends, at most `limit`.
  asio::awaitable<void> pause(std::chrono::milliseconds limit) {
    paused = true;
    resume.expires_after(limit);
    asio::error_code ignored;
    co_await resume.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    paused = false;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self) {
    // Out of descriptors, the listening socket stays readable: waiting for a connection to end, or a moment,
    // keeps the loop from spinning.
    constexpr std::chrono::milliseconds kRetry{250};
    while (!self->stopped) {
      if (self->peers.size() >= self->options.max_connections) {
        co_await self->pause(std::chrono::hours(1));
        continue;
      }
      asio::error_code ec;
      auto socket = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // A client that gave up while queued is no reason to wait.
        if (ec != asio::error::connection_aborted) co_await self->pause(kRetry);
        continue;
      }
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      try {
        auto peer = std::make_shared<Peer>(std::move(socket), self->tls ? &*self->tls : nullptr, self->strand);
        self->peers.insert(peer);
        asio::co_spawn(self->strand, serve(self, peer), asio::detached);
      } catch (const std::exception&) {
        // No memory for its TLS state: that client is let go.
      }
    }
  }

  static asio::awaitable<void> watch(std::shared_ptr<Peer> peer) {
    while (!peer->closed) {
      peer->watchdog.expires_at(peer->expires);
      asio::error_code ec;
      co_await peer->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!peer->closed && Clock::now() >= peer->expires) peer->close();
    }
  }

  // Queues a frame for the peer's writer; a peer whose queue would overflow is dropped.
  void enqueue(const std::shared_ptr<Peer>& peer, Bytes frame) {
    if (peer->closing) return;
    if (peer->queued + frame.size() > options.max_queue_bytes) {
      ++dropped;
      forget(peer);
      peer->close();
      return;
    }
    peer->queued += frame.size();
    peer->queue.push_back(std::move(frame));
    peer->wake.cancel();
  }

  void forget(const std::shared_ptr<Peer>& peer) {
    if (peer->id) {
      auto it = by_id.find(*peer->id);
      if (it != by_id.end() && it->second == peer) by_id.erase(it);
    }
    if (peers.erase(peer) > 0 && paused) resume.cancel();
  }

  // Sends what is queued, a WebSocket ping after a quiet ping_interval, and closes when told.
  static asio::awaitable<void> write_loop(std::shared_ptr<State> self, std::shared_ptr<Peer> peer) {
    try {
      while (!peer->closed) {
        if (peer->queue.empty()) {
          if (peer->closing) break;
          peer->wake.expires_after(self->options.ping_interval);
          asio::error_code ec;
          co_await peer->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (!ec && peer->queue.empty() && !peer->closing)
            self->enqueue(peer, relay_ws::frame(relay_ws::Opcode::ping, {}, std::nullopt));
          continue;
        }
        Bytes next = relay_ws::take_batch(peer->queue);
        peer->queued -= next.size();
        co_await peer->stream.write(next);
      }
    } catch (const std::exception&) {
      // The connection failed; the reader sees it too.
    }
    self->forget(peer);
    peer->close();
  }

  // Ends a peer with a close frame: through the writer once it runs, else written here.
  static asio::awaitable<void> refuse(std::shared_ptr<State> self, std::shared_ptr<Peer> peer, std::uint16_t c,
                                      const std::string& reason) {
    self->forget(peer);
    if (peer->closed) co_return;
    if (peer->writing) {
      self->enqueue(peer, relay_ws::close_frame(c, reason, std::nullopt));
      peer->closing = true;
      peer->expires = std::min(peer->expires, Clock::now() + std::chrono::seconds(2));
      peer->watchdog.cancel();
      peer->wake.cancel();
      co_return;
    }
    try {
      co_await peer->stream.write(relay_ws::close_frame(c, reason, std::nullopt));
    } catch (const std::exception&) {
    }
    peer->close();
  }

  // The HTTP error reply to an upgrade request, or none when it may upgrade.
  static std::optional<std::string> refusal(const relay_ws::Head& head) {
    std::string_view line = head.first_line;
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1 || line.substr(0, sp1) != "GET" ||
        line.substr(sp2 + 1) != "HTTP/1.1") {
      return http_reply("400 Bad Request");
    }
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    if (target != "/relay") return http_reply("404 Not Found");
    if (!head.has_token("upgrade", "websocket") || !head.has_token("connection", "upgrade") ||
        !head.field("sec-websocket-key")) {
      return http_reply("426 Upgrade Required", "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n");
    }
    if (head.field("sec-websocket-version") != "13") {
      return http_reply("426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
    }
    return std::nullopt;
  }

  // The HTTP upgrade; false after an HTTP error reply.
  static asio::awaitable<bool> upgrade(std::shared_ptr<Peer> peer) {
    std::optional<std::string> reply;
    relay_ws::Head head;
    try {
      head = co_await relay_ws::read_head(peer->stream);
    } catch (const relay_ws::BadHead& e) {
      reply = http_reply(e.status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request");
    }
    if (!reply) reply = refusal(head);
    if (!reply) {
      std::string ok =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          relay_ws::accept_key(*head.field("sec-websocket-key")) + "\r\n\r\n";
      co_await peer->stream.write(relay_ws::bytes_of(ok));
      co_return true;
    }
    co_await peer->stream.write(relay_ws::bytes_of(*reply));
    co_await drain(peer);
    co_return false;
  }

  // After an error reply: ends the sending side and drops what the client still sends, up to a limit, so that
  // closing with unread bytes does not reset the connection before the client has read the reply.
  static asio::awaitable<void> drain(std::shared_ptr<Peer> peer) {
    asio::error_code ec;
    peer->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::array<std::uint8_t, 4096> sink{};
    for (std::size_t dropped = 0; !ec && dropped < std::size_t{1} << 20;) {
      dropped += co_await peer->stream.socket().async_read_some(asio::buffer(sink),
                                                                asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<Peer> peer) {
    peer->expires = Clock::now() + self->options.handshake_timeout;
    asio::co_spawn(self->strand, watch(peer), asio::detached);
    relay_ws::Reader reader(true, relay_wire::kMaxMessage);
    std::optional<std::pair<std::uint16_t, std::string>> failure;
    try {
      if (auto* tls = peer->stream.tls_stream())
        co_await tls->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      if (!co_await upgrade(peer)) {
        self->forget(peer);
        peer->close();
        co_return;
      }
      std::array<std::uint8_t, relay_wire::kNonceSize> nonce{};
      randombytes_buf(nonce.data(), nonce.size());
      co_await peer->stream.write(
          relay_ws::frame(relay_ws::Opcode::binary, relay_wire::challenge(nonce), std::nullopt));
      relay_wire::Message hello;
      for (;;) {
        auto m = co_await reader.next(peer->stream);
        if (m.kind == relay_ws::Message::Kind::close) {
          co_await refuse(self, peer, code::normal, "");
          co_return;
        }
        if (m.kind == relay_ws::Message::Kind::ping) {
          co_await peer->stream.write(relay_ws::frame(relay_ws::Opcode::pong, m.data, std::nullopt));
        }
        if (m.kind != relay_ws::Message::Kind::binary) continue;
        auto decoded = relay_wire::decode(m.data);
        if (decoded.bad_version) throw relay_ws::Failure(code::bad_version, "unsupported relay protocol version");
        if (!decoded.message || decoded.message->type != relay_wire::Type::hello) {
          throw relay_ws::Failure(code::bad_message, "expected the hello message");
        }
        hello = std::move(*decoded.message);
        break;
      }
      if (self->options.access_token && !same_token(*self->options.access_token, hello.token)) {
        throw relay_ws::Failure(code::bad_token, "access token refused");
      }
      auto text = relay_wire::signed_text(nonce);
      if (crypto_sign_verify_detached(hello.signature.data(), text.data(), text.size(), hello.id.data()) != 0) {
        throw relay_ws::Failure(code::bad_signature, "signature refused");
      }
      if (self->stopped) co_return;
      if (auto old = self->by_id.find(hello.id); old != self->by_id.end()) {
        auto previous = old->second;
        self->by_id.erase(old);
        co_await refuse(self, previous, code::replaced, "replaced by a newer connection");
      }
      peer->id = hello.id;
      self->by_id[hello.id] = peer;
      peer->writing = true;
      asio::co_spawn(self->strand, write_loop(self, peer), asio::detached);
      self->enqueue(peer, relay_ws::frame(relay_ws::Opcode::binary, relay_wire::welcome(), std::nullopt));
      for (;;) {
        peer->expires = Clock::now() + self->options.idle_timeout;
        auto m = co_await reader.next(peer->stream);
        if (peer->closing) break;
        switch (m.kind) {
          case relay_ws::Message::Kind::close:
            co_await refuse(self, peer, m.close_code == 1005 ? code::normal : m.close_code, "");
            co_return;
          case relay_ws::Message::Kind::ping:
            self->enqueue(peer, relay_ws::frame(relay_ws::Opcode::pong, m.data, std::nullopt));
            continue;
          case relay_ws::Message::Kind::pong:
            continue;
          case relay_ws::Message::Kind::binary:
            break;
        }
        auto decoded = relay_wire::decode(m.data);
        if (decoded.bad_version) throw relay_ws::Failure(code::bad_version, "unsupported relay protocol version");
        if (!decoded.message) throw relay_ws::Failure(code::bad_message, "malformed relay message");
        auto& msg = *decoded.message;
        if (msg.type == relay_wire::Type::send) {
          auto to = self->by_id.find(msg.id);
          if (to == self->by_id.end()) {
            self->enqueue(peer, relay_ws::frame(relay_ws::Opcode::binary, relay_wire::peer_gone(msg.id), std::nullopt));
          } else {
            auto target = to->second;
            self->enqueue(
                target, relay_ws::frame(relay_ws::Opcode::binary, relay_wire::recv(*peer->id, msg.data), std::nullopt));
          }
        } else if (msg.type == relay_wire::Type::ping) {
          self->enqueue(peer, relay_ws::frame(relay_ws::Opcode::binary, relay_wire::pong(msg.data), std::nullopt));
        } else if (msg.type != relay_wire::Type::pong) {
          throw relay_ws::Failure(code::bad_message, "unexpected relay message");
        }
      }
    } catch (const relay_ws::Failure& f) {
      failure.emplace(f.code, f.what());
    } catch (const std::exception&) {
      self->forget(peer);
      peer->close();
      co_return;
    }
    if (failure) {
      co_await refuse(self, peer, failure->first, failure->second);
    } else if (!peer->closing) {
      self->forget(peer);
      peer->close();
    }
  }

  void stop_here() {
    if (stopped) return;
    stopped = true;
    asio::error_code ignored;
    acceptor.close(ignored);
    resume.cancel();
    auto all = peers;
    for (const auto& peer : all) peer->close();
    peers.clear();
    by_id.clear();
  }
};

RelayServer::RelayServer(asio::io_context& io, RelayServerOptions options)
    : state_(std::make_shared<State>(io, std::move(options))) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  state_->start();
}

RelayServer::~RelayServer() { stop(); }

std::string RelayServer::url() const { return state_->url; }
std::uint16_t RelayServer::port() const { return state_->port; }
std::size_t RelayServer::dropped_slow() const { return state_->dropped.load(); }

void RelayServer::stop() {
  if (state_->stop_requested.exchange(true)) return;
  relay_ws::stop_on(state_->strand, [state = state_] { state->stop_here(); });
}

}  // namespace tr_net
