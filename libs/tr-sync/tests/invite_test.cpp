// Pairing codes, links and their QR codes.
#include "tr_sync/invite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "tr_test.hpp"

namespace {

using tr_sync::Invite;

// The address and token are fixed, so two samples with the same arguments are equal and give the
// same expected texts.
Invite sample(std::optional<std::string> relay_token = std::nullopt, std::string name = "laptop") {
  return Invite{
      tr_net::EndpointAddr::parse_json(
          R"({"id":"3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29","addrs":[{"Relay":"https://relay.example/"},{"Ip":"192.168.1.5:4433"}]})"),
      "0123456789abcdef0123456789abcdef", std::move(name), std::move(relay_token)};
}

// The JSON text inside a code.
std::string payload_of(const std::string& code) {
  // Skips the four characters of "tr1." and maps the URL alphabet back to the standard one for the
  // decoder.
  std::string b64 = code.substr(4);
  std::replace(b64.begin(), b64.end(), '-', '+');
  std::replace(b64.begin(), b64.end(), '_', '/');
  return tr_test::base64_decode(b64);
}

// A code carrying any JSON text.
std::string code_of(std::string_view prefix, const std::string& json_text) {
  // Encode through the same alphabet: standard Base64 of the text, turned into base64url without padding.
  static constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : json_text) {
    // At most four bits are left over from the byte before, so only the low 12 bits matter and the
    // older ones may be shifted out.
    acc = (acc << 8U) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kStd[(acc >> static_cast<unsigned>(bits)) & 63U];
    }
  }
  // Left-over bits are filled up with zeros on the right. The single byte "A", 01000001, gives
  // 010000 and then 01 + 0000, both 16, so "QQ".
  if (bits > 0) out += kStd[(acc << static_cast<unsigned>(6 - bits)) & 63U];
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return std::string(prefix) + out;
}

// The ordered parser keeps the keys as they stand in the text; the default one would sort them and
// hide a changed order.
TEST(PairingCode, EncodesTheInviteAsCompactJsonInDeclaredOrder) {
  const auto plain = nlohmann::ordered_json::parse(payload_of(sample().encode()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : plain.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"addr", "token", "name"}));
  // None of the sample's values contains a space, so any space found would come from the layout.
  EXPECT_EQ(payload_of(sample().encode()).find(' '), std::string::npos);

  // With a relay token the key is added at the end; without one it is absent, not null.
  const auto with = nlohmann::ordered_json::parse(payload_of(sample("rt").encode()));
  keys.clear();
  for (const auto& [k, v] : with.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"addr", "token", "name", "relay_token"}));
  EXPECT_EQ(with["addr"].dump(), sample().addr.to_json());

  const std::string code = sample().encode();
  EXPECT_TRUE(code.starts_with("tr1."));
  EXPECT_TRUE(std::regex_match(code.substr(4), std::regex("[A-Za-z0-9_-]+")));
}

// Blanks around the text are dropped, including the ideographic space U+3000, which an ASCII trim
// would miss. In a text with several "#pair=" marks the last one counts. The prefix "eg1." is
// accepted for the same body.
TEST(PairingCode, DecodesBackAnyFormTheUserMayPaste) {
  const Invite unicode = sample("tok", "Zoë’s ноутбук 🖥");
  const std::string code = unicode.encode();
  const std::vector<std::string> forms = {
      code,
      "  \n" + code + "\r\n\t",
      unicode.link("https://phone.example/app"),
      "\u3000see https://x/#pair=junk#pair=" + code + "  ",
      "eg1." + code.substr(4),
  };
  for (const auto& f : forms) EXPECT_EQ(Invite::decode(f), unicode) << f;
}

// The message depends on the prefix. Without an exact, lower-case "tr1." the text is not a code at
// all; with it, any fault in the Base64 or the JSON makes the code damaged. That covers padding,
// the standard alphabet's '+' and '/', a blank inside, a missing or repeated token, and text after
// the object.
TEST(PairingCode, RefusesWhatIsNotACodeOrIsDamaged) {
  const std::string body = sample().encode().substr(4);
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "not a pairing code"},
      {"tr1", "not a pairing code"},
      {"TR1." + body, "not a pairing code"},
      {"tr2." + body, "not a pairing code"},
      {"hello world", "not a pairing code"},
      {"tr1.", "pairing code is damaged"},
      {"tr1." + body + "=", "pairing code is damaged"},
      {"tr1.+" + body.substr(1), "pairing code is damaged"},
      {"tr1./" + body.substr(1), "pairing code is damaged"},
      {"tr1." + body.substr(0, 10) + " " + body.substr(10), "pairing code is damaged"},
      {"tr1.A", "pairing code is damaged"},
      // "QR" decodes to one byte only when the unused bits are zero: "QQ" is canonical, "QR" is not.
      {"tr1.QR", "pairing code is damaged"},
      {code_of(
           "tr1.",
           R"({"addr":{"id":"3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29","addrs":[]},"name":"x"})"),
       "pairing code is damaged"},
      {code_of(
           "tr1.",
           R"({"addr":{"id":"3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29","addrs":[]},"token":"t","token":"u","name":"x"})"),
       "pairing code is damaged"},
      {code_of(
           "tr1.",
           R"({"addr":{"id":"3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29","addrs":[]},"token":"t","name":"x"} x)"),
       "pairing code is damaged"},
      {code_of("tr1.", "[1,2"), "pairing code is damaged"},
  };
  for (const auto& c : cases) {
    // This compares the outermost message alone, while error_of below gives the whole chain with
    // its causes.
    EXPECT_EQ(tr_test::message_of([&] { Invite::decode(c.text); }), c.message) << c.text;
  }
  // The reader's own error is the cause of a damaged code.
  const std::string chain = tr_test::error_of([&] { Invite::decode("tr1." + body + "="); });
  EXPECT_TRUE(chain.starts_with("pairing code is damaged: ")) << chain;
}

// The third text also changes the order of the keys, adds blanks and puts a nested value under an
// unknown key, which must be skipped as a whole.
TEST(PairingCode, RelayTokenNullOrMissingIsNoneAndUnknownKeysAreSkipped) {
  const std::string addr =
      R"({"id":"3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29","addrs":[{"Ip":"10.0.0.1:1"}]})";
  const std::vector<std::string> texts = {
      R"({"addr":)" + addr + R"(,"token":"t","name":"n","relay_token":null})",
      R"({"addr":)" + addr + R"(,"token":"t","name":"n"})",
      R"({ "later":[1,{"a":2}], "addr":)" + addr + R"(, "name":"n" , "token":"t" })",
  };
  for (const auto& t : texts) {
    const Invite i = Invite::decode(code_of("tr1.", t));
    EXPECT_EQ(i.token, "t");
    EXPECT_EQ(i.name, "n");
    EXPECT_EQ(i.relay_token, std::nullopt);
    // The address must come through decoding and writing without a change.
    EXPECT_EQ(i.addr.to_json(), addr);
  }
  EXPECT_EQ(Invite::decode(code_of("tr1.", R"({"addr":)" + addr + R"(,"token":"t","name":"n","relay_token":"r"})"))
                .relay_token,
            "r");
}

// Blanks around the base and all its trailing slashes go before one slash is added. An empty base
// and "///" therefore both give a link that starts with "/#pair=".
TEST(PairingCode, LinkHasOneSlashBeforeTheCode) {
  const Invite i = sample();
  const std::string code = i.encode();
  struct Case {
    std::string base;
    std::string link;
  };
  const std::vector<Case> cases = {
      {"https://app.example", "https://app.example/#pair=" + code},
      {"https://app.example//", "https://app.example/#pair=" + code},
      {"  https://app.example/web/ \n", "https://app.example/web/#pair=" + code},
      {"", "/#pair=" + code},
      {"///", "/#pair=" + code},
  };
  for (const auto& c : cases) EXPECT_EQ(i.link(c.base), c.link) << c.base;
}

// The dark modules of an SVG picture, by the squares of its path.
std::vector<std::pair<int, int>> svg_squares(const std::string& svg, int& size, int& module) {
  std::smatch m;
  // The picture is square: one pattern reads width and height, and the height must equal the
  // width.
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
  size = std::stoi(m[1]);
  EXPECT_EQ(m[2], m[1]);
  EXPECT_TRUE(svg.starts_with("<?xml"));
  EXPECT_NE(svg.find(R"(fill="#fff")"), std::string::npos);
  EXPECT_NE(svg.find(R"(fill="#000")"), std::string::npos);
  std::vector<std::pair<int, int>> out;
  // Each dark module is a path step such as "M36 36h9": its left edge, its top edge and its width
  // in pixels.
  const std::regex square(R"(M(\d+) (\d+)h(\d+))");
  module = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
    module = std::stoi((*it)[3]);
    // Dividing by the module's width turns pixels into module positions that include the quiet
    // zone: "M36 36h9" becomes (4, 4).
    out.emplace_back(std::stoi((*it)[1]) / module, std::stoi((*it)[2]) / module);
  }
  return out;
}

// The dark modules of the terminal picture.
std::vector<std::pair<int, int>> text_modules(const std::string& text, std::vector<std::string>& lines) {
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::pair<int, int>> out;
  for (std::size_t y = 0; y < lines.size(); ++y) {
    const std::string& line = lines[y];
    int x = 0;
    // x counts columns and i counts bytes. They differ because a block character takes three bytes
    // in UTF-8 and a space takes one.
    for (std::size_t i = 0; i < line.size(); ++x) {
      if (line[i] == ' ') {
        ++i;
        continue;
      }
      const std::string glyph = line.substr(i, 3);
      // One text line shows two rows of modules. The upper half block or the full block marks row
      // 2y; the lower half block or the full block marks row 2y + 1.
      if (glyph == "\u2580" || glyph == "\u2588") out.emplace_back(x, int(2 * y));
      if (glyph == "\u2584" || glyph == "\u2588") out.emplace_back(x, int(2 * y + 1));
      i += 3;
    }
  }
  // Sorted by column and then row, as the binary searches and the comparison with the SVG's
  // modules need.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PairingCode, QrPicturesOfAVersionOneSymbol) {
  // Up to 14 bytes fit version 1 at level M: 21 modules and a quiet zone of 4.
  int size = 0;
  int module = 0;
  auto squares = svg_squares(tr_sync::qr_svg_of("HELLO"), size, module);
  // 21 modules and two quiet zones of 4 make 29. At 9 pixels each that is 261, while 8 pixels
  // would give 232, short of the 240 that the next test works with.
  EXPECT_EQ(size, 261);
  EXPECT_EQ(module, 9);
  std::vector<std::string> lines;
  auto dark = text_modules(tr_sync::qr_text_of("HELLO"), lines);
  // 29 rows at two to a line need 15 lines, and the last line has only its upper half in use.
  ASSERT_EQ(lines.size(), 15U);
  EXPECT_EQ(tr_sync::qr_text_of("HELLO").back(), ' ');  // no line end after the last line
  EXPECT_EQ(lines.back().find("\u2584"), std::string::npos);
  EXPECT_EQ(lines.back().find("\u2588"), std::string::npos);
  std::sort(squares.begin(), squares.end());
  // Both pictures must show the same modules, whatever their format.
  EXPECT_EQ(squares, dark);
  // The finder pattern in the top-left corner, right inside the quiet zone.
  for (int k = 0; k < 7; ++k) {
    // These are the top and left edges of the 7 by 7 finder, which starts at (4, 4). The module at
    // (5, 5) lies in its light ring.
    EXPECT_TRUE(std::binary_search(dark.begin(), dark.end(), std::pair{4 + k, 4}));
    EXPECT_TRUE(std::binary_search(dark.begin(), dark.end(), std::pair{4, 4 + k}));
  }
  EXPECT_FALSE(std::binary_search(dark.begin(), dark.end(), std::pair{5, 5}));
  // Row 3 is the last row of the quiet zone above the symbol, so all 29 columns are light.
  for (int x = 0; x < 29; ++x) EXPECT_FALSE(std::binary_search(dark.begin(), dark.end(), std::pair{x, 3}));
  for (const auto& l : lines) EXPECT_EQ(l.substr(0, 4), "    ");
}

TEST(PairingCode, QrOfACodeScalesToTheSmallestWholeModuleAndTooLongTextFails) {
  const Invite i = sample("relay-token");
  int size = 0;
  int module = 0;
  std::vector<std::string> lines;
  const auto dark = text_modules(i.qr_text(), lines);
  // A symbol with its quiet zone has an odd number of rows, so the last line counts for one row
  // only: 15 lines give 29.
  const int w = static_cast<int>(lines.size()) * 2 - 1;
  // QR symbols grow by 4 modules a side with each version, starting from 21, so what remains after
  // the quiet zones must fit that series.
  EXPECT_EQ((w - 8 - 21) % 4, 0) << w;
  auto squares = svg_squares(i.qr_svg(), size, module);
  // 240 / w rounded up, the smallest whole module that makes the picture at least 240 pixels wide.
  // For w = 61 that is 4, giving 244.
  EXPECT_EQ(module, (240 + w - 1) / w);
  EXPECT_EQ(size, w * module);
  std::sort(squares.begin(), squares.end());
  EXPECT_EQ(squares, dark);
  EXPECT_NE(i.link_qr_svg("https://app.example"), i.qr_svg());

  // Even the largest QR symbol at the lowest correction level holds no more than 2953 bytes, so
  // both formats must refuse 4000.
  const std::string huge(4000, 'x');
  EXPECT_EQ(tr_test::error_of([&] { tr_sync::qr_svg_of(huge); }), "data too long");
  EXPECT_EQ(tr_test::error_of([&] { tr_sync::qr_text_of(huge); }), "data too long");
}

}  // namespace
