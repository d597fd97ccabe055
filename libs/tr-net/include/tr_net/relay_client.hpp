#pragma once
// A client of one relay: it connects to the relay's URL, proves the id of its
// Ed25519 key, sends datagrams to peer ids and hands on those it receives.
// When the connection drops it connects again until stopped.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace asio {
class io_context;
}

namespace tr_net {

using RelayId = std::array<std::uint8_t, 32>;    // an Ed25519 public key
using RelaySeed = std::array<std::uint8_t, 32>;  // the 32-byte secret seed of the key

// The id of a seed's key.
RelayId relay_id_of(const RelaySeed& seed);

struct RelayClientOptions {
  std::string url{};  // http://host:port[/path] or https://…; the relay path is appended
  RelaySeed seed{};
  std::optional<std::string> access_token{};
  std::vector<std::string> extra_ca_pem{};                     // PEM texts of CAs trusted besides the system's roots
  std::size_t max_queue_bytes = std::size_t{4} * 1024 * 1024;  // outgoing; datagrams beyond it are dropped
  std::chrono::milliseconds connect_timeout{10000};            // TCP, TLS, upgrade and admission together
  std::chrono::milliseconds reconnect_min{100};  // first pause before connecting again, doubling up to max
  std::chrono::milliseconds reconnect_max{5000};
  std::chrono::milliseconds ping_interval{15000};  // a relay ping after this much quiet
  std::chrono::milliseconds idle_timeout{45000};   // nothing from the relay for this long: connect again
};

struct RelayClientHandlers {
  std::function<void(const RelayId& from, std::span<const std::uint8_t> datagram)> datagram{};
  std::function<void(const RelayId& peer)> peer_gone{};  // a datagram went to an id the relay does not know
  std::function<void(bool connected, const std::string& error)> state{};  // admitted, or lost with why
};

// Handlers run on the io_context's threads, one at a time.
class RelayClient {
 public:
  RelayClient(asio::io_context& io, RelayClientOptions options, RelayClientHandlers handlers);
  ~RelayClient();  // stop()
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  const RelayId& id() const;

  // Queues a datagram for the relay; false (and dropped) when not connected or the queue is full. Any thread.
  bool send(const RelayId& to, std::span<const std::uint8_t> datagram);

  bool connected() const;
  // Waits until admitted by the relay; false when the time passes first.
  bool wait_connected(std::chrono::milliseconds timeout) const;
  // Why the last attempt or connection ended; empty before any.
  std::string last_error() const;

  // Closes the connection and stops connecting; returns when it is closed. Handlers are not called after it.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tr_net
