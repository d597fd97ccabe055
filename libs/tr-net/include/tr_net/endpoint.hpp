#pragma once
// QUIC endpoints identified by Ed25519 keys (TLS 1.3 with raw public keys),
// their connections and bidirectional streams. Operations block the calling
// thread; every endpoint's QUIC state lives on one strand of its own I/O thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr_net/address.hpp"
#include "tr_net/error.hpp"
#include "tr_net/keys.hpp"

namespace tr_net {

namespace detail {
struct EndpointState;
struct ConnState;
struct StreamState;
struct ConnHandle;
}  // namespace detail

using Timeout = std::optional<std::chrono::milliseconds>;

// Which path a connection's packets take now.
enum class PathKind { direct, relay };

class Stream {
 public:
  std::int64_t id() const;
  // Queues the bytes; waits while much written data is not yet acknowledged.
  // Fails when the connection is closed or the peer stopped reading.
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  // Ends the sending side after what was written.
  void finish();
  // Exactly n bytes; nothing when the peer finished the stream before sending
  // any of them; an error of kind finished_early when it finished after some.
  std::optional<std::vector<std::uint8_t>> read_exact(std::size_t n, Timeout timeout = std::nullopt);
  // What has arrived, at least one byte and at most max; nothing once the peer finished.
  std::optional<std::vector<std::uint8_t>> read_some(std::size_t max, Timeout timeout = std::nullopt);
  // Everything up to the peer's finish; an error of kind too_long past limit bytes.
  std::vector<std::uint8_t> read_to_end(std::size_t limit, Timeout timeout = std::nullopt);
  // Abandons the sending side with an application code.
  void reset(std::uint64_t code);

  // Dropping a stream resets a sending side that was not finished and stops
  // reading a receiving side that was not read to its end.
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

 private:
  friend class Connection;
  Stream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamState> state);
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

class Connection {
 public:
  EndpointId remote_id() const;
  std::string alpn() const;
  // A new stream; waits until the peer allows one more.
  Stream open_bi(Timeout timeout = std::nullopt);
  // The peer's next stream (seen when its first bytes or its finish arrive).
  Stream accept_bi(Timeout timeout = std::nullopt);
  // Closes with an application code and reason. First waits, at most 5 s,
  // until the peer acknowledged everything written and finished. Only the
  // first close of a connection counts; later ones do nothing.
  void close(std::uint64_t code, std::string_view reason);
  // How the connection ended, or nothing while it is open.
  std::optional<CloseReason> close_reason() const;
  // Direct once a connection begun on a relay has moved to a validated direct path.
  PathKind path() const;
  // The peer's IPv4 socket address on a direct path; nothing on a relay.
  std::optional<SocketAddr> remote_addr() const;
  // Waits until the connection has ended and says how.
  CloseReason closed() const;

  // The last handle and its streams gone, an open connection is closed with code 0.
 private:
  friend class Endpoint;
  friend struct detail::EndpointState;
  explicit Connection(std::shared_ptr<detail::ConnHandle> handle);
  std::shared_ptr<detail::ConnHandle> handle_;
};

enum class RelayMode {
  peers,  // none of its own: only the relay a dialled peer's address names
  own,    // exactly `RelayOptions::urls`, with the optional token
  off,    // direct addresses only
};

struct RelayOptions {
  RelayMode mode = RelayMode::off;
  std::vector<RelayUrl> urls{};
  std::optional<std::string> token{};
  // PEM texts of certificate authorities trusted for relays besides the system's roots.
  std::vector<std::string> extra_ca_pem{};
};

// Looks up the addresses of a peer known by id alone; nothing when unknown.
using Resolver = std::function<std::optional<EndpointAddr>(const EndpointId&)>;

struct EndpointOptions {
  SecretKey key;
  // The IPv4 address and port the UDP socket binds; port 0 picks any.
  SocketAddr bind = SocketAddr::v4({0, 0, 0, 0}, 0);
  RelayOptions relays{};
  // Asked when a dialled address holds no transport address.
  Resolver resolver{};
};

struct DialOptions {
  // Offered after the main ALPN, in order (former protocol names).
  std::vector<std::string> extra_alpns;
};

using Handler = std::function<void(Connection)>;

class Endpoint {
 public:
  // Loads GnuTLS and ngtcp2 on the first call in the process, then binds.
  static std::shared_ptr<Endpoint> bind(const EndpointOptions& options);

  EndpointId id() const;
  const SecretKey& secret_key() const;
  std::vector<SocketAddr> bound_sockets() const;
  // This endpoint's address: its id, its home relay when connected to one, and
  // its direct addresses (every IPv4 interface address when bound to 0.0.0.0).
  EndpointAddr addr() const;
  // The first configured relay the endpoint is connected to, if any.
  std::optional<RelayUrl> home_relay() const;
  // Waits until a home relay is connected; nothing when the time passes first
  // or relays are off.
  std::optional<RelayUrl> wait_home_relay(std::chrono::milliseconds timeout) const;

  // Dials the address offering alpn and then options.extra_alpns, and waits
  // until the handshake is done: the peer must present the key of addr.id.
  // Tries the address's relay at once and its direct addresses one after
  // another, 250 ms apart, and keeps the first that answers, direct before the
  // relay when both do. A connection begun on the relay moves to a direct
  // address once that path validates. An address without transport addresses
  // goes to the resolver and then over the home relay. Fails with kind
  // connect; the handshake gives up after 10 s.
  Connection dial(const EndpointAddr& addr, std::string_view alpn, const DialOptions& options = {});

  // Closes every connection (code 0) and stops; handlers are waited for.
  void close();
  ~Endpoint();

 private:
  friend class Router;
  friend struct detail::EndpointState;
  Endpoint() = default;
  std::shared_ptr<detail::EndpointState> state_;

 public:
  detail::EndpointState& state() { return *state_; }
};

// One handler per ALPN. Each accepted connection runs its handler on a thread
// of its own, with the connection's peer id taken from its handshake.
class Router {
 public:
  class Builder {
   public:
    Builder& accept(std::string alpn, Handler handler);
    Router spawn();

   private:
    friend class Router;
    explicit Builder(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
    std::shared_ptr<Endpoint> endpoint_;
    std::vector<std::pair<std::string, Handler>> handlers_;
  };

  static Builder builder(std::shared_ptr<Endpoint> endpoint);
  const std::shared_ptr<Endpoint>& endpoint() const { return endpoint_; }
  // Stops accepting, closes the endpoint and waits for the running handlers.
  void shutdown();

 private:
  explicit Router(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  std::shared_ptr<Endpoint> endpoint_;
};

}  // namespace tr_net
