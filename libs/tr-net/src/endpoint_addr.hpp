#pragma once
// Socket addresses as ngtcp2 takes them. A (virtual path, peer) pair stands for
// one IPv6 address under a prefix of its own: the peer's slot in the low eight
// bytes, the path's number plus one as the port.
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tr_net/address.hpp"

namespace tr_net::detail {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
  bool is_virtual() const;
  std::uint64_t virtual_slot() const;

  static SockAddr from(const ngtcp2_addr& a);
  static SockAddr from(const SocketAddr& a);
  static SockAddr virtual_addr(std::uint64_t slot, std::uint16_t path);
};

// A connection ID as a map key.
std::string cid_key(const std::uint8_t* data, std::size_t len);

// Same family, address and port.
bool same_address(const SockAddr& a, const SockAddr& b);

// The sender's IP address (a peer on a path stands for one), without the port.
std::string source_of(const SockAddr& a);

// The IPv4 socket address; nothing for another family.
std::optional<SocketAddr> ipv4_of(const SockAddr& a);

}  // namespace tr_net::detail
