// The application's fixed configuration: package version, icon, security
// policy and updater settings.
#include <cstddef>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context.hpp"
#include "tr_core/base/error.hpp"

namespace {
namespace context_test {

using tr_desktop_lib::SemanticVersion;

std::string base64_decode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    auto at = alphabet.find(c);
    if (at == std::string::npos) return "not base64";
    bits = (bits << 6) | static_cast<unsigned>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

TEST(ContextTest, CarriesThePackageAndThePolicyForTheTelemetryOrigin) {
  auto c = tr_desktop_lib::build_context("https://collect.example:8443");
  EXPECT_EQ(c.package.version, (SemanticVersion{0, 1, 4, "", ""}));
  EXPECT_EQ(c.version, "0.1.4");
  EXPECT_EQ(c.package.name, "Tallowreach");
  EXPECT_EQ(c.package.package_name, "tr-desktop");
  EXPECT_EQ(c.csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
            "http://ipc.localhost https://collect.example:8443");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_FALSE(c.window.visible);
}

TEST(ContextTest, UpdaterChecksOneHttpsManifestAgainstAMinisignKey) {
  auto c = tr_desktop_lib::build_context("https://t.example");
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  const std::string& url = c.updater.endpoints[0];
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  EXPECT_TRUE(url.ends_with("/updates/latest.json")) << url;
  EXPECT_EQ(url.find('/', 8), url.size() - std::string("/updates/latest.json").size()) << url;
  ASSERT_EQ(c.updater.pubkey.size(), 152u);
  // Two lines: the comment naming the key id, and "Ed", the 8-byte id and the 32-byte key.
  std::string file = base64_decode(c.updater.pubkey);
  auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos) << file;
  std::string comment = file.substr(0, nl);
  std::string prefix = "untrusted comment: minisign public key: ";
  ASSERT_EQ(comment.rfind(prefix, 0), 0u) << comment;
  std::string id_hex = comment.substr(prefix.size());
  EXPECT_EQ(id_hex.size(), 16u);
  ASSERT_TRUE(file.ends_with("\n"));
  std::string key = base64_decode(file.substr(nl + 1, file.size() - nl - 2));
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The id in the comment is the key's id read as a little-endian number.
  std::string id_from_key;
  for (int i = 9; i >= 2; --i) id_from_key += fmt::format("{:02X}", static_cast<unsigned char>(key[i]));
  EXPECT_EQ(id_hex, id_from_key);
}

TEST(ContextTest, WindowIconIsAnOpaqueShapeOnTransparentCorners) {
  const auto& icon = tr_desktop_lib::default_window_icon();
  static_assert(sizeof(icon.rgba) == 4096);
  auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair<std::size_t, std::size_t>{0, 0}, {31, 0}, {0, 31}, {31, 31}})
    EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(16, 0), 255);
  // More than one colour is drawn.
  constexpr std::ptrdiff_t kRow = 32 * 4;
  EXPECT_NE(std::vector<uint8_t>(icon.rgba.begin() + 16 * kRow, icon.rgba.begin() + 16 * kRow + 4),
            std::vector<uint8_t>(icon.rgba.begin() + 20 * kRow + 64, icon.rgba.begin() + 20 * kRow + 68));
}

TEST(ContextTest, SemanticVersions) {
  struct Case {
    std::string text;
    std::optional<SemanticVersion> parsed;
  } cases[] = {
      {"0.1.4", SemanticVersion{0, 1, 4, "", ""}},
      {"10.20.30-beta.1+build.7", SemanticVersion{10, 20, 30, "beta.1", "build.7"}},
      {"1.2", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      auto v = SemanticVersion::parse(c.text);
      ASSERT_TRUE(c.parsed) << c.text;
      EXPECT_EQ(v, *c.parsed) << c.text;
      EXPECT_EQ(v.to_string(), c.text);
    } catch (const tr_core::Error& e) {
      EXPECT_FALSE(c.parsed) << c.text;
      EXPECT_EQ(e.chain(), "`" + c.text + "` is not a semantic version");
    }
  }
}

}  // namespace context_test
}  // namespace
