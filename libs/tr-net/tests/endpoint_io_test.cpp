// Datagrams in and out of an endpoint without a socket: what a packet of no
// connection here gets, and what a closing connection answers.
#include <gtest/gtest.h>

#include <sodium.h>

#include "memory_endpoints.hpp"

namespace tr_net::detail {
namespace {

using memory::MemoryEndpoint;
using memory::pump;

// A short header packet under `dcid`, `len` bytes in all.
std::vector<std::uint8_t> short_packet(const std::vector<std::uint8_t>& dcid, std::size_t len) {
  std::vector<std::uint8_t> p(len);
  ::randombytes_buf(p.data(), p.size());
  p[0] = 0x40 | (p[0] & 0x3f);
  std::copy(dcid.begin(), dcid.end(), p.begin() + 1);
  return p;
}

std::vector<std::uint8_t> random_cid_bytes() {
  std::vector<std::uint8_t> cid(kCidLen);
  ::randombytes_buf(cid.data(), cid.size());
  return cid;
}

void receive(MemoryEndpoint& ep, const EndpointId& from, const std::vector<std::uint8_t>& datagram) {
  const auto remote = ep.remote(from);
  Lock lk(ep.state->m);
  ep.state->on_datagram(ep.local(), remote, datagram.data(), datagram.size());
  ep.state->flush_dirty();
}

TEST(EndpointIo, APacketOfNoConnectionHereGetsAStatelessResetSmallerThanItself) {
  for (const std::size_t len : {40u, 60u, 1200u}) {
    MemoryEndpoint ep;
    const auto peer = SecretKey::generate().public_key();
    const auto cid = random_cid_bytes();
    receive(ep, peer, short_packet(cid, len));
    ASSERT_EQ(ep.path->sent.size(), 1u) << len;
    const auto& [to, reset] = ep.path->sent.front();
    EXPECT_EQ(to, peer);
    EXPECT_LT(reset.size(), len);
    // It ends in the token of the packet's connection ID, as the connection's peer was told.
    ngtcp2_cid dcid{};
    quic::api().ngtcp2_cid_init(&dcid, cid.data(), cid.size());
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
    ASSERT_EQ(quic::api().ngtcp2_crypto_generate_stateless_reset_token(token.data(), ep.state->reset_secret.data(),
                                                                       ep.state->reset_secret.size(), &dcid),
              0);
    ASSERT_GE(reset.size(), token.size());
    EXPECT_TRUE(std::equal(token.begin(), token.end(), reset.end() - static_cast<std::ptrdiff_t>(token.size())));
  }
}

TEST(EndpointIo, APacketTooSmallToBeAnsweredSmallerGetsNothing) {
  // The smallest reset is a byte, five random ones and the token: 22 bytes get none, 23 one of 22.
  const struct {
    std::size_t len;
    std::size_t answers;
  } cases[] = {{1 + kCidLen, 0}, {22, 0}, {23, 1}};
  for (const auto& k : cases) {
    MemoryEndpoint ep;
    receive(ep, SecretKey::generate().public_key(), short_packet(random_cid_bytes(), k.len));
    ASSERT_EQ(ep.path->sent.size(), k.answers) << k.len;
    if (k.answers) {
      EXPECT_LT(ep.path->sent.front().second.size(), k.len);
    }
  }
}

TEST(EndpointIo, APacketOfAConnectionThatEndedHereIsDroppedWithoutAReset) {
  MemoryEndpoint ep;
  const auto cid = random_cid_bytes();
  const auto key = cid_key(cid.data(), cid.size());
  ep.state->by_cid.retire({key}, nullptr, Clock::now(), kIdleTimeout);
  receive(ep, SecretKey::generate().public_key(), short_packet(cid, 100));
  EXPECT_TRUE(ep.path->sent.empty());
}

TEST(EndpointIo, AnEndpointWithoutHandlersTakesNoInitial) {
  MemoryEndpoint server;
  MemoryEndpoint client;
  const auto c = client.dial(server.id(), {"t/1"}, server.id());
  ASSERT_FALSE(client.path->sent.empty());
  for (const auto& [to, initial] : client.path->sent) receive(server, client.id(), initial);
  EXPECT_TRUE(server.path->sent.empty());
  EXPECT_TRUE(server.state->conns.empty());
}

TEST(EndpointIo, AClosingConnectionAnswersThePeersPacketsWithItsCloseABoundedNumberOfTimes) {
  MemoryEndpoint server;
  {
    Lock lk(server.state->m);
    server.state->handlers["t/1"] = [](const Connection& c) { c.closed(); };
  }
  MemoryEndpoint client;
  const auto c = client.dial(server.id(), {"t/1"}, server.id());
  ASSERT_TRUE(pump(client, server, [&] {
    Lock lk(client.state->m);
    return c->established;
  }));
  pump(
      client, server, [] { return false; }, 20);
  // The server's packets to the client, to be replayed.
  std::vector<std::vector<std::uint8_t>> from_server;
  for (const auto& [to, d] : server.path->log) from_server.push_back(d);
  ASSERT_FALSE(from_server.empty());
  {
    Lock lk(client.state->m);
    ngtcp2_ccerr ccerr;
    quic::api().ngtcp2_ccerr_default(&ccerr);
    client.state->close_now(*c, ccerr);
    ASSERT_EQ(c->phase, ConnState::Phase::closing);
  }
  const auto close = c->close_pkt;
  client.path->sent.clear();
  for (int i = 0; i < 3 * kCloseResends; ++i) receive(client, server.id(), from_server.back());
  EXPECT_EQ(client.path->sent.size(), static_cast<std::size_t>(kCloseResends));
  for (const auto& [to, d] : client.path->sent) {
    EXPECT_EQ(to, server.id());
    EXPECT_EQ(d, close);
  }
  // Once its closing period passed it is gone, and nothing answers any more.
  {
    Lock lk(client.state->m);
    client.state->on_timer(*c);
  }
  EXPECT_EQ(c->phase, ConnState::Phase::gone);
  client.path->sent.clear();
  receive(client, server.id(), from_server.back());
  EXPECT_TRUE(client.path->sent.empty());
}

}  // namespace
}  // namespace tr_net::detail
