// Peer frames of the sync protocols over scripted stream halves.
#include "tr_sync/frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "byte_streams.hpp"
#include "tr_test.hpp"

namespace {

using tr_test::Bytes;
using tr_test::header_of;
using End = tr_test::ScriptedRecv::End;

// The wire is 15 + 4 + 11 = 30 bytes: a four-byte header before payloads of 11, 0 and 7 bytes.
// One-byte pieces make the reader assemble both headers and payloads over many reads.
TEST(SyncFrame, WrittenPayloadsReadBackInOrderThroughOneByteReads) {
  // The second payload holds what looks like a header; the empty frame in between is a frame of its own.
  const std::vector<Bytes> payloads = {tr_test::bytes_of("{\"hello\":1}"), {}, {0, 0, 0, 9, 0xff, 0, 1}};
  tr_test::RecordingSend out;
  for (const auto& p : payloads) tr_sync::write_frame(out, p);
  Bytes wire = out.all();
  std::vector<Bytes> pieces;
  for (auto b : wire) pieces.push_back({b});
  tr_test::ScriptedRecv in(pieces, End::finish);
  for (const auto& p : payloads) EXPECT_EQ(tr_sync::read_frame(in), p);
  // The frames used up the wire exactly, with nothing left over.
  EXPECT_EQ(in.consumed, wire.size());
}

// Two frames make three writes, because the empty one is only its header. The length is four
// bytes, most significant first.
TEST(SyncFrame, WriterSendsHeaderThenPayloadAndNoPayloadWriteForAnEmptyFrame) {
  tr_test::RecordingSend out;
  tr_sync::write_frame(out, tr_test::bytes_of("abc"));
  tr_sync::write_frame(out, {});
  ASSERT_EQ(out.writes.size(), 3U);
  EXPECT_EQ(out.writes[0], (Bytes{0, 0, 0, 3}));
  EXPECT_EQ(out.writes[1], tr_test::bytes_of("abc"));
  EXPECT_EQ(out.writes[2], (Bytes{0, 0, 0, 0}));
}

// The limit itself, 64 * 1024 * 1024 = 67108864, is accepted and one more is refused.
TEST(SyncFrame, LimitIsSixtyFourMebibytesAndALargerHeaderReadsNothingMore) {
  Bytes big(tr_sync::kMaxFrame, 7);
  tr_test::ScriptedRecv ok({header_of(tr_sync::kMaxFrame), big}, End::finish);
  EXPECT_EQ(tr_sync::read_frame(ok).size(), tr_sync::kMaxFrame);

  tr_test::ScriptedRecv over({header_of(tr_sync::kMaxFrame + 1), Bytes(16, 1)}, End::finish);
  EXPECT_EQ(tr_test::error_of([&] { tr_sync::read_frame(over); }), "message too large (67108865 bytes)");
  // Only the header was taken; the 16 bytes behind it stay unread, so the refusal comes before any
  // of the payload.
  EXPECT_EQ(over.consumed, 4U);
}

// The count tells where the stream ended: "of 4" is inside the header, "of 5" inside the payload.
// A reset gives the transport's own error instead of a count. For read_frame, an end before the
// first byte is an error too.
TEST(SyncFrame, EndOrResetInsideAFrameIsPeerClosedWithTheCause) {
  struct Case {
    std::vector<Bytes> pieces;
    End end;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, End::finish, "peer closed the stream: the stream ended after 0 of 4 bytes"},
      {{{0, 0}}, End::finish, "peer closed the stream: the stream ended after 2 of 4 bytes"},
      {{header_of(5), {1, 2}}, End::finish, "peer closed the stream: the stream ended after 2 of 5 bytes"},
      {{{0}}, End::reset, "peer closed the stream: stream reset by peer"},
      {{header_of(5), {1}}, End::reset, "peer closed the stream: stream reset by peer"},
  };
  for (const auto& c : cases) {
    tr_test::ScriptedRecv in(c.pieces, c.end);
    EXPECT_EQ(tr_test::error_of([&] { tr_sync::read_frame(in); }), c.error);
  }
}

// Unlike read_frame, read_frame_or_end takes an end before the first header byte as a clean end
// and gives no payload. The same six-byte frame passes with a limit of 6 and fails with 5, and
// only the wording of the errors depends on the word set.
TEST(SyncFrame, OneCodecReadsEachProtocolsFramesWithItsCallersLimitAndItsWords) {
  struct Case {
    std::vector<Bytes> pieces;
    std::uint32_t limit;
    std::optional<Bytes> payload;  // none: the clean end, or the error below
    std::string peer_error;
    std::string json_error;
  };
  const std::string none = "(no error)";
  const std::vector<Case> cases = {
      {{}, 5, std::nullopt, none, none},
      {{header_of(5), {1, 2, 3, 4, 5}}, 5, Bytes{1, 2, 3, 4, 5}, none, none},
      {{header_of(6), Bytes(6, 1)}, 6, Bytes(6, 1), none, none},
      {{header_of(6), Bytes(6, 1)}, 5, std::nullopt, "message too large (6 bytes)", "frame too large (6 bytes)"},
      {{header_of(5), {1, 2}},
       5,
       std::nullopt,
       "peer closed the stream: the stream ended after 2 of 5 bytes",
       "connection lost: the stream ended after 2 of 5 bytes"},
  };
  for (const auto& c : cases) {
    for (const auto* words : {&tr_sync::kPeerFrameWords, &tr_sync::kJsonFrameWords}) {
      // The word sets are told apart by address, which works because the loop points at the two
      // objects themselves.
      const std::string& want = words == &tr_sync::kPeerFrameWords ? c.peer_error : c.json_error;
      tr_test::ScriptedRecv in(c.pieces, End::finish);
      std::optional<Bytes> got;
      const std::string error = tr_test::error_of([&] { got = tr_sync::read_frame_or_end(in, c.limit, *words); });
      EXPECT_EQ(error, want) << words->too_large;
      // After an expected error there is no payload to compare. Without one, an empty optional
      // stands for the clean end.
      if (want == none) {
        EXPECT_EQ(got, c.payload) << words->too_large;
      }
    }
  }
}

// A failed write must not be dressed in the "peer closed the stream" words that reads use.
TEST(SyncFrame, RefusedWriteGivesTheTransportErrorUnchanged) {
  tr_test::RecordingSend out;
  out.refuse = true;
  EXPECT_EQ(tr_test::error_of([&] { tr_sync::write_frame(out, tr_test::bytes_of("x")); }), "stream stopped by peer");
}

}  // namespace

namespace {

// Hands out the bytes it holds and remembers the largest read it was asked for.
class WatchedRecv : public tr_sync::RecvStream {
 public:
  explicit WatchedRecv(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::size_t read_some(std::span<std::uint8_t> into) override {
    // Records the size of the buffer offered, not the bytes delivered, since the buffer shows how
    // much memory the reader set aside.
    largest = std::max(largest, into.size());
    // Once the bytes are used up this is 0, which the reader takes as the end of the stream.
    const std::size_t n = std::min(into.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, into.begin());
    at_ += n;
    return n;
  }
  std::size_t largest = 0;

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

// Allocating the announced length at once would let a four-byte header claim 64 MiB. The buffer
// offered to the stream must stay within 64 KiB here.
TEST(SyncFrame, AnAnnouncedLengthCostsMemoryOnlyAsTheBytesArrive) {
  // A peer announces 64 MiB and sends ten bytes: the reader never asks for more than its first step.
  Bytes wire = header_of(tr_sync::kMaxFrame);
  wire.resize(wire.size() + 10, 1);
  WatchedRecv in(wire);
  EXPECT_EQ(tr_test::error_of([&] { tr_sync::read_frame(in); }),
            "peer closed the stream: the stream ended after 10 of 67108864 bytes");
  EXPECT_LE(in.largest, 64U * 1024U);

  // A whole large frame still arrives byte for byte.
  Bytes payload(3 * 1024 * 1024 + 5);
  // The values repeat only every 256 bytes, so most misplaced or lost pieces show up. The length,
  // 48 * 64 KiB + 5, also leaves a short last piece if the reader goes in 64 KiB steps.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  Bytes whole = header_of(static_cast<std::uint32_t>(payload.size()));
  whole.insert(whole.end(), payload.begin(), payload.end());
  WatchedRecv big(whole);
  EXPECT_EQ(tr_sync::read_frame(big), payload);
}

}  // namespace
