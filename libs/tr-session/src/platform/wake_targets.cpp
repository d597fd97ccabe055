#include "platform/wake_targets.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tr_session::power {

namespace detail {

std::vector<InterfaceAddress> interface_addresses(const ifaddrs* list) {
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    InterfaceAddress entry;
    entry.name = a->ifa_name ? a->ifa_name : "";
    entry.flags = a->ifa_flags;
    if (a->ifa_addr) entry.family = a->ifa_addr->sa_family;
    if (entry.family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      entry.hardware_type = link->sll_hatype;
      const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
      entry.hardware.assign(link->sll_addr, link->sll_addr + length);
    } else if (entry.family == AF_INET && (a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr &&
               a->ifa_broadaddr->sa_family == AF_INET) {
      // The broadcast and the point-to-point address share their place: only the flag tells.
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr);
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      entry.broadcast = bytes;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<WakeTarget> wake_targets_from(const std::vector<InterfaceAddress>& addresses) {
  struct Pending {
    std::string name;
    std::optional<std::string> mac;
    std::optional<std::string> broadcast;
  };
  std::vector<Pending> interfaces;
  for (const auto& a : addresses) {
    auto it = std::ranges::find(interfaces, a.name, &Pending::name);
    if (it == interfaces.end()) it = interfaces.insert(interfaces.end(), Pending{a.name, {}, {}});
    if (a.family == AF_PACKET && a.hardware_type == ARPHRD_ETHER && a.hardware.size() == 6) {
      const auto& h = a.hardware;
      it->mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", h[0], h[1], h[2], h[3], h[4], h[5]);
    } else if (a.family == AF_INET && (a.flags & IFF_BROADCAST) && a.broadcast) {
      const auto& b = *a.broadcast;
      it->broadcast = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    }
  }
  std::vector<WakeTarget> out;
  for (auto& i : interfaces)
    if (i.mac && i.broadcast) out.push_back(WakeTarget{std::move(*i.mac), std::move(*i.broadcast)});
  return out;
}

}  // namespace detail

nlohmann::json to_json(const WakeTarget& t) { return nlohmann::json{{"mac", t.mac}, {"broadcast", t.broadcast}}; }

std::vector<WakeTarget> wake_targets() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<WakeTarget> out;
  try {
    out = detail::wake_targets_from(detail::interface_addresses(list));
  } catch (...) {
    out.clear();
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tr_session::power
