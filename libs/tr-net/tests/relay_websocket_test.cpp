// WebSocket framing rules of the relay, on a real loopback connection.
#include "relay/relay_websocket.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace relay_ws = tr_net::relay_ws;
using relay_ws::Bytes;
using relay_ws::Opcode;

// Sends hand-made frames over a loopback TCP connection and checks what the relay's frame reader
// makes of them on the other end. Loopback owns both ends: the test thread writes raw bytes to the
// client socket, while run() executes the reading coroutine on the io thread and blocks for its
// result. Several frames can be sent before the first read, because the kernel holds them. A
// Reader carries a half-received message from one call to the next, so a connection keeps the same
// Reader. The failure tests take valid frames and break them in one respect, or write the bytes
// out by hand.
class Loopback {
 public:
  // The guard is declared before the thread and so exists when run() begins, which would otherwise
  // return for lack of work.
  Loopback() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io_);
    // The connection completes in the acceptor's backlog, so one thread can connect first and
    // accept afterwards.
    client.connect(acceptor.local_endpoint());
    server_.emplace(acceptor.accept());
    client_.emplace(std::move(client));
  }
  ~Loopback() {
    // The thread must be joined here, since destroying a joinable std::thread ends the process.
    // stop() makes that possible even with a read pending.
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Raw bytes from the client side.
  void send(const Bytes& bytes) { asio::write(client_->socket(), asio::buffer(bytes)); }
  void finish() { client_->socket().shutdown(asio::ip::tcp::socket::shutdown_send); }

  // A Failure thrown by the coroutine is thrown again here, in the test's thread, where the
  // failure tests catch it.
  template <typename T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

  relay_ws::Stream& server() { return *server_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::optional<relay_ws::Stream> server_;
  std::optional<relay_ws::Stream> client_;
};

// Fixed, so that frames can be compared byte for byte. The four bytes differ, so data masked from
// the wrong one of them would not read back.
constexpr std::array<std::uint8_t, 4> kMask{0x12, 0x34, 0x56, 0x78};

Bytes wsf(Opcode op, const Bytes& payload, std::optional<std::array<std::uint8_t, 4>> mask) {
  return relay_ws::frame(op, payload, mask);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame with FIN cleared, as a sender of fragments writes it.
Bytes fragment(Opcode op, const Bytes& payload) {
  Bytes f = wsf(op, payload, kMask);
  // Clears the top bit of the first byte: a final binary frame's 0x82 becomes 0x02.
  f[0] &= 0x7fU;
  return f;
}

TEST(RelayWebSocket, AcceptKeyIsTheOneOfTheStandard) {
  EXPECT_EQ(relay_ws::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(RelayWebSocket, MaskedMessagesOfEveryLengthFormReadBack) {
  Loopback link;
  relay_ws::Reader reader(true, 70000);
  // Lengths up to 125 fit into the second header byte, 126 to 65535 take two more bytes, and
  // larger ones eight. The sizes sit on those borders, and 70000 is exactly the reader's limit.
  for (std::size_t n : {0U, 125U, 126U, 65535U, 65536U, 70000U}) {
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    link.send(wsf(Opcode::binary, payload, kMask));
    auto m = link.run(reader.next(link.server()));
    EXPECT_EQ(m.kind, relay_ws::Message::Kind::binary);
    EXPECT_EQ(m.data, payload) << n;
  }
}

TEST(RelayWebSocket, FramesAppendedToOneBufferReadBackAsTheirJoinedParts) {
  Loopback link;
  relay_ws::Reader reader(true, 70000);
  // Parts whose lengths put the mask's phase anywhere at each part's start, and lengths about each header form.
  const std::vector<std::pair<std::size_t, std::size_t>> sizes{{0, 0}, {34, 91}, {1, 124}, {34, 1452}, {3, 65533}};
  Bytes joined_frames;
  std::vector<Bytes> payloads;
  for (const auto& [head_len, rest_len] : sizes) {
    Bytes head(head_len);
    Bytes rest(rest_len);
    for (std::size_t i = 0; i < head_len; ++i) head[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t i = 0; i < rest_len; ++i) rest[i] = static_cast<std::uint8_t>(i * 13);
    relay_ws::append_frame(joined_frames, Opcode::binary, {head, rest}, kMask);
    payloads.push_back(cat({head, rest}));
  }
  // The same bytes as one frame per payload.
  Bytes one_by_one;
  for (const auto& p : payloads) one_by_one = cat({one_by_one, wsf(Opcode::binary, p, kMask)});
  // Compared before anything is sent, so a wrong frame shows here and not as a puzzling result of
  // the reader.
  EXPECT_EQ(joined_frames, one_by_one);
  link.send(joined_frames);
  for (const auto& p : payloads) {
    auto m = link.run(reader.next(link.server()));
    EXPECT_EQ(m.kind, relay_ws::Message::Kind::binary);
    EXPECT_EQ(m.data, p);
  }
}

TEST(RelayWebSocket, MasksDifferFromFrameToFrame) {
  std::set<std::array<std::uint8_t, 4>> seen;
  // Past the first bulk draw of keys too.
  for (int i = 0; i < 3000; ++i) seen.insert(relay_ws::new_mask());
  // Among 3000 random 32-bit masks a repeat is very unlikely (about 0.001 expected), so the margin
  // of ten allows for chance, while a block of masks handed out twice would fail.
  EXPECT_GT(seen.size(), 2990u);
}

TEST(RelayWebSocket, FragmentsJoinAndControlFramesInterleave) {
  Loopback link;
  relay_ws::Reader reader(true, 1000);
  // One binary message in three pieces, {1, 2}, {3} and {4, 5}, with a ping after the first.
  link.send(cat({fragment(Opcode::binary, {1, 2}), wsf(Opcode::ping, {9}, kMask), fragment(Opcode::continuation, {3}),
                 wsf(Opcode::continuation, {4, 5}, kMask)}));
  // The ping is returned at once although the message began earlier. The reader must keep {1, 2}
  // until the next call completes the message.
  auto ping = link.run(reader.next(link.server()));
  EXPECT_EQ(ping.kind, relay_ws::Message::Kind::ping);
  EXPECT_EQ(ping.data, Bytes{9});
  auto whole = link.run(reader.next(link.server()));
  EXPECT_EQ(whole.kind, relay_ws::Message::Kind::binary);
  EXPECT_EQ(whole.data, (Bytes{1, 2, 3, 4, 5}));
}

TEST(RelayWebSocket, CloseCarriesCodeAndReason) {
  Loopback link;
  relay_ws::Reader reader(true, 1000);
  link.send(relay_ws::close_frame(4001, "access token refused", kMask));
  link.send(wsf(Opcode::close, {}, kMask));
  auto first = link.run(reader.next(link.server()));
  EXPECT_EQ(first.kind, relay_ws::Message::Kind::close);
  EXPECT_EQ(first.close_code, 4001);
  EXPECT_EQ(first.close_reason, "access token refused");
  // A close without a payload carries no code. 1005 is the value reserved for reporting that, and
  // it is not sent on the wire.
  EXPECT_EQ(link.run(reader.next(link.server())).close_code, 1005);
}

TEST(RelayWebSocket, BrokenFramesFailWithTheirCloseCode) {
  struct Case {
    const char* what;
    Bytes wire;
    std::uint16_t code;
  };
  Bytes with_rsv = wsf(Opcode::binary, {1}, kMask);
  // 0x40 is the first reserved bit, which may be set only when an extension was agreed on.
  with_rsv[0] |= 0x40U;
  Bytes big_ping = wsf(Opcode::ping, Bytes(126, 0), kMask);
  Bytes split_ping = fragment(Opcode::ping, {1});
  // In the raw bytes, 0x83 is a final frame of opcode 3, which is not assigned. 0x82 0xfe 0x03
  // 0xe9 announces a masked payload of 0x03e9 = 1001 bytes, one over the reader's 1000; the
  // fragments of 600 and 401 bytes reach the same total.
  const std::vector<Case> cases = {
      {"unmasked from a client", wsf(Opcode::binary, {1}, std::nullopt), 1002},
      {"reserved bit", with_rsv, 1002},
      {"unknown opcode", {0x83, 0x80, 0, 0, 0, 0}, 1002},
      {"continuation first", wsf(Opcode::continuation, {1}, kMask), 1002},
      {"new message inside a fragmented one", cat({fragment(Opcode::binary, {1}), wsf(Opcode::binary, {2}, kMask)}),
       1002},
      {"control frame over 125 bytes", big_ping, 1002},
      {"fragmented control frame", split_ping, 1002},
      {"close with one byte", wsf(Opcode::close, {3}, kMask), 1002},
      {"text", wsf(Opcode::text, {'h', 'i'}, kMask), 1003},
      // Only the header arrives: the limit is checked before the payload is awaited.
      {"message over the limit", {0x82, 0xfe, 0x03, 0xe9}, 1009},
      {"fragments over the limit",
       cat({fragment(Opcode::binary, Bytes(600, 1)), fragment(Opcode::continuation, Bytes(401, 1))}), 1009},
  };
  for (const auto& c : cases) {
    // A new connection and reader for each case, because a failure leaves the old ones in the
    // middle of a broken frame.
    Loopback link;
    relay_ws::Reader reader(true, 1000);
    link.send(c.wire);
    std::uint16_t got = 0;
    try {
      for (int i = 0; i < 3; ++i) link.run(reader.next(link.server()));
    } catch (const relay_ws::Failure& f) {
      got = f.code;
    }
    EXPECT_EQ(got, c.code) << c.what;
  }
}

TEST(RelayWebSocket, MaskedFrameToTheClientFails) {
  Loopback link;
  // False makes this the client's reader. Masking is for clients to do, so a masked frame from a
  // server is an error.
  relay_ws::Reader reader(false, 1000);
  link.send(wsf(Opcode::binary, {1}, kMask));
  EXPECT_THROW(link.run(reader.next(link.server())), relay_ws::Failure);
}

TEST(RelayWebSocket, HeadStopsAtTheBlankLineAndLeavesTheFrameAfterIt) {
  Loopback link;
  std::string head = "GET /relay HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n\r\n";
  // Head and frame go out in one write and may arrive in one read. What read_head takes in beyond
  // the blank line must stay in the stream for the reader below.
  link.send(cat({Bytes(head.begin(), head.end()), wsf(Opcode::binary, {7}, kMask)}));
  auto h = link.run(relay_ws::read_head(link.server()));
  EXPECT_EQ(h.first_line, "GET /relay HTTP/1.1");
  // The header's value is a list, "keep-alive, Upgrade": one element has to match, and letter case
  // does not count.
  EXPECT_TRUE(h.has_token("connection", "upgrade"));
  EXPECT_TRUE(h.has_token("upgrade", "websocket"));
  relay_ws::Reader reader(true, 10);
  EXPECT_EQ(link.run(reader.next(link.server())).data, Bytes{7});
}

}  // namespace
