#pragma once
// The local relay: the transport's relay server on this computer's loopback
// address, through which a browser extension on this computer (or at the end
// of an SSH tunnel) reaches the program without a public relay.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace asio {
class io_context;
}

namespace tr_browser::local_relay {

// The local relay's own URL.
inline constexpr const char* kUrl = "http://127.0.0.1:3340";
inline constexpr std::uint16_t kDefaultPort = 3340;

// An IPv4 loopback socket address: always 127.0.0.1.
struct Address {
  std::uint16_t port = kDefaultPort;
  std::string text() const;  // "127.0.0.1:3340"
  bool operator==(const Address&) const = default;
};

// Whether the URL text's host is this computer, read from the raw text: "::1", "127.0.0.1" or "localhost" exactly,
// trailing points removed.
bool is_local(std::string_view url);

// The local relay address for a URL on this computer: the port after the URL's last ":", 3340 when that is no
// port; none for a URL elsewhere.
std::optional<Address> addr(std::string_view url);

// A relay server running in this process; it stops when dropped.
class Relay {
 public:
  Relay(Relay&&) noexcept;
  Relay& operator=(Relay&&) noexcept;
  ~Relay();
  std::string url() const;

 private:
  struct Impl;
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend std::optional<Relay> start(asio::io_context& io, const Address& address);
};

// Probes the address: when something accepts there, none (a relay is taken to run there). Otherwise starts a plain
// http relay admitting every client, served by `io`, or fails with "couldn't start the local relay on {}" over the
// server's error.
std::optional<Relay> start(asio::io_context& io, const Address& address);

}  // namespace tr_browser::local_relay
