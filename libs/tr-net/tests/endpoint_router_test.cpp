// The handlers by ALPN, given connections without a socket.
#include <gtest/gtest.h>

#include <future>

#include "memory_endpoints.hpp"

namespace tr_net::detail {
namespace {

using memory::MemoryEndpoint;

struct Delivered {
  std::string alpn;
  EndpointId peer;
  std::thread::id thread;
};

// A connection whose handshake ended with `alpn` from `peer`.
std::shared_ptr<ConnState> accepted(MemoryEndpoint& ep, const std::string& alpn, const EndpointId& peer) {
  auto c = std::make_shared<ConnState>(ep.state.get(), true, ep.state->strand);
  c->alpn = alpn;
  c->peer = peer;
  c->established = true;
  // No ngtcp2 connection is behind it: the close its last handle posts finds it gone.
  c->phase = ConnState::Phase::gone;
  return c;
}

TEST(EndpointRouter, EachConnectionGoesToTheHandlerOfItsProtocolOnAThreadOfItsOwn) {
  MemoryEndpoint ep;
  std::promise<Delivered> to_a;
  std::promise<Delivered> to_b;
  const auto record = [](std::promise<Delivered>& p) {
    return [&p](const Connection& c) { p.set_value({c.alpn(), c.remote_id(), std::this_thread::get_id()}); };
  };
  const auto peer_a = SecretKey::generate().public_key();
  const auto peer_b = SecretKey::generate().public_key();
  const auto ca = accepted(ep, "a/1", peer_a);
  const auto cb = accepted(ep, "b/1", peer_b);
  {
    Lock lk(ep.state->m);
    ep.state->handlers["a/1"] = record(to_a);
    ep.state->handlers["b/1"] = record(to_b);
    ep.state->deliver(*cb);
    ep.state->deliver(*ca);
  }
  const auto a = to_a.get_future().get();
  const auto b = to_b.get_future().get();
  EXPECT_EQ(a.alpn, "a/1");
  EXPECT_EQ(a.peer, peer_a);
  EXPECT_EQ(b.alpn, "b/1");
  EXPECT_EQ(b.peer, peer_b);
  EXPECT_NE(a.thread, std::this_thread::get_id());
  EXPECT_NE(a.thread, b.thread);
}

TEST(EndpointRouter, AConnectionOfNoHandlersProtocolStartsNothing) {
  MemoryEndpoint ep;
  std::atomic<int> called{0};
  const auto c = accepted(ep, "other/1", SecretKey::generate().public_key());
  Lock lk(ep.state->m);
  ep.state->handlers["a/1"] = [&](const Connection&) { ++called; };
  ep.state->deliver(*c);
  EXPECT_TRUE(ep.state->handler_threads.empty());
  EXPECT_EQ(called, 0);
}

TEST(EndpointRouter, HandlersThatEndedAreJoinedAtTheNextConnectionAndAFailingOneEndsOnlyItself) {
  MemoryEndpoint ep;
  std::atomic<int> ran{0};
  {
    Lock lk(ep.state->m);
    ep.state->handlers["a/1"] = [&](const Connection&) {
      ++ran;
      throw std::runtime_error("handler failed");
    };
  }
  std::vector<std::shared_ptr<ConnState>> conns;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(accepted(ep, "a/1", SecretKey::generate().public_key()));
    {
      Lock lk(ep.state->m);
      ep.state->deliver(*conns.back());
    }
    while (ran < i + 1) std::this_thread::yield();
    // The thread marks itself done after its handler; wait for that before the next delivery.
    for (;;) {
      Lock lk(ep.state->m);
      if (*ep.state->handler_threads.back().done) break;
      lk.unlock();
      std::this_thread::yield();
    }
  }
  Lock lk(ep.state->m);
  EXPECT_EQ(ran, 5);
  // Each delivery joined the threads whose handlers had ended.
  EXPECT_EQ(ep.state->handler_threads.size(), 1u);
}

TEST(EndpointRouter, AHandlerThatReturnsAtOnceLeavesTheEndpointFree) {
  MemoryEndpoint ep;
  std::atomic<int> ran{0};
  {
    Lock lk(ep.state->m);
    ep.state->handlers["a/1"] = [&](const Connection&) { ++ran; };
  }
  // Delivered under the endpoint's lock, as the strand does: a handler done before `deliver` returned must not
  // leave the connection's last handle to `deliver`, whose close would wait for that lock.
  constexpr int kConnections = 2000;
  std::vector<std::shared_ptr<ConnState>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(accepted(ep, "a/1", SecretKey::generate().public_key()));
    Lock lk(ep.state->m);
    ep.state->deliver(*conns.back());
  }
  while (ran < kConnections) std::this_thread::yield();
  EXPECT_EQ(ran, kConnections);
}

}  // namespace
}  // namespace tr_net::detail
