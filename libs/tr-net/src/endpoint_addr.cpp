/*
 * Converts between the library's SocketAddr, ngtcp2's addresses and the system's socket
 * structures, and packs a slot number and a path number into an IPv6 address under a fixed prefix.
 * Such a virtual address can go wherever a real one does, and is_virtual tells them apart before
 * virtual_slot reads the number back. It also derives comparison results and byte-string keys from
 * addresses.
 */
#include "endpoint_addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tr_net::detail {

namespace {

// Addresses standing for (virtual path, peer) pairs inside ngtcp2's paths.
constexpr std::uint8_t kVirtualPrefix[] = {0xfd, 0x00, 0x74, 0x72, 0x6e, 0x65, 0x74, 0x00};

}  // namespace

bool SockAddr::is_virtual() const {
  if (storage.ss_family != AF_INET6) return false;
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  return std::memcmp(s6->sin6_addr.s6_addr, kVirtualPrefix, sizeof kVirtualPrefix) == 0;
}

// Meaningful only when is_virtual holds, as the family and prefix are not checked here. The last
// eight bytes are read highest first, mirroring virtual_addr.
std::uint64_t SockAddr::virtual_slot() const {
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  std::uint64_t slot = 0;
  for (int i = 8; i < 16; ++i) slot = slot << 8 | s6->sin6_addr.s6_addr[i];
  return slot;
}

// Copies the address bytes, so the result does not point into ngtcp2's memory.
SockAddr SockAddr::from(const ngtcp2_addr& a) {
  SockAddr s;
  std::memcpy(&s.storage, a.addr, a.addrlen);
  s.len = a.addrlen;
  return s;
}

SockAddr SockAddr::from(const SocketAddr& a) {
  SockAddr s;
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
    s6->sin6_family = AF_INET6;
    // The ip bytes are already in network order; only the port needs swapping.
    std::memcpy(s6->sin6_addr.s6_addr, a.ip.data(), 16);
    s6->sin6_port = htons(a.port);
    s6->sin6_scope_id = a.scope;
    s.len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&s.storage);
    s4->sin_family = AF_INET;
    std::memcpy(&s4->sin_addr, a.ip.data(), 4);
    s4->sin_port = htons(a.port);
    s.len = sizeof(sockaddr_in);
  }
  return s;
}

SockAddr SockAddr::virtual_addr(std::uint64_t slot, std::uint16_t path) {
  SockAddr s;
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
  s6->sin6_family = AF_INET6;
  std::memcpy(s6->sin6_addr.s6_addr, kVirtualPrefix, sizeof kVirtualPrefix);
  // The lowest byte goes last: slot 0x0102 puts 1 in byte 14 and 2 in byte 15. The path travels as
  // the port, so one slot on two paths gives two different addresses.
  for (int i = 0; i < 8; ++i) s6->sin6_addr.s6_addr[15 - i] = static_cast<std::uint8_t>(slot >> (8 * i));
  s6->sin6_port = htons(path);
  s.len = sizeof(sockaddr_in6);
  return s;
}

// The explicit length keeps zero bytes inside the key.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

bool same_address(const SockAddr& a, const SockAddr& b) {
  if (a.storage.ss_family != b.storage.ss_family) return false;
  if (a.storage.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  // Scope id and flow label are left out of the comparison. For virtual addresses this compares
  // slot and path.
  const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
  return x->sin6_port == y->sin6_port && std::memcmp(x->sin6_addr.s6_addr, y->sin6_addr.s6_addr, 16) == 0;
}

// The port is left out, so one host gives the same key from any port. Keys of 4 and 16 bytes keep
// IPv4 and IPv6 apart.
std::string source_of(const SockAddr& a) {
  if (a.storage.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    return cid_key(reinterpret_cast<const std::uint8_t*>(&s4->sin_addr), 4);
  }
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  return cid_key(s6->sin6_addr.s6_addr, 16);
}

// A virtual address is IPv6, so it gives nothing here.
std::optional<SocketAddr> ipv4_of(const SockAddr& a) {
  if (a.storage.ss_family != AF_INET) return std::nullopt;
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
  SocketAddr out;
  std::memcpy(out.ip.data(), &s4->sin_addr, 4);
  out.port = ntohs(s4->sin_port);
  return out;
}

}  // namespace tr_net::detail
