// Connections from start to end on endpoints joined in memory.
#include <gtest/gtest.h>

#include <atomic>

#include "memory_endpoints.hpp"

namespace tr_net::detail {
namespace {

using memory::accepted_from;
using memory::MemoryEndpoint;
using memory::pump;

struct Pair {
  Pair() {
    Lock lk(server.state->m);
    server.state->handlers["t/1"] = [this](const Connection& c) {
      ++handled;
      c.closed();
    };
  }
  bool established(const std::shared_ptr<ConnState>& c) {
    Lock lk(client.state->m);
    return c->established;
  }
  std::atomic<int> handled{0};
  MemoryEndpoint server;
  MemoryEndpoint client;
};

TEST(EndpointConnections, AHandshakeDoneHandsTheConnectionToItsHandlerAndLeavesTheCount) {
  Pair p;
  const auto c = p.client.dial(p.server.id(), {"t/1"}, p.server.id());
  ASSERT_TRUE(pump(p.client, p.server, [&] { return p.established(c) && accepted_from(p.server, p.client.id()); }));
  // The handler runs on a thread of its own.
  while (p.handled < 1) std::this_thread::yield();
  Lock lk(p.server.state->m);
  EXPECT_EQ(p.server.state->handshakes.in_progress(), 0u);
  ASSERT_EQ(p.server.state->conns.size(), 1u);
  const auto& accepted = *p.server.state->conns.begin();
  EXPECT_EQ(accepted->peer, p.client.id());
  EXPECT_FALSE(accepted->handshaking_from);
}

TEST(EndpointConnections, HandshakesFromOneSourcePastItsShareAreDropped) {
  Pair p;
  constexpr std::size_t kDials = kMaxHandshakesPerSource + 8;
  std::vector<std::shared_ptr<ConnState>> dials;
  for (std::size_t i = 0; i < kDials; ++i) dials.push_back(p.client.dial(p.server.id(), {"t/1"}, p.server.id()));
  // The Initials arrive and nothing goes back: every handshake stays in progress.
  auto initials = std::move(p.client.path->sent);
  p.client.path->sent.clear();
  for (const auto& [to, d] : initials) p.server.path->receiver(p.client.id(), d);
  p.server.poll();
  Lock lk(p.server.state->m);
  EXPECT_EQ(p.server.state->handshakes.in_progress(), kMaxHandshakesPerSource);
  EXPECT_EQ(p.server.state->conns.size(), kMaxHandshakesPerSource);
  // Over a path that checked the sender no Initial is answered with a Retry: each reply is a handshake's.
  for (const auto& [to, d] : p.server.path->log) EXPECT_NE(d[0] & 0xf0, 0xf0) << "a Retry";
}

TEST(EndpointConnections, ARemovedConnectionEndsItsHandshakeAndItsIdsAreGone) {
  Pair p;
  const auto c = p.client.dial(p.server.id(), {"t/1"}, p.server.id());
  p.server.path->receiver(p.client.id(), p.client.path->sent.front().second);
  p.server.poll();
  Lock lk(p.server.state->m);
  ASSERT_EQ(p.server.state->conns.size(), 1u);
  const auto accepted = *p.server.state->conns.begin();
  const auto cids = accepted->cids;
  ASSERT_GE(cids.size(), 2u) << "its own ID and the client's first";
  EXPECT_EQ(p.server.state->handshakes.in_progress(), 1u);
  p.server.state->remove(*accepted);
  EXPECT_EQ(p.server.state->handshakes.in_progress(), 0u);
  EXPECT_TRUE(p.server.state->conns.empty());
  EXPECT_EQ(accepted->phase, ConnState::Phase::gone);
  ASSERT_TRUE(accepted->reason);
  EXPECT_EQ(accepted->reason->kind, CloseKind::endpoint);
  for (const auto& k : cids) {
    EXPECT_EQ(p.server.state->by_cid.find(k), nullptr);
    EXPECT_TRUE(p.server.state->by_cid.recently_gone(k, Clock::now()));
  }
}

TEST(EndpointConnections, EachErrorEndsTheConnectionWithItsReasonAndTheFirstReasonStays) {
  const struct {
    int rv;
    CloseKind kind;
    ConnState::Phase phase;
  } cases[] = {
      {NGTCP2_ERR_IDLE_CLOSE, CloseKind::timed_out, ConnState::Phase::gone},
      {NGTCP2_ERR_HANDSHAKE_TIMEOUT, CloseKind::timed_out, ConnState::Phase::gone},
      {NGTCP2_ERR_DROP_CONN, CloseKind::transport, ConnState::Phase::gone},
      {NGTCP2_ERR_PROTO, CloseKind::transport, ConnState::Phase::closing},
  };
  for (const auto& k : cases) {
    Pair p;
    const auto c = p.client.dial(p.server.id(), {"t/1"}, p.server.id());
    ASSERT_TRUE(pump(p.client, p.server, [&] { return p.established(c); }));
    Lock lk(p.client.state->m);
    p.client.state->fail(*c, k.rv);
    ASSERT_TRUE(c->reason) << k.rv;
    EXPECT_EQ(c->reason->kind, k.kind) << k.rv;
    EXPECT_EQ(c->phase, k.phase) << k.rv;
    const auto first = *c->reason;
    p.client.state->fail(*c, NGTCP2_ERR_IDLE_CLOSE);
    EXPECT_EQ(c->reason->kind, first.kind) << k.rv;
    EXPECT_EQ(c->reason->reason, first.reason) << k.rv;
  }
}

TEST(EndpointConnections, ThePeersCloseReachesTheOtherSideWithItsCodeAndReason) {
  Pair p;
  const auto c = p.client.dial(p.server.id(), {"t/1"}, p.server.id());
  ASSERT_TRUE(pump(p.client, p.server, [&] { return p.established(c) && accepted_from(p.server, p.client.id()); }));
  std::shared_ptr<ConnState> accepted;
  {
    Lock lk(p.server.state->m);
    accepted = *p.server.state->conns.begin();
  }
  close_connection(*p.server.state, accepted, 7, "bye");
  ASSERT_TRUE(pump(p.client, p.server, [&] {
    Lock lk(p.client.state->m);
    return c->reason.has_value();
  }));
  EXPECT_EQ(c->reason->kind, CloseKind::application);
  EXPECT_EQ(c->reason->code, 7u);
  EXPECT_EQ(c->reason->reason, "bye");
  // Draining, or gone already when its short draining period passed while the strand ran.
  EXPECT_NE(c->phase, ConnState::Phase::live);
  EXPECT_NE(c->phase, ConnState::Phase::closing);
  EXPECT_EQ(accepted->reason->kind, CloseKind::local);
}

}  // namespace
}  // namespace tr_net::detail
