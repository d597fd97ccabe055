// Raw-key TLS in handshakes carried in memory: the keys each side sees, and the secrets made from the key.
#include <gtest/gtest.h>

#include <future>

#include "memory_endpoints.hpp"

namespace tr_net {
namespace {

using memory::accepted_from;
using memory::MemoryEndpoint;
using memory::pump;

// The server answers `alpn` by telling the peer id its handler saw, and keeps the connection until it ends.
struct Server {
  explicit Server(const std::string& alpn) {
    detail::Lock lk(ep.state->m);
    ep.state->handlers[alpn] = [this](const Connection& c) {
      seen.set_value(c.remote_id());
      c.closed();
    };
  }
  MemoryEndpoint ep;
  std::promise<EndpointId> seen;
};

bool ended(const MemoryEndpoint& ep, const std::shared_ptr<detail::ConnState>& c) {
  detail::Lock lk(ep.state->m);
  return c->established || c->reason.has_value();
}

TEST(EndpointTls, EachSideTakesTheOtherIdFromTheKeyItPresents) {
  Server server("t/1");
  MemoryEndpoint client;
  auto seen = server.seen.get_future();
  const auto c = client.dial(server.ep.id(), {"t/1"}, server.ep.id());
  // The server's handshake ends once the client's last handshake packet reached it.
  ASSERT_TRUE(pump(client, server.ep, [&] { return ended(client, c) && accepted_from(server.ep, client.id()); }));
  ASSERT_TRUE(c->established) << c->verify_error;
  EXPECT_EQ(c->peer, server.ep.id());
  EXPECT_EQ(c->alpn, "t/1");
  EXPECT_EQ(seen.get(), client.id());
}

TEST(EndpointTls, TheDiallerRefusesAnyKeyButTheOneItDialled) {
  Server server("t/1");
  MemoryEndpoint client;
  const auto other = SecretKey::generate().public_key();
  const auto c = client.dial(server.ep.id(), {"t/1"}, other);
  ASSERT_TRUE(pump(client, server.ep, [&] { return ended(client, c); }));
  EXPECT_FALSE(c->established);
  EXPECT_EQ(c->verify_error, "the peer presented the key " + server.ep.id().to_string() + ", not " + other.to_string());
  EXPECT_FALSE(c->peer);
  // The server never finished the handshake, so no handler got the connection.
  pump(
      client, server.ep, [] { return false; }, 50);
  EXPECT_FALSE(accepted_from(server.ep, client.id()));
  detail::Lock lk(server.ep.state->m);
  EXPECT_TRUE(server.ep.state->handler_threads.empty());
}

TEST(EndpointTls, WithoutACommonApplicationProtocolNoHandshakeEnds) {
  Server server("a/1");
  MemoryEndpoint client;
  const auto c = client.dial(server.ep.id(), {"b/1"}, server.ep.id());
  ASSERT_TRUE(pump(client, server.ep, [&] { return ended(client, c); }));
  EXPECT_FALSE(c->established);
  ASSERT_TRUE(c->reason);
  EXPECT_EQ(c->reason->kind, CloseKind::transport);
}

TEST(EndpointTls, TheResetSecretComesFromTheKeyAndTheRetrySecretIsNew) {
  const auto key = SecretKey::generate();
  MemoryEndpoint first(key);
  MemoryEndpoint again(key);
  MemoryEndpoint other;
  // Started again with its key, an endpoint resets the connections it had; a Retry token of an earlier run is void.
  EXPECT_EQ(first.state->reset_secret, again.state->reset_secret);
  EXPECT_NE(first.state->reset_secret, other.state->reset_secret);
  EXPECT_NE(first.state->token_secret, again.state->token_secret);
  EXPECT_NE(first.state->reset_secret, (std::array<std::uint8_t, 32>{}));
  EXPECT_NE(first.state->reset_secret, (std::array<std::uint8_t, 32>(key.seed())));
}

}  // namespace
}  // namespace tr_net
