// The application's fixed configuration: package version, icon, security
// policy and updater settings.
#include <cstddef>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"
#include "tr_core/version.hpp"
#include "window/context.hpp"

namespace {
namespace context_test {

using tr_desktop_lib::SemanticVersion;

TEST(ContextTest, CarriesThePackageAndThePolicyForTheTelemetryOrigin) {
  auto c = tr_desktop_lib::build_context({.endpoint = "https://collect.example:8443"});
  EXPECT_EQ(c.package.version.to_string(), tr_core::kVersion);
  EXPECT_EQ(c.version, tr_core::kVersion);
  EXPECT_EQ(c.package.name, "Tallowreach");
  EXPECT_EQ(c.package.package_name, "tr-desktop");
  EXPECT_EQ(c.csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
            "http://ipc.localhost https://collect.example:8443");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_FALSE(c.window.visible);
  // No service, none in the policy.
  EXPECT_EQ(tr_desktop_lib::build_context({}).csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: "
            "http://ipc.localhost");
}

TEST(ContextTest, UpdaterRunsOnlyWithAManifestAndAKeyFromTheSettings) {
  using tr_core::config::UpdaterConfig;
  const std::string manifest = "https://updates.example/latest.json";
  struct Case {
    UpdaterConfig settings;
    bool runs;
  };
  const Case cases[] = {
      {{}, false},
      {{manifest, std::nullopt}, false},
      {{std::nullopt, "a2V5"}, false},
      {{manifest, "a2V5"}, true},
  };
  for (const auto& c : cases) {
    auto context = tr_desktop_lib::build_context({}, c.settings);
    ASSERT_EQ(context.updater.has_value(), c.runs) << c.settings.endpoint.value_or("-");
    if (!c.runs) continue;
    EXPECT_EQ(context.updater->endpoints, std::vector<std::string>{manifest});
    EXPECT_EQ(context.updater->pubkey, "a2V5");
  }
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
