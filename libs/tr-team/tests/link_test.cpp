// Invite links: their text, reading them back, and their QR code.
#include "tr_team/lib/link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <regex>

#include "team_fixture.hpp"
#include "tr_test.hpp"

namespace {

using namespace team_fixture;
using tr_team::Link;

constexpr const char* kVectorTeam = "1b4e28ba-2fa1-4d2e-883f-0016d3cca427";
constexpr const char* kVectorLink =
    "tr://team/"
    "eyJ0ZWFtIjoiMWI0ZTI4YmEtMmZhMS00ZDJlLTg4M2YtMDAxNmQzY2NhNDI3IiwibmFtZSI6IldlYiBUZWFtIiwiZ3JhbnQiOnsidGVhbSI6IjFiNG"
    "Uy"
    "OGJhLTJmYTEtNGQyZS04ODNmLTAwMTZkM2NjYTQyNyIsImludml0ZSI6IjlmMWMyZDNlLTRiNWEtNGM2ZC04ZTdmLTBhMWIyYzNkNGU1ZiIsInJvbG"
    "Ui"
    "OiJtZW1iZXIiLCJleHBpcmVzX2F0IjoiMjAyNS0wMy0wOFQxMDowMDowMFoiLCJieSI6IjAzYTEwN2JmZjNjZTEwYmUxZDcwZGQxOGU3NGJjMDk5Nj"
    "dl"
    "NGQ2MzA5YmE1MGQ1ZjFkZGM4NjY0MTI1NTMxYjgiLCJzaWciOiJ0X004OXFKVTU3aDNvYU9iZExDNkozMlh2WU5oNG1EMl9pNklmWDA5WVdqcjdEVi"
    "1W"
    "QlN2bl9ZQTF5T3FsRWptU3VhYlNYaXAzanBzYjhJZkt4STdBdyJ9LCJhZGRycyI6W3siaWQiOiIwM2ExMDdiZmYzY2UxMGJlMWQ3MGRkMThlNzRiYz"
    "A5"
    "OTY3ZTRkNjMwOWJhNTBkNWYxZGRjODY2NDEyNTUzMWI4IiwiYWRkcnMiOlt7IklwIjoiMTI3LjAuMC4xOjQwMTIzIn1dfV19";

Link vector_link() {
  const auto a = key_of(0);
  Link link;
  link.team = kVectorTeam;
  link.name = "Web Team";
  link.grant =
      signed_grant(a, kVectorTeam, "9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f", Role::member, "2025-03-08T10:00:00Z");
  link.addrs.push_back(
      tr_net::EndpointAddr::parse_json(fmt::format(R"({{"id":"{}","addrs":[{{"Ip":"127.0.0.1:40123"}}]}})", id_of(a))));
  return link;
}

std::string decode_error(std::string_view text) {
  return tr_test::message_of([&] { Link::decode(text); });
}

TEST(TeamLink, TheVectorLinkIsWrittenAndReadByteForByte) {
  EXPECT_EQ(vector_link().encode(), kVectorLink);
  EXPECT_EQ(Link::decode(kVectorLink), vector_link());
}

TEST(TeamLink, PastedLinksStillRead) {
  const std::string body = std::string(kVectorLink).substr(10);
  for (const std::string& text : {" \t" + std::string(kVectorLink) + "\n", std::string(kVectorLink) + "/",
                                  std::string(kVectorLink) + "///", "eg://team/" + body})
    EXPECT_EQ(Link::decode(text), vector_link()) << text;
}

TEST(TeamLink, RefusedLinks) {
  const std::string body = std::string(kVectorLink).substr(10);
  struct Case {
    std::string text;
    const char* error;
  };
  std::string plus = body;
  plus[20] = '+';
  const std::vector<Case> cases = {
      {"TR://TEAM/" + body, "not a Tallowreach team invite (it starts with tr://team/)"},
      {"tr://team", "not a Tallowreach team invite (it starts with tr://team/)"},
      {"tr://team/", "the invite link is damaged"},
      {"tr://team/" + body + "=", "the invite link is damaged"},
      {"tr://team/" + plus, "the invite link is damaged"},
      {"tr://team/" + body.substr(0, body.size() - 1), "the invite link is damaged"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.error) << c.text;
}

// A link cut short, padded, retyped or altered tells the user what happened and what to do, in no
// encoding's terms.
TEST(TeamLink, ADamagedLinkSaysItIsIncompleteOrChanged) {
  const std::string body = std::string(kVectorLink).substr(10);
  Link changed = vector_link();
  changed.grant.role = Role::admin;
  const std::string kSaid =
      "the invite link is damaged: part of it is missing or changed; copy the whole link again or ask for a new one";
  for (const std::string& text : {"tr://team/" + body.substr(0, body.size() - 1), "tr://team/" + body.substr(0, 40),
                                  "tr://team/" + body + "=", std::string("tr://team/"), changed.encode()}) {
    try {
      Link::decode(text);
      ADD_FAILURE() << "read: " << text;
    } catch (const tr_core::Error& e) {
      EXPECT_EQ(e.chain(": "), kSaid) << text;
    }
  }
}

TEST(TeamLink, TheGrantMustBelongToTheLinkAndBeSigned) {
  using Change = std::function<void(Link&)>;
  const std::vector<std::pair<Change, const char*>> cases = {
      {[](Link& l) { l.grant.role = Role::admin; }, "the invite link is damaged"},
      {[](Link& l) { l.grant.expires_at = "2030-01-01T00:00:00Z"; }, "the invite link is damaged"},
      {[](Link& l) { l.team = "3f2a9c10-aaaa-4bbb-8ccc-0123456789ab"; }, "the invite link is damaged"},
      {[](Link& l) { l.name = "Another name"; }, "(no error)"},
      {[](Link& l) { l.addrs.clear(); }, "(no error)"},
  };
  for (const auto& [change, error] : cases) {
    Link l = vector_link();
    change(l);
    EXPECT_EQ(decode_error(l.encode()), error);
  }
  // Expired long ago, and still read: expiry is the join's check.
  EXPECT_EQ(Link::decode(vector_link().encode()).grant.expires_at, "2025-03-08T10:00:00Z");
}

TEST(TeamLink, ALinkWhoseAddrsIsAnObjectIsRefused) {
  const std::string json = vector_link().json();
  std::string changed = std::regex_replace(json, std::regex(R"("addrs":\[(.*)\]\}$)"), R"("addrs":{"x":$1}})");
  ASSERT_NE(changed, json);
  std::string b64(changed.size() * 2, '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(changed.data()), changed.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  b64.resize(std::strlen(b64.c_str()));
  EXPECT_EQ(decode_error("tr://team/" + b64), "the invite link is damaged");
}

TEST(TeamLink, TheQrCodeIsAtLeast240PixelsWithAQuietZone) {
  const std::string svg = vector_link().qr_svg();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)")re")));
  const int size = std::stoi(m[1]);
  EXPECT_EQ(m[1], m[2]);
  // The link is long enough for a large version: modules of 2 pixels or more, at least 240 wide.
  ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(h(\d+)v)re")));
  const int side = std::stoi(m[1]);
  const int modules = size / side - 8;
  EXPECT_EQ(size % side, 0);
  EXPECT_EQ((modules - 17) % 4, 0) << modules;  // a QR version's side
  EXPECT_EQ(side, (240 + modules + 8 - 1) / (modules + 8));
  EXPECT_GE(size, 240);
  EXPECT_LT((modules + 8) * (side - 1), 240);
  // No dark module stands in the quiet zone.
  std::smatch first;
  ASSERT_TRUE(std::regex_search(svg, first, std::regex(R"re(M(\d+),(\d+))re")));
  EXPECT_GE(std::stoi(first[1]), 4 * side);
  EXPECT_GE(std::stoi(first[2]), 4 * side);
  EXPECT_NE(svg.find("crispEdges"), std::string::npos);
}

TEST(TeamLink, ASmallCodeOf21ModulesIs261Pixels) {
  const std::string svg = tr_team::qr_svg("A");
  EXPECT_NE(svg.find(R"(width="261" height="261")"), std::string::npos);
  EXPECT_NE(svg.find("h9v9h-9z"), std::string::npos);
  // The finder pattern's corner: the first dark module right inside the quiet zone.
  EXPECT_NE(svg.find("M36,36h9v9"), std::string::npos);
}

}  // namespace
