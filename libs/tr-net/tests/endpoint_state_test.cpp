// An endpoint's start and stop, without a socket where none is needed.
#include <gtest/gtest.h>

#include "memory_endpoints.hpp"

namespace tr_net::detail {
namespace {

using memory::MemoryEndpoint;
using memory::pump;

TEST(EndpointState, AnIpv6BindAddressIsRefused) {
  EndpointState st(SecretKey::generate());
  try {
    st.bind_udp(SocketAddr::parse("[::1]:0"));
    FAIL() << "bound an IPv6 address";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalid);
    EXPECT_STREQ(e.what(), "the bind address must be an IPv4 address");
  }
  EXPECT_FALSE(st.sock.is_open());
}

TEST(EndpointState, ClosingEndsEveryConnectionAndForgetsThemAndTheHandlers) {
  MemoryEndpoint server;
  MemoryEndpoint client;
  std::atomic<bool> returned{false};
  {
    Lock lk(server.state->m);
    server.state->handlers["t/1"] = [&](const Connection& c) {
      c.closed();
      returned = true;
    };
  }
  const auto c = client.dial(server.id(), {"t/1"}, server.id());
  const auto pending = client.dial(server.id(), {"t/1"}, server.id());
  ASSERT_TRUE(pump(client, server, [&] {
    Lock lk(client.state->m);
    return c->established && pending->established;
  }));
  pump(
      client, server, [] { return false; }, 20);
  std::vector<std::shared_ptr<ConnState>> accepted;
  {
    Lock lk(server.state->m);
    accepted.assign(server.state->conns.begin(), server.state->conns.end());
    ASSERT_EQ(accepted.size(), 2u);
    ASSERT_EQ(server.state->handler_threads.size(), 2u);
  }
  server.state->close();
  // The handlers saw their connections end and were waited for.
  EXPECT_TRUE(returned);
  EXPECT_TRUE(server.state->closed);
  EXPECT_TRUE(server.state->handlers.empty());
  EXPECT_TRUE(server.state->conns.empty());
  EXPECT_TRUE(server.state->handler_threads.empty());
  for (const auto& a : accepted) {
    ASSERT_TRUE(a->reason);
    EXPECT_EQ(a->reason->kind, CloseKind::endpoint);
    for (const auto& k : a->cids) EXPECT_EQ(server.state->by_cid.find(k), nullptr);
  }
  // A closed endpoint takes no new connection and a second close does nothing.
  const auto late = client.dial(server.id(), {"t/1"}, server.id());
  pump(
      client, server, [] { return false; }, 20);
  EXPECT_TRUE(server.state->conns.empty());
  server.state->close();
}

TEST(EndpointState, AClosedEndpointStartsNoDial) {
  MemoryEndpoint ep;
  ep.state->close();
  const auto c = ep.dial(SecretKey::generate().public_key(), {"t/1"}, std::nullopt);
  ASSERT_TRUE(c->reason);
  EXPECT_EQ(c->reason->kind, CloseKind::endpoint);
  EXPECT_EQ(c->conn, nullptr);
  EXPECT_TRUE(ep.path->sent.empty());
}

}  // namespace
}  // namespace tr_net::detail
