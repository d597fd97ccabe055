#pragma once
// Socket addresses as text: "IP:PORT", with the IPv6 address in brackets.
#include <asio/ip/tcp.hpp>

#include <string>

namespace tr_net::relay_address {

// Throws "not an IP address and port: {}" when the text does not read.
asio::ip::tcp::endpoint parse(const std::string& text);
std::string text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace tr_net::relay_address
