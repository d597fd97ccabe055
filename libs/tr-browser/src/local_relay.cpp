// Finding and starting the local relay.
#include "tr_browser/local_relay.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <exception>

#include "tr_core/base/error.hpp"
#include "tr_net/relay_server.hpp"

namespace tr_browser::local_relay {

std::string Address::text() const { return "127.0.0.1:" + std::to_string(port); }

bool is_local(std::string_view url) {
  std::string_view part = url;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    part = url.substr(sep + 3);
    // A second "://" ends the part as well, so only the text between the two is searched for a
    // host.
    part = part.substr(0, part.find("://"));
  }
  std::string_view host;
  if (!part.empty() && part.front() == '[') {
    // An IPv6 literal has colons of its own, so the bracket ends it: in [::1]:9000 the bracket
    // closes at index 4, and three characters from index 1 give ::1.
    host = part.substr(1, part.find(']') == std::string_view::npos ? std::string_view::npos : part.find(']') - 1);
  } else {
    host = part.substr(0, part.find_first_of("/:"));
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host == "::1" || host == "127.0.0.1" || host == "localhost";
}

// Null means the URL isn't local. A local URL without a usable port still gives an Address,
// holding the port it is constructed with.
std::optional<Address> addr(std::string_view url) {
  if (!is_local(url)) return std::nullopt;
  std::string_view tail = url;
  // When a URL has a scheme but no port, the last colon is the scheme's; the tail is then
  // "//localhost", which the length test turns down.
  if (auto colon = url.rfind(':'); colon != std::string_view::npos) tail = url.substr(colon + 1);
  while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
  if (!tail.empty() && tail.front() == '+') tail.remove_prefix(1);
  Address out;
  // At most five digits keep value under 100000, so the sum can't overflow; 65536 and up then fail
  // the range check below.
  if (tail.empty() || tail.size() > 5) return out;
  unsigned value = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return out;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value <= 65535) out.port = static_cast<std::uint16_t>(value);
  return out;
}

struct Relay::Impl {
  std::unique_ptr<tr_net::RelayServer> server;
};

// These members are defined after Impl because unique_ptr needs the complete type to delete it.
Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Relay::Relay(Relay&&) noexcept = default;
Relay& Relay::operator=(Relay&&) noexcept = default;
Relay::~Relay() = default;
std::string Relay::url() const { return impl_->server->url(); }

std::optional<Relay> start(asio::io_context& io, const Address& address) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), address.port);
  {
    // The inner scope closes the probe's socket before the server is created for the same port.
    asio::ip::tcp::socket probe(io);
    asio::error_code ec;
    probe.connect(endpoint, ec);
    if (!ec) return std::nullopt;  // someone listens there: taken to be a relay
  }
  try {
    tr_net::RelayServerOptions options;
    options.listen = address.text();
    auto impl = std::make_unique<Relay::Impl>();
    impl->server = std::make_unique<tr_net::RelayServer>(io, options);
    return Relay(std::move(impl));
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("couldn't start the local relay on " + address.text(), e);
  }
}

}  // namespace tr_browser::local_relay
