#pragma once
// Endpoint addresses: an endpoint id and the set of transport addresses at
// which it can be reached, with their JSON form.
#include <array>
#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tr_net/keys.hpp"

namespace tr_net {

// An IP socket address. Ordered IPv4 first, then by address, then by port.
struct SocketAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint32_t scope = 0;            // IPv6 scope id
  std::uint16_t port = 0;

  static SocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  // "1.2.3.4:5", "[::1]:5", "[fe80::1%2]:5"; else "invalid socket address: …".
  static SocketAddr parse(std::string_view text);
  std::string to_string() const;
  // The address without the port ("127.0.0.1", "::1").
  std::string ip_string() const;

  auto operator<=>(const SocketAddr&) const = default;
};

// A relay's URL in normalised form: scheme and host in lower case, the
// scheme's default port left out, "/" as the path when it is empty.
struct RelayUrl {
  std::string url;
  // "invalid relay URL: …" for a text that is no absolute URL.
  static RelayUrl parse(std::string_view text);
  auto operator<=>(const RelayUrl&) const = default;
};

// A custom transport's address, kept and written back unchanged.
struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  auto operator<=>(const CustomAddr&) const = default;
};

// Ordered by kind (relay, IP, custom), then within the kind.
using TransportAddr = std::variant<RelayUrl, SocketAddr, CustomAddr>;

struct EndpointAddr {
  EndpointId id;
  std::set<TransportAddr> addrs;

  std::vector<SocketAddr> direct_addresses() const;
  std::vector<RelayUrl> relays() const;

  // {"id":…,"addrs":[{"Relay":…},{"Ip":…},{"Custom":{"id":…,"data":[…]}}]}, compact.
  std::string to_json() const;
  // The JSON form; an object may also be given as the array of its field
  // values in order, unknown keys are skipped, a missing or repeated key is
  // refused, "data" may be a string. The id may be hexadecimal or base32
  // (`EndpointId::parse`). Fails with "invalid endpoint address: …".
  static EndpointAddr parse_json(std::string_view text);

  bool operator==(const EndpointAddr&) const = default;
};

}  // namespace tr_net
