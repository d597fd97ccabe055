// JSON frames of the remote protocols over scripted stream halves.
#include "tr_sync/frame.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "byte_streams.hpp"
#include "tr_test.hpp"

namespace {

using tr_test::Bytes;
using tr_test::header_of;
using End = tr_test::ScriptedRecv::End;
namespace json = tr_core::json;

// A frame goes out as two writes, first a four-byte length and then the body, so the recorder
// holds exactly two entries.
TEST(JsonFrame, ValueIsWrittenCompactAfterItsLength) {
  tr_test::RecordingSend out;
  tr_sync::write_json_frame(out, json::parse(R"({ "a" : 1 })"));
  ASSERT_EQ(out.writes.size(), 2U);
  // The length is big-endian and counts the compact body alone: {"a":1} is 7 bytes, the spaces of
  // the parsed text being gone.
  EXPECT_EQ(out.writes[0], (Bytes{0, 0, 0, 7}));
  EXPECT_EQ(out.writes[1], tr_test::bytes_of(R"({"a":1})"));
}

TEST(JsonFrame, FramesReadBackInOrderAndAFinishBetweenFramesIsTheEnd) {
  tr_test::RecordingSend out;
  tr_sync::write_json_frame(out, json::parse(R"({"type":"hello","n":[1,2]})"));
  json::Ordered second;
  second["z"] = "last";
  second["a"] = true;
  tr_sync::write_json_frame(out, second);
  Bytes wire = out.all();
  std::vector<Bytes> pieces;
  // Pieces of three bytes split even the four-byte header, so the reader has to keep reading until
  // each part is whole. The last piece may be shorter, hence the std::min below.
  for (std::size_t i = 0; i < wire.size(); i += 3) {
    pieces.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(i),
                        wire.begin() + static_cast<std::ptrdiff_t>(std::min(i + 3, wire.size())));
  }
  tr_test::ScriptedRecv in(pieces, End::finish);
  EXPECT_EQ(tr_sync::read_json_frame(in), json::parse(R"({"type":"hello","n":[1,2]})"));
  EXPECT_EQ(tr_sync::read_json_frame(in), json::parse(R"({"z":"last","a":true})"));
  // No byte of a further header has arrived, so the finish gives an empty optional and not an
  // error.
  EXPECT_EQ(tr_sync::read_json_frame(in), std::nullopt);
}

TEST(JsonFrame, LimitIsSixteenMebibytesAndALargerHeaderReadsNothingMore) {
  // A JSON string of exactly the limit: quotes around filler.
  Bytes body(tr_sync::kMaxJsonFrame, 'x');
  // The quotes replace filler bytes, since adding them would put the body two bytes over the
  // limit. The parsed string is therefore two shorter than the frame.
  body.front() = '"';
  body.back() = '"';
  tr_test::ScriptedRecv ok({header_of(tr_sync::kMaxJsonFrame), body}, End::finish);
  auto value = tr_sync::read_json_frame(ok);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->get<std::string>().size(), tr_sync::kMaxJsonFrame - 2);

  // Eight body bytes are on offer after the header, so a count of 4 consumed shows that the
  // refusal came from the header alone.
  tr_test::ScriptedRecv over({header_of(tr_sync::kMaxJsonFrame + 1), Bytes(8, '1')}, End::finish);
  EXPECT_EQ(tr_test::error_of([&] { tr_sync::read_json_frame(over); }), "frame too large (16777217 bytes)");
  EXPECT_EQ(over.consumed, 4U);
}

TEST(JsonFrame, EndOrResetInsideAFrameIsConnectionLost) {
  struct Case {
    std::vector<Bytes> pieces;
    End end;
    std::string error;
  };
  // The counts run across pieces but start afresh for the body: one byte and then two give 3 of 4,
  // and a cut body gives 4 of 7 without its header. A reset is an error even before the first
  // byte, where a finish would be a clean end.
  const std::vector<Case> cases = {
      {{{0, 0}}, End::finish, "connection lost: the stream ended after 2 of 4 bytes"},
      {{{0}, {0, 0}}, End::finish, "connection lost: the stream ended after 3 of 4 bytes"},
      {{header_of(7), tr_test::bytes_of("{\"a\"")},
       End::finish,
       "connection lost: the stream ended after 4 of 7 bytes"},
      {{}, End::reset, "connection lost: stream reset by peer"},
      {{{0, 0, 0}}, End::reset, "connection lost: stream reset by peer"},
      {{header_of(7), {'{'}}, End::reset, "connection lost: stream reset by peer"},
  };
  for (const auto& c : cases) {
    tr_test::ScriptedRecv in(c.pieces, c.end);
    EXPECT_EQ(tr_test::error_of([&] { tr_sync::read_json_frame(in); }), c.error);
  }
}

TEST(JsonFrame, EmptyOrBrokenBodyIsTheJsonReadersError) {
  // A header of zero still announces a frame: its empty body goes to the parser and is not taken
  // for the end of the stream.
  for (const Bytes& body : {Bytes{}, tr_test::bytes_of("{\"a\":")}) {
    Bytes head = header_of(static_cast<std::uint32_t>(body.size()));
    tr_test::ScriptedRecv in({head, body}, End::finish);
    std::string error = tr_test::error_of([&] { tr_sync::read_json_frame(in); });
    std::string direct = tr_test::error_of(
        [&] { json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())); });
    // Without this check the comparison below would also pass if both calls succeeded.
    EXPECT_NE(error, "(no error)");
    EXPECT_EQ(error, direct);
  }
}

TEST(JsonFrame, AGivenLimitRefusesALargerHeaderBeforeItsBody) {
  // The limit is inclusive and counts the quotes: "abc" is 5 bytes and passes, "abcd" is 6 and
  // does not.
  tr_test::ScriptedRecv ok({header_of(5), tr_test::bytes_of(R"("abc")")}, End::finish);
  EXPECT_EQ(tr_sync::read_json_frame(ok, 5), json::Value("abc"));
  tr_test::ScriptedRecv over({header_of(6), tr_test::bytes_of(R"("abcd")")}, End::finish);
  EXPECT_EQ(tr_test::error_of([&] { tr_sync::read_json_frame(over, 5); }), "frame too large (6 bytes)");
  EXPECT_EQ(over.consumed, 4U);
}

// `count` copies of the item between brackets, comma-separated.
std::string list_of(std::string_view item, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out + "]";
}

TEST(JsonFrame, ABodyThatWouldReadIntoAFarLargerTreeIsRefusedBeforeTheParse) {
  struct Case {
    std::string body;
    bool fits;
  };
  // The number of objects alone does not decide: 100,000 empty ones are refused, while as many
  // with three fields each pass. Brackets inside a string do not count, even after an escaped
  // quote, which leaves the string open.
  const std::vector<Case> cases = {
      {list_of("{}", 100'000), false},
      {list_of(R"({"a":1})", 100'000), false},
      {list_of("[]", 100'000), false},
      {list_of("0", 100'000), true},
      {list_of(R"({"role":"link","name":"Home","ref":"e12"})", 100'000), true},
      {"\"" + list_of("{}", 100'000) + "\"", true},
      {"\"\\\"" + list_of("{}", 100'000) + "\"", true},
      {list_of("[[[[{}]]]]", 100), true},
  };
  for (const auto& c : cases) {
    // The failure text is cut to 40 characters because the longest body runs to about 4 MB.
    EXPECT_EQ(tr_sync::tree_fits(c.body), c.fits) << c.body.substr(0, 40);
    tr_test::ScriptedRecv in({header_of(static_cast<std::uint32_t>(c.body.size())), tr_test::bytes_of(c.body)},
                             End::finish);
    const std::string error = tr_test::error_of([&] { tr_sync::read_json_frame(in); });
    if (c.fits) {
      EXPECT_EQ(error, "(no error)") << c.body.substr(0, 40);
    } else {
      // The size named is the body's without its header, so 100,000 times {} gives 200,000 +
      // 99,999 commas + 2 brackets = 300001.
      EXPECT_EQ(error, fmt::format("frame holds too many values ({} bytes)", c.body.size()));
    }
  }
}

}  // namespace
