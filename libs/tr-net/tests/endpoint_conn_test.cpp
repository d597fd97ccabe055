// A connection's state: how ngtcp2's errors end it, its close answers, its delivered data.
#include "endpoint_conn.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace tr_net::detail {
namespace {

TEST(ConnectionState, EachErrorOfNgtcp2EndsTheConnectionItsOwnWay) {
  const struct {
    int rv;
    ErrorEnd end;
  } cases[] = {
      {NGTCP2_ERR_DRAINING, ErrorEnd::drain},
      {NGTCP2_ERR_IDLE_CLOSE, ErrorEnd::timed_out},
      {NGTCP2_ERR_HANDSHAKE_TIMEOUT, ErrorEnd::timed_out},
      {NGTCP2_ERR_DROP_CONN, ErrorEnd::dropped},
      {NGTCP2_ERR_CLOSING, ErrorEnd::closing},
      {NGTCP2_ERR_CRYPTO, ErrorEnd::close},
      {NGTCP2_ERR_PROTO, ErrorEnd::close},
      {NGTCP2_ERR_CALLBACK_FAILURE, ErrorEnd::close},
      {NGTCP2_ERR_FLOW_CONTROL, ErrorEnd::close},
  };
  for (const auto& c : cases) EXPECT_EQ(error_end(c.rv), c.end) << c.rv;
}

struct Fixture {
  asio::io_context io;
  ConnState c{nullptr, true, io.get_executor()};
};

TEST(ConnectionState, AClosingConnectionAnswersABoundedNumberOfPackets) {
  Fixture f;
  EXPECT_FALSE(f.c.resend_close()) << "answered without a close packet";
  Fixture g;
  g.c.close_pkt = {1, 2, 3};
  int answers = 0;
  for (int i = 0; i < 100; ++i) answers += g.c.resend_close() ? 1 : 0;
  EXPECT_EQ(answers, kCloseResends);
}

TEST(ConnectionState, WrittenDataIsDeliveredOnceEachStreamDeliveredItOrTheConnectionEnded) {
  Fixture f;
  EXPECT_TRUE(f.c.all_delivered());
  auto s0 = std::make_shared<StreamState>(0);
  auto s4 = std::make_shared<StreamState>(4);
  f.c.streams[0] = s0;
  f.c.streams[4] = s4;
  s0->queue(std::vector<std::uint8_t>(10, 1), 100);
  s4->queue(std::vector<std::uint8_t>(10, 2), 100);
  EXPECT_FALSE(f.c.all_delivered());
  s0->on_acked(0, 10);
  EXPECT_FALSE(f.c.all_delivered());
  s4->on_acked(0, 10);
  EXPECT_TRUE(f.c.all_delivered());
  s4->fin_requested = true;
  EXPECT_FALSE(f.c.all_delivered());
  f.c.reason = CloseReason{CloseKind::timed_out, 0, ""};
  EXPECT_TRUE(f.c.all_delivered());
}

TEST(ConnectionState, StreamsAreFoundByIdWhileKept) {
  Fixture f;
  auto s = std::make_shared<StreamState>(5);
  f.c.streams[5] = s;
  EXPECT_EQ(f.c.stream(5), s.get());
  EXPECT_EQ(f.c.stream(1), nullptr);
  f.c.streams.erase(5);
  EXPECT_EQ(f.c.stream(5), nullptr);
}

TEST(ConnectionState, AConnectionNotYetStartedIsOnTheKindOfPathItWasMadeFor) {
  Fixture f;
  f.c.remote = SockAddr::virtual_addr(3, 1);
  EXPECT_TRUE(f.c.on_relay());
  f.c.remote = SockAddr::from(SocketAddr::parse("127.0.0.1:9"));
  EXPECT_FALSE(f.c.on_relay());
}

}  // namespace
}  // namespace tr_net::detail
