#pragma once
// Wake targets worked out from a plain list of interface addresses, so the rules can be
// tried on any list; wake_targets() gives them the system's own.
#include <ifaddrs.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tr_session/platform/power.hpp"

namespace tr_session::power::detail {

// One entry of getifaddrs, with what the targets are made of.
struct InterfaceAddress {
  std::string name;
  int family = 0;                                        // AF_PACKET, AF_INET, AF_INET6, ...
  unsigned flags = 0;                                    // IFF_...
  unsigned short hardware_type = 0;                      // AF_PACKET: the ARPHRD_... type
  std::vector<std::uint8_t> hardware;                    // AF_PACKET: the hardware address's bytes
  std::optional<std::array<std::uint8_t, 4>> broadcast;  // AF_INET with IFF_BROADCAST: its broadcast address
};

// The entries of a getifaddrs list, in its order; entries without an address are kept (with
// family 0) so that their interface keeps its place.
std::vector<InterfaceAddress> interface_addresses(const ifaddrs* list);

// One target per interface with an Ethernet address of six bytes and an IPv4 address with a
// broadcast address (the last such address decides), in the order each interface first
// appears.
std::vector<WakeTarget> wake_targets_from(const std::vector<InterfaceAddress>& addresses);

}  // namespace tr_session::power::detail
