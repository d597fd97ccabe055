// Virtual paths: the addresses of their peers, which path a dial takes, and datagrams from a path.
#include <gtest/gtest.h>

#include <sodium.h>

#include "memory_endpoints.hpp"

namespace tr_net::detail {
namespace {

using memory::MemoryEndpoint;
using memory::MemoryPath;

TEST(EndpointPaths, EachPathAndPeerHasAnAddressOfItsOwnThatStays) {
  MemoryEndpoint ep;
  const auto second = std::make_shared<MemoryPath>();
  std::uint16_t index = 0;
  {
    Lock lk(ep.state->m);
    index = ep.state->add_path(second, true, nullptr);
  }
  const auto p = SecretKey::generate().public_key();
  const auto q = SecretKey::generate().public_key();
  Lock lk(ep.state->m);
  auto& st = *ep.state;
  const auto p0 = st.virtual_remote(ep.index, p);
  const auto q0 = st.virtual_remote(ep.index, q);
  const auto p1 = st.virtual_remote(index, p);
  EXPECT_TRUE(same_address(p0, st.virtual_remote(ep.index, p)));
  EXPECT_FALSE(same_address(p0, q0));
  EXPECT_FALSE(same_address(p0, p1));
  const struct {
    const SockAddr& addr;
    std::uint16_t path;
    const EndpointId& peer;
  } cases[] = {{p0, ep.index, p}, {q0, ep.index, q}, {p1, index, p}};
  for (const auto& k : cases) {
    EXPECT_TRUE(k.addr.is_virtual());
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(&k.addr.storage)->sin6_port), k.path + 1);
    EXPECT_EQ(st.virtual_peers.at(k.addr.virtual_slot()), std::make_pair(k.path, k.peer));
  }
}

TEST(EndpointPaths, PacketsToAPeerGoOutOnItsPathOnly) {
  MemoryEndpoint ep;
  const auto second = std::make_shared<MemoryPath>();
  const auto peer = SecretKey::generate().public_key();
  Lock lk(ep.state->m);
  const auto index = ep.state->add_path(second, true, nullptr);
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const auto to = ep.state->virtual_remote(index, peer);
  ep.state->send_packet(to, bytes.data(), bytes.size());
  EXPECT_TRUE(ep.path->sent.empty());
  ASSERT_EQ(second->sent.size(), 1u);
  EXPECT_EQ(second->sent.front().first, peer);
  EXPECT_EQ(second->sent.front().second, bytes);
  // An address of no path here goes nowhere.
  ep.state->send_packet(SockAddr::virtual_addr(99, 1), bytes.data(), bytes.size());
  EXPECT_EQ(second->sent.size(), 1u);
}

TEST(EndpointPaths, DatagramsFromAPathAreReadOnTheStrandAsFromTheirSender) {
  MemoryEndpoint ep;
  const auto peers = std::vector{SecretKey::generate().public_key(), SecretKey::generate().public_key()};
  // Short packets of no connection here: each is answered, to its own sender, with a stateless reset.
  for (const auto& peer : peers) {
    std::vector<std::uint8_t> packet(80);
    ::randombytes_buf(packet.data(), packet.size());
    packet[0] = 0x40;
    ep.path->receiver(peer, packet);
  }
  EXPECT_TRUE(ep.path->sent.empty()) << "read before the strand ran";
  ep.poll();
  ASSERT_EQ(ep.path->sent.size(), 2u);
  EXPECT_EQ(ep.path->sent[0].first, peers[0]);
  EXPECT_EQ(ep.path->sent[1].first, peers[1]);
}

TEST(EndpointPaths, ADialGoesOverTheRelayTheAddressNamesOrTheHomeRelay) {
  const auto ours = RelayUrl::parse("https://relay.example");
  const auto theirs = RelayUrl::parse("https://other.example");
  const auto peer = SecretKey::generate().public_key();
  const auto direct = SocketAddr::parse("192.0.2.1:4433");
  const struct {
    const char* name;
    std::set<TransportAddr> addrs;
    std::optional<std::uint16_t> path;
  } cases[] = {
      {"the address's relay is ours", {ours, direct}, 1},
      {"another relay, relays off", {theirs}, std::nullopt},
      {"direct addresses only", {direct}, std::nullopt},
      {"the id alone: the home relay", {}, 1},
  };
  for (const auto& k : cases) {
    MemoryEndpoint ep;  // path 0 has no relay URL: it is not connected
    Lock lk(ep.state->m);
    ep.state->add_path(std::make_shared<MemoryPath>(ours), true, nullptr);
    EXPECT_EQ(ep.state->relay_path_for(EndpointAddr{peer, k.addrs}), k.path) << k.name;
  }
  // With no relay connected, the id alone goes over the first path that may be a home relay.
  MemoryEndpoint bare;
  Lock lk(bare.state->m);
  bare.state->add_path(std::make_shared<MemoryPath>(ours), false, nullptr);
  EXPECT_EQ(bare.state->home_index(), std::nullopt);
  EXPECT_EQ(bare.state->relay_path_for(EndpointAddr{peer, {}}), 0);
}

}  // namespace
}  // namespace tr_net::detail
