// Reading and writing "IP:PORT".
#include "relay/relay_address.hpp"

#include <charconv>
#include <stdexcept>

namespace tr_net::relay_address {

asio::ip::tcp::endpoint parse(const std::string& text) {
  auto bad = [&] { return std::runtime_error("not an IP address and port: " + text); };
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) throw bad();
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    throw bad();
  }
  unsigned port = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc{} || end != last || port > 65535) throw bad();
  asio::error_code error;
  auto address = asio::ip::make_address(host, error);
  if (error) throw bad();
  return {address, static_cast<unsigned short>(port)};
}

std::string text(const asio::ip::tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace tr_net::relay_address
