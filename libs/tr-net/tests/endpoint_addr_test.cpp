// Socket addresses as ngtcp2 takes them, and the addresses of (path, peer) pairs.
#include "endpoint_addr.hpp"

#include <gtest/gtest.h>

namespace tr_net::detail {
namespace {

TEST(EndpointAddresses, VirtualAddressesKeepTheirSlotAndPathAndAreToldFromRealOnes) {
  const struct {
    std::uint64_t slot;
    std::uint16_t path;
  } cases[] = {{1, 1}, {0x0102030405060708u, 7}, {~std::uint64_t{0}, 65535}, {256, 2}};
  for (const auto& c : cases) {
    const auto a = SockAddr::virtual_addr(c.slot, c.path);
    EXPECT_TRUE(a.is_virtual());
    EXPECT_EQ(a.virtual_slot(), c.slot);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port), c.path);
    EXPECT_EQ(a.len, sizeof(sockaddr_in6));
  }
  EXPECT_FALSE(SockAddr::from(SocketAddr::parse("127.0.0.1:5")).is_virtual());
  EXPECT_FALSE(SockAddr::from(SocketAddr::parse("[::1]:5")).is_virtual());
  // Only the prefix makes an address virtual: fd00::/8 addresses outside it are real.
  EXPECT_FALSE(SockAddr::from(SocketAddr::parse("[fd00:7472:6e65:7401::1]:5")).is_virtual());
  EXPECT_TRUE(SockAddr::from(SocketAddr::parse("[fd00:7472:6e65:7400::1]:5")).is_virtual());
}

TEST(EndpointAddresses, SameAddressComparesFamilyAddressAndPort) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"127.0.0.1:5", "127.0.0.1:5", true},  {"127.0.0.1:5", "127.0.0.1:6", false},
      {"127.0.0.1:5", "127.0.0.2:5", false}, {"[::1]:5", "[::1]:5", true},
      {"[::1]:5", "[::1]:6", false},         {"[::1]:5", "[::2]:5", false},
      {"0.0.0.0:5", "[::]:5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_address(SockAddr::from(SocketAddr::parse(c.a)), SockAddr::from(SocketAddr::parse(c.b))), c.same)
        << c.a << " " << c.b;
  }
  EXPECT_FALSE(same_address(SockAddr::virtual_addr(1, 1), SockAddr::virtual_addr(2, 1)));
  EXPECT_FALSE(same_address(SockAddr::virtual_addr(1, 1), SockAddr::virtual_addr(1, 2)));
}

TEST(EndpointAddresses, SourceIsTheIpAddressWithoutThePort) {
  const auto of = [](const char* text) { return source_of(SockAddr::from(SocketAddr::parse(text))); };
  EXPECT_EQ(of("10.0.0.1:5"), of("10.0.0.1:6"));
  EXPECT_NE(of("10.0.0.1:5"), of("10.0.0.2:5"));
  EXPECT_EQ(of("10.0.0.1:5").size(), 4u);
  EXPECT_EQ(of("[fe80::1]:5"), of("[fe80::1]:9"));
  EXPECT_NE(of("[fe80::1]:5"), of("[fe80::2]:5"));
  // Each peer of a path is a source of its own.
  EXPECT_NE(source_of(SockAddr::virtual_addr(1, 1)), source_of(SockAddr::virtual_addr(2, 1)));
}

TEST(EndpointAddresses, Ipv4SocketAddressesComeBackAndOthersAreNone) {
  for (const char* text : {"127.0.0.1:4433", "192.168.1.20:1", "0.0.0.0:0"}) {
    const auto back = ipv4_of(SockAddr::from(SocketAddr::parse(text)));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, SocketAddr::parse(text));
  }
  EXPECT_FALSE(ipv4_of(SockAddr::from(SocketAddr::parse("[::1]:5"))));
  EXPECT_FALSE(ipv4_of(SockAddr::virtual_addr(1, 1)));
  EXPECT_FALSE(ipv4_of(SockAddr{}));
}

TEST(EndpointAddresses, NgtcpAddressIsCopiedWhole) {
  const auto a = SockAddr::from(SocketAddr::parse("[fe80::1%3]:443"));
  ngtcp2_addr na{const_cast<sockaddr*>(a.sa()), a.len};
  const auto b = SockAddr::from(na);
  EXPECT_EQ(b.len, a.len);
  EXPECT_TRUE(same_address(a, b));
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&b.storage)->sin6_scope_id, 3u);
}

}  // namespace
}  // namespace tr_net::detail
