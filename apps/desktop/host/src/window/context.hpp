#pragma once
// The application's fixed configuration: identity, package information, the
// declared main window, its default icon, the page's security policy and the
// updater's settings. Built once at start; never changes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell.h"
#include "tr_core/config.hpp"

namespace tr_desktop_lib {

inline constexpr const char* kIdentity = "com.tallowreach.desktop";
inline constexpr const char* kFormerIdentity = "dev.emberglade.app";

struct WindowConfig {
  std::string label = "main";
  std::string title = "Tallowreach";
  std::string url = "tallowreach://app/index.html";
  int width = 1100, height = 760;
  int min_width = 360, min_height = 480;
  bool visible = false;  // created hidden; the host shows it
};

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release, build;

  // "MAJOR.MINOR.PATCH[-pre][+build]"; throws tr_core::Error on anything else.
  static SemanticVersion parse(const std::string& text);
  std::string to_string() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string name = "Tallowreach";
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name = "tr-desktop";
};

// 32 x 32 pixels, RGBA with 8 bits per channel, row by row from the top.
struct Icon {
  static constexpr int kSize = 32;
  std::array<std::uint8_t, kSize * kSize * 4> rgba;
};

// The updater service's settings: where its manifest is and the key that
// signs updates (Base64 of a minisign public-key file), both from config.toml.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct Context {
  std::string product_name = "Tallowreach";
  std::string version;  // the package version's text
  std::string identifier = "com.tallowreach.desktop";
  PackageInfo package;
  WindowConfig window;
  Icon default_window_icon;
  // The page's content-security policy: four directives, the last naming the
  // telemetry collection origin when one is set.
  std::string csp;
  // What config.toml says of usage counts.
  tr_core::config::TelemetryConfig telemetry;
  // Only when config.toml names both a manifest and its key; without them the
  // package manager that installed the program updates it.
  std::optional<UpdaterSettings> updater;
};

// The default window icon, drawn when the program is built.
const Icon& default_window_icon();

// The policy text for the HTTPS origin of the telemetry endpoint, if any.
std::string content_security_policy(const std::optional<std::string>& telemetry_origin);

// The whole context; throws tr_core::Error only on a defect of the build.
Context build_context(const tr_core::config::TelemetryConfig& telemetry,
                      const tr_core::config::UpdaterConfig& updater = {});

// Builds the context on a thread of its own with an 8 MiB stack. Prints the
// reason and gives nothing when that fails.
std::optional<Context> build_context_on_thread(const tr_core::config::TelemetryConfig& telemetry,
                                               const tr_core::config::UpdaterConfig& updater = {});

// The main window's settings in the window shell's terms; points into the context.
TrWindowConfig to_shell_window(const Context& context);

}  // namespace tr_desktop_lib
