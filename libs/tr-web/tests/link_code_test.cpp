// Browser connection codes and the relay rules built on them.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tr_core/base/base64.hpp"
#include "tr_net/keys.hpp"
#include "tr_test.hpp"
#include "tr_web/link_code.hpp"
#include "tr_web/relays.hpp"

namespace {

using tr_web::LinkCode;

// Wraps JSON text into connection codes and checks how they decode, which message a bad one gets
// and what the relay rules make of the addresses inside. One helper encodes any text, valid or
// not, and another supplies the valid surroundings of an address list, so that a case changes just
// the part it tests. The key comes from a fixed seed, which keeps the id the same from run to run.
const std::string kId = tr_net::SecretKey::from_seed(std::vector<std::uint8_t>(32, 7)).public_key().to_string();

std::string code_of(const std::string& json) { return "trb1." + tr_core::base64::encode_url(json); }

// Both arguments go in as raw text, so a case can pass addresses or an id that must be refused.
std::string object(const std::string& addrs, const std::string& id = kId) {
  return R"({"addr":{"id":")" + id + R"(","addrs":)" + addrs + R"(},"token":"tok-1","name":"Work Chrome"})";
}

// Expects an even number of hex digits, two for each byte.
std::string base32_of(const std::string& hex) {
  // RFC 4648 base32 of the 32 bytes, lower case, unpadded.
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  const char* alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  unsigned acc = 0;
  unsigned bits = 0;
  for (auto b : bytes) {
    // Old bits may shift out at the top of the accumulator; at most 12 are still needed, and
    // unsigned overflow is well defined.
    acc = (acc << 8U) | b;
    bits += 8;
    // For the single byte ff, the top five bits give "7" and three bits stay behind for the next
    // byte or the tail.
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31U];
    }
  }
  // The leftover bits are padded with zeros on the right: 111 becomes 11100, which is 28 or "4". A
  // 32-byte key leaves one bit after 51 characters, so it takes 52.
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31U];
  return out;
}

TEST(LinkCode, DecodesTheCodeAndItsAddressesInTheirOrder) {
  // The entries are out of order on purpose, with one relay listed twice and another in mixed
  // case.
  const std::string code = code_of(object(
      R"([{"Ip":"10.0.0.2:4000"},{"Relay":"https://b.example/"},{"Relay":"HTTPS://A.example"},{"Relay":"https://b.example/"},{"Custom":{"id":3,"data":[1,2]}}])"));
  const auto c = LinkCode::decode(" \t" + code + "\n");
  EXPECT_EQ(c.addr.id.to_string(), kId);
  EXPECT_EQ(c.token, "tok-1");
  EXPECT_EQ(c.name, "Work Chrome");
  // Five entries leave four, because the repeated relay counts once.
  ASSERT_EQ(c.addr.addrs.size(), 4U);
  auto it = c.addr.addrs.begin();
  // Parsing lowers the case and adds the slash, so this relay sorts before the other although it
  // was listed after it.
  EXPECT_EQ(std::get<tr_net::RelayUrl>(*it++).url, "https://a.example/");
  EXPECT_EQ(std::get<tr_net::RelayUrl>(*it++).url, "https://b.example/");
  EXPECT_EQ(std::get<tr_net::SocketAddr>(*it++).to_string(), "10.0.0.2:4000");
  EXPECT_EQ(std::get<tr_net::CustomAddr>(*it).id, 3U);
  // The white space around the first code made no difference.
  EXPECT_EQ(LinkCode::decode(code).addr, c.addr);

  // The same key in base32, an extra key, no addresses.
  const auto other = LinkCode::decode(
      code_of(R"({"extra":1,"name":"n","token":"t","addr":{"addrs":[],"id":")" + base32_of(kId) + R"("}})"));
  // The key reads the same from base32 as from hex, and prints as hex.
  EXPECT_EQ(other.addr.id.to_string(), kId);
  EXPECT_TRUE(other.addr.addrs.empty());
}

TEST(LinkCode, RefusesWhatIsNoCodeOrADamagedOne) {
  const std::string good = code_of(object("[]"));
  // Drops the five characters of the prefix.
  const std::string body = good.substr(5);
  std::string upper_hex = kId;
  for (auto& ch : upper_hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string code;
    std::string message;
  };
  const std::string damaged = "the connection code is damaged";
  const std::string not_code = "not a browser connection code (it starts with trb1.)";
  // The first four cases fail on the prefix, before any decoding. The others have it and break
  // later: on padding or white space in the base64, on missing, repeated or mistyped keys, on the
  // form of the id, on malformed addresses or on text after the JSON.
  for (const auto& c : {
           Case{"TRB1." + body, not_code},
           Case{"trb1" + body, not_code},
           Case{"trb", not_code},
           Case{"", not_code},
           Case{"trb1.", damaged},
           Case{"trb1." + body + "=", damaged},
           Case{"trb1." + body.substr(0, 8) + " " + body.substr(8), damaged},
           Case{"trb1." + body.substr(0, 8) + "\n" + body.substr(8), damaged},
           Case{code_of(R"({"addr":{"id":")" + kId + R"(","addrs":[]},"token":"t"})"), damaged},
           Case{code_of(R"({"addr":{"id":")" + kId + R"(","addrs":[]},"token":"t","token":"u","name":"n"})"), damaged},
           Case{code_of(std::string(R"({"addr":{"id":")")
                            .append(kId)
                            .append(R"(","id":")")
                            .append(kId)
                            .append(R"(","addrs":[]},"token":"t","name":"n"})")),
                damaged},
           Case{code_of(object("[]", upper_hex)), damaged},
           Case{code_of(object(R"(["Relay"])")), damaged},
           Case{code_of(object(R"([{"Carrier":"x"}])")), damaged},
           Case{code_of(object(R"([{"Relay":"https://a.example","Ip":"1.2.3.4:5"}])")), damaged},
           Case{code_of(object("[]") + " x"), damaged},
           Case{code_of(R"({"addr":{"id":")" + kId + R"(","addrs":[]},"token":5,"name":"n"})"), damaged},
       }) {
    const std::string message = tr_test::error_of([&] { LinkCode::decode(c.code); });
    // The cause follows the code's own text.
    EXPECT_TRUE(message == c.message || message.starts_with(c.message + ": ")) << c.code << " → " << message;
    if (c.message == damaged) {
      // A damaged code must also say what was wrong, so the bare message is not enough.
      EXPECT_GT(message.size(), damaged.size()) << c.code;
    }
  }
}

TEST(RelayRules, TheRelayOfACodeIsItsSmallestRelayUrl) {
  EXPECT_EQ(tr_web::Relay::of_code(code_of(object(
                R"([{"Ip":"10.0.0.2:4000"},{"Relay":"http://localhost:3340"},{"Relay":"HTTP://127.0.0.1:3340"}])"))),
            "http://127.0.0.1:3340/");
  EXPECT_EQ(tr_web::Relay::of_code(code_of(object(R"([{"Ip":"10.0.0.2:4000"}])"))), std::nullopt);
  EXPECT_EQ(tr_web::Relay::of_code(code_of(object("[]"))), std::nullopt);
  // A code that does not decode gives no relay instead of an error.
  EXPECT_EQ(tr_web::Relay::of_code("trb1.damaged="), std::nullopt);
}

TEST(RelayRules, IsLocalReadsTheRawText) {
  for (const char* url :
       {"http://[::1]:3340", "http://127.0.0.1", "http://127.0.0.1:9", "http://localhost..:1", "localhost"}) {
    EXPECT_TRUE(tr_web::is_local(url)) << url;
  }
  // No URL parsing happens first, so upper case LOCALHOST is not local here, while the map below
  // accepts it after parsing.
  for (const char* url : {"http://LOCALHOST:1", "http://user@localhost:1", "", "https://relay.example.com"}) {
    EXPECT_FALSE(tr_web::is_local(url)) << url;
  }
}

TEST(RelayRules, TheMapTakesHttpsAnywhereAndPlainHttpOnThisComputerOnly) {
  // The two entries differ only in outer spaces, which are trimmed before parsing.
  const auto one = tr_web::Relays{{"https://relay.example.com", " https://relay.example.com "}}.map();
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].url, "https://relay.example.com/");
  const auto local = tr_web::Relays{{"http://127.0.0.1:3340", "http://localhost:9", "http://[::1]:1",
                                     "http://LOCALHOST:2", "https://a.example"}}
                         .map();
  std::vector<std::string> urls;
  for (const auto& u : local) urls.push_back(u.url);
  // Byte order puts "1" before "[" and "[" before "l", and "http:" before "https" because a colon
  // comes before "s".
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:3340/", "http://[::1]:1/", "http://localhost:2/",
                                            "http://localhost:9/", "https://a.example/"}));

  struct Case {
    std::vector<std::string> urls;
    std::string message;
  };
  const std::string refused = "the relay must use https:// (plain http only for one on this computer): ";
  // The refusal repeats the entry untrimmed. A private network address is not this computer, and a
  // good entry does not save a list that also holds a bad one.
  for (const auto& c : {
           Case{{}, "no relay URL given"},
           Case{{"http://relay.example.com"}, refused + "http://relay.example.com"},
           Case{{"http://localhost.:3340"}, refused + "http://localhost.:3340"},
           Case{{"ftp://127.0.0.1"}, refused + "ftp://127.0.0.1"},
           Case{{" http://10.0.0.1 "}, refused + " http://10.0.0.1 "},
           Case{{"https://ok.example", "http://bad.example"}, refused + "http://bad.example"},
       }) {
    EXPECT_EQ(tr_test::message_of([&] { tr_web::Relays{c.urls}.map(); }), c.message);
  }
  // An entry that does not parse is quoted as JSON, so its tab shows as an escape, and the cause
  // follows.
  const std::string bad = tr_test::error_of([] { tr_web::Relays{{"https://ok.example", " not a url\t"}}.map(); });
  EXPECT_TRUE(bad.starts_with("\" not a url\\t\" is not a relay URL: ")) << bad;
}

}  // namespace
