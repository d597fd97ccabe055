#pragma once
// The relay server of the peer-to-peer transport: clients connect over
// HTTP/1.1 upgraded to WebSocket (https with a certificate, plain http
// without), prove their Ed25519 id by signing the relay's challenge, and then
// exchange datagrams addressed by id.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace asio {
class io_context;
}

namespace tr_net {

struct RelayServerOptions {
  std::string listen = "127.0.0.1:3340";            // IPv4 or [IPv6] address and port; port 0 picks a free one
  std::optional<std::filesystem::path> tls_cert{};  // PEM chain; with tls_key the relay serves https
  std::optional<std::filesystem::path> tls_key{};   // PEM private key
  std::optional<std::string> access_token{};        // when set, only clients that present it are admitted
  std::size_t max_queue_bytes =
      std::size_t{4} * 1024 * 1024;                    // per client; a client that falls further behind is dropped
  std::chrono::milliseconds handshake_timeout{10000};  // from accepting to the admitted hello
  std::chrono::milliseconds ping_interval{15000};      // a WebSocket ping after this much quiet
  std::chrono::milliseconds idle_timeout{45000};       // no frame from the client for this long ends it
  std::size_t max_connections = 1024;                  // served at once; past it the rest wait in the backlog
};

// A running relay. It serves on the io_context's threads until stop() or destruction. Accepting pauses while
// max_connections are open or the process is out of descriptors, and resumes as connections end; what fails in
// one connection ends that connection only. The access token is compared in constant time; a client admitted
// with an id already present replaces the older connection.
class RelayServer {
 public:
  // Binds and listens, or throws "listening on {}: {}" (or the TLS files' error).
  RelayServer(asio::io_context& io, RelayServerOptions options);
  ~RelayServer();  // stop()
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // "http://IP:PORT" or "https://IP:PORT" with the bound port.
  std::string url() const;
  std::uint16_t port() const;
  // Closes the listening socket and every client; returns once the port is free.
  void stop();

  // Clients dropped because their queue overflowed, since start.
  std::size_t dropped_slow() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tr_net
