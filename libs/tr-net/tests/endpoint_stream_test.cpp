// A stream's receive buffer, send queue and their accounting, without a connection.
#include "endpoint_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>

namespace tr_net::detail {
namespace {

std::vector<std::uint8_t> sequence(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) * 7 + (from + i) / 251);
  return out;
}

TEST(StreamBuffer, StreamIdsTellWhoOpenedThemAndTheirKind) {
  const struct {
    std::int64_t id;
    bool bidi;
    bool remote_for_server;
  } cases[] = {{0, true, true},   {1, true, false}, {2, false, true},
               {3, false, false}, {4, true, true},  {9, true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_bidi(c.id), c.bidi) << c.id;
    EXPECT_EQ(remote_initiated(true, c.id), c.remote_for_server) << c.id;
    EXPECT_EQ(remote_initiated(false, c.id), !c.remote_for_server) << c.id;
  }
}

TEST(StreamBuffer, BytesAreReadInTheOrderTheyCameAcrossTheBufferBeingCompacted) {
  StreamState s(0);
  std::vector<std::uint8_t> read;
  std::size_t given = 0;
  int compacted = 0;
  // Each round reads a little less than came, so bytes always wait while the read position passes the point where
  // the buffer drops what was read.
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 1000 + static_cast<std::size_t>(round % 7) * 613;
    const std::size_t before = s.recv_pos;
    s.receive(sequence(n, given), false);
    if (s.recv_pos < before) ++compacted;
    given += n;
    s.take(read, n - 37);
  }
  EXPECT_GT(compacted, 0);
  EXPECT_LT(s.recv.size(), 3u * 65536) << "bytes already read were kept";
  s.receive({}, true);
  while (s.take(read, 4096) > 0) {
  }
  EXPECT_TRUE(s.fin);
  EXPECT_EQ(read, sequence(given));
  EXPECT_EQ(s.available(), 0u);
}

TEST(StreamBuffer, ReadingEarnsCreditForExactlyTheBytesTaken) {
  StreamState s(0);
  s.receive(sequence(1000), false);
  std::vector<std::uint8_t> out{42};
  EXPECT_EQ(s.take(out, 300), 300u);
  EXPECT_EQ(s.credit, 300u);
  EXPECT_EQ(s.available(), 700u);
  EXPECT_EQ(s.take(out, 5000), 700u);
  EXPECT_EQ(s.credit, 1000u);
  EXPECT_EQ(s.take(out, 10), 0u);
  EXPECT_EQ(s.credit, 1000u);
  // What was in `out` stays before what was taken.
  ASSERT_EQ(out.size(), 1001u);
  EXPECT_EQ(out[0], 42);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end()), sequence(1000));
}

TEST(StreamBuffer, WritesAreQueuedOnlyUpToTheWindowOfUnacknowledgedBytes) {
  StreamState s(0);
  constexpr std::uint64_t kWindow = 1000;
  EXPECT_EQ(s.queue(sequence(600), kWindow), 600u);
  EXPECT_EQ(s.queue(sequence(600, 600), kWindow), 400u);
  EXPECT_EQ(s.queue(sequence(10, 1000), kWindow), 0u);
  EXPECT_EQ(s.unacked(), 1000u);
  EXPECT_EQ(s.write_end(), 1000u);
  // An acknowledgment opens the window by what it covers, and drops only the chunks it covers whole.
  s.on_acked(0, 500);
  EXPECT_EQ(s.unacked(), 500u);
  ASSERT_EQ(s.send.size(), 2u);
  EXPECT_EQ(s.queue(sequence(800, 1000), kWindow), 500u);
  s.on_acked(0, 600);
  ASSERT_EQ(s.send.size(), 2u);
  EXPECT_EQ(s.send.front().offset, 600u);
  // A late report of a shorter prefix changes nothing.
  s.on_acked(0, 100);
  EXPECT_EQ(s.acked, 600u);
  s.on_acked(600, 900);
  EXPECT_TRUE(s.send.empty());
  EXPECT_EQ(s.unacked(), 0u);
  EXPECT_TRUE(s.delivered());
}

std::vector<std::uint8_t> joined(const ngtcp2_vec* vecs, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), vecs[i].base, vecs[i].base + vecs[i].len);
  return out;
}

TEST(StreamBuffer, PendingBytesStartWhereSendingStoppedAndTheFinishGoesOnlyWithTheLast) {
  StreamState s(0);
  for (std::size_t i = 0; i < 10; ++i) s.queue(sequence(100, i * 100), 1u << 20);
  s.fin_requested = true;
  std::array<ngtcp2_vec, 8> vecs{};
  // Ten chunks do not fit in eight pieces: the finish waits for the last two.
  auto p = s.pending(vecs);
  EXPECT_EQ(p.nvecs, 8u);
  EXPECT_FALSE(p.fin);
  EXPECT_EQ(joined(vecs.data(), p.nvecs), sequence(800));
  // ngtcp2 took 250 bytes, ending inside the third chunk.
  s.on_written(250, false);
  p = s.pending(vecs);
  EXPECT_EQ(p.nvecs, 8u);
  EXPECT_TRUE(p.fin);
  EXPECT_EQ(joined(vecs.data(), p.nvecs), sequence(750, 250));
  EXPECT_TRUE(s.send_pending());
  s.on_written(750, true);
  EXPECT_TRUE(s.fin_sent);
  EXPECT_FALSE(s.send_pending());
  // Finished and acknowledged still is not delivered: ngtcp2 shows the finish acknowledged by closing the stream.
  s.on_acked(0, 1000);
  EXPECT_FALSE(s.delivered());
  s.closed = true;
  EXPECT_TRUE(s.delivered());
}

TEST(StreamBuffer, FinishTakenWithSomeBytesLeftIsNotSent) {
  StreamState s(0);
  s.queue(sequence(100), 1u << 20);
  s.fin_requested = true;
  s.on_written(60, true);
  EXPECT_FALSE(s.fin_sent);
  EXPECT_TRUE(s.send_pending());
  std::array<ngtcp2_vec, 8> vecs{};
  const auto p = s.pending(vecs);
  EXPECT_TRUE(p.fin);
  EXPECT_EQ(joined(vecs.data(), p.nvecs), sequence(40, 60));
}

TEST(StreamBuffer, ASendingSideThatEndedHasNothingPendingAndCountsAsDelivered) {
  const struct {
    const char* name;
    void (*end)(StreamState&);
  } cases[] = {
      {"stopped by the peer", [](StreamState& s) { s.stopped = 7; }},
      {"reset here", [](StreamState& s) { s.local_reset = true; }},
      {"closed", [](StreamState& s) { s.closed = true; }},
  };
  for (const auto& c : cases) {
    StreamState s(0);
    s.queue(sequence(100), 1u << 20);
    EXPECT_TRUE(s.send_pending()) << c.name;
    EXPECT_FALSE(s.delivered()) << c.name;
    c.end(s);
    EXPECT_FALSE(s.send_pending()) << c.name;
    EXPECT_TRUE(s.delivered()) << c.name;
  }
  StreamState finish_only(0);
  finish_only.fin_requested = true;
  EXPECT_TRUE(finish_only.send_pending());
}

}  // namespace
}  // namespace tr_net::detail
