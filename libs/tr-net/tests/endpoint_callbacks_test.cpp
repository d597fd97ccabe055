// ngtcp2's callbacks on a connection that exists only in memory.
#include "endpoint_callbacks.hpp"

#include <gtest/gtest.h>

#include "memory_endpoints.hpp"

namespace tr_net::detail {
namespace {

using memory::MemoryEndpoint;

// A dialling connection whose Initial went nowhere: a real ngtcp2 connection to call back on.
struct Dialled {
  MemoryEndpoint ep;
  EndpointId peer = SecretKey::generate().public_key();
  std::shared_ptr<ConnState> c = ep.dial(peer, {"t/1"}, peer);
  ngtcp2_callbacks cb = callbacks(false);

  std::shared_ptr<StreamState> add_stream(std::int64_t id) {
    auto s = std::make_shared<StreamState>(id);
    c->streams[id] = s;
    return s;
  }
};

TEST(EndpointCallbacks, OnlyThePeersBidirectionalStreamsWaitToBeAccepted) {
  Dialled d;
  ASSERT_TRUE(d.c->conn) << d.c->verify_error;
  // For a client, the server's bidirectional streams are 1, 5, 9, …; its own are 0, 4, …; 2 and 3 are unidirectional.
  for (const std::int64_t id : {0, 1, 2, 3, 5}) EXPECT_EQ(d.cb.stream_open(d.c->conn, id, d.c.get()), 0);
  ASSERT_EQ(d.c->incoming.size(), 2u);
  EXPECT_EQ(d.c->incoming[0]->id, 1);
  EXPECT_EQ(d.c->incoming[1]->id, 5);
  EXPECT_EQ(d.c->streams.size(), 2u);
}

TEST(EndpointCallbacks, AStreamClosedWithAnApplicationCodeBeforeItsFinishIsReset) {
  const struct {
    bool fin;
    std::uint32_t flags;
    std::optional<std::uint64_t> reset;
  } cases[] = {
      {false, NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET, 9},
      {true, NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET, std::nullopt},
      {false, NGTCP2_STREAM_CLOSE_FLAG_NONE, std::nullopt},
  };
  for (const auto& k : cases) {
    Dialled d;
    const auto s = d.add_stream(4);
    s->fin = k.fin;
    EXPECT_EQ(d.cb.stream_close(d.c->conn, k.flags, 4, 9, d.c.get(), nullptr), 0);
    EXPECT_TRUE(s->closed);
    EXPECT_EQ(s->reset, k.reset) << "fin " << k.fin << " flags " << k.flags;
    EXPECT_EQ(d.c->stream(4), nullptr);
  }
}

TEST(EndpointCallbacks, ReceivedBytesReachTheirStreamUnlessItStoppedReading) {
  Dialled d;
  const auto open = d.add_stream(0);
  const auto stopped = d.add_stream(4);
  stopped->read_stopped = true;
  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  for (const std::int64_t id : {0, 4, 8}) {
    EXPECT_EQ(d.cb.recv_stream_data(d.c->conn, 0, id, 0, bytes, 3, d.c.get(), nullptr), 0);
    EXPECT_EQ(d.cb.recv_stream_data(d.c->conn, NGTCP2_STREAM_DATA_FLAG_FIN, id, 3, bytes, 2, d.c.get(), nullptr), 0);
  }
  EXPECT_EQ(open->recv, "abcab");
  EXPECT_TRUE(open->fin);
  EXPECT_EQ(stopped->recv, "");
  EXPECT_FALSE(stopped->fin);
}

TEST(EndpointCallbacks, AcknowledgmentsResetsAndStopsReachTheirStream) {
  Dialled d;
  const auto s = d.add_stream(0);
  s->queue(std::vector<std::uint8_t>(100, 1), 1000);
  s->queue(std::vector<std::uint8_t>(100, 2), 1000);
  EXPECT_EQ(d.cb.acked_stream_data_offset(d.c->conn, 0, 0, 150, d.c.get(), nullptr), 0);
  EXPECT_EQ(s->acked, 150u);
  EXPECT_EQ(s->send.size(), 1u);
  EXPECT_EQ(d.cb.stream_reset(d.c->conn, 0, 0, 11, d.c.get(), nullptr), 0);
  EXPECT_EQ(s->reset, 11u);
  EXPECT_EQ(d.cb.stream_stop_sending(d.c->conn, 0, 12, d.c.get(), nullptr), 0);
  EXPECT_EQ(s->stopped, 12u);
  EXPECT_FALSE(s->send_pending());
  const auto gen = d.c->credit_gen;
  EXPECT_EQ(d.cb.extend_max_local_streams_bidi(d.c->conn, 101, d.c.get()), 0);
  EXPECT_EQ(d.c->credit_gen, gen + 1);
}

TEST(EndpointCallbacks, ANewConnectionIdRoutesToItsConnectionWithTheResetTokenOfTheEndpointsKey) {
  Dialled d;
  ngtcp2_cid cid{};
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  {
    Lock lk(d.ep.state->m);
    ASSERT_EQ(d.cb.get_new_connection_id(d.c->conn, &cid, token.data(), 18, d.c.get()), 0);
  }
  const auto key = cid_key(cid.data, cid.datalen);
  EXPECT_EQ(cid.datalen, 18u);
  EXPECT_EQ(d.ep.state->by_cid.find(key), d.c);
  EXPECT_NE(std::find(d.c->cids.begin(), d.c->cids.end(), key), d.c->cids.end());
  // The token is the one this endpoint's stateless reset for that ID carries, also after a restart.
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> expected{};
  ASSERT_EQ(quic::api().ngtcp2_crypto_generate_stateless_reset_token(expected.data(), d.ep.state->reset_secret.data(),
                                                                     d.ep.state->reset_secret.size(), &cid),
            0);
  EXPECT_EQ(token, expected);

  EXPECT_EQ(d.cb.remove_connection_id(d.c->conn, &cid, d.c.get()), 0);
  EXPECT_EQ(d.ep.state->by_cid.find(key), nullptr);
  EXPECT_EQ(std::find(d.c->cids.begin(), d.c->cids.end(), key), d.c->cids.end());
}

TEST(EndpointCallbacks, RemovingAnIdOfAnotherConnectionLeavesItThere) {
  Dialled d;
  Dialled other;
  const std::uint8_t bytes[] = {1, 2, 3, 4};
  ngtcp2_cid cid{};
  quic::api().ngtcp2_cid_init(&cid, bytes, sizeof bytes);
  const auto key = cid_key(bytes, sizeof bytes);
  d.ep.state->by_cid.add(key, other.c);
  EXPECT_EQ(d.cb.remove_connection_id(d.c->conn, &cid, d.c.get()), 0);
  EXPECT_EQ(d.ep.state->by_cid.find(key), other.c);
  d.ep.state->by_cid.drop(key, other.c.get());
}

TEST(EndpointCallbacks, AHandshakeWithoutAChosenProtocolFails) {
  Dialled d;
  EXPECT_EQ(d.cb.handshake_completed(d.c->conn, d.c.get()), NGTCP2_ERR_CALLBACK_FAILURE);
  EXPECT_EQ(d.c->verify_error, "no common application protocol");
  EXPECT_FALSE(d.c->established);
}

TEST(EndpointCallbacks, OnlyAValidatedDirectPathEndsTheMoveOffTheRelay) {
  const auto direct = SockAddr::from(SocketAddr::parse("127.0.0.1:4433"));
  const auto relay = SockAddr::virtual_addr(1, 1);
  const struct {
    const SockAddr* to;
    ngtcp2_path_validation_result res;
    bool moved;
  } cases[] = {
      {&direct, NGTCP2_PATH_VALIDATION_RESULT_SUCCESS, true},
      {&direct, NGTCP2_PATH_VALIDATION_RESULT_FAILURE, false},
      {&relay, NGTCP2_PATH_VALIDATION_RESULT_SUCCESS, false},
  };
  for (const auto& k : cases) {
    Dialled d;
    d.c->migrate_to = {direct};
    d.c->probing = true;
    ngtcp2_path path{};
    path.remote.addr = const_cast<sockaddr*>(k.to->sa());
    path.remote.addrlen = k.to->len;
    EXPECT_EQ(d.cb.path_validation(d.c->conn, 0, &path, nullptr, k.res, d.c.get()), 0);
    EXPECT_FALSE(d.c->probing);
    EXPECT_EQ(d.c->migrate_to.empty(), k.moved) << k.res;
  }
}

}  // namespace
}  // namespace tr_net::detail
