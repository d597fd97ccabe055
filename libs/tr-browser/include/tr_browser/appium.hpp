#pragma once
// Phone targets on an Appium server: the target and its session capabilities.
#include <optional>
#include <string>
#include <string_view>

#include "tr_browser/webdriver.hpp"
#include "tr_core/base/json.hpp"

namespace tr_browser::appium {

class Platform {
 public:
  enum Kind { android, ios };
  constexpr Platform(Kind k) : kind_(k) {}  // NOLINT(google-explicit-constructor)
  // "android" or "ios" in any letter case; else "unknown platform {} (use android or ios)".
  static Platform from_str(std::string_view text);
  Kind kind() const { return kind_; }
  bool operator==(const Platform&) const = default;

 private:
  Kind kind_;
};

struct AppiumTarget {
  std::string server;
  std::optional<std::string> app;
  std::optional<std::string> device;
  std::optional<std::string> browser;
  Platform platform = Platform::android;

  // The capabilities of a new session; `extra` (an object) is merged over them. Reads the current folder to tell an
  // app identifier from an app file.
  tr_core::json::Value capabilities(const std::optional<tr_core::json::Value>& extra) const;
};

// Whether session capabilities drive a native app: an android or ios "platformName" (any letter case) and no
// "browserName", or an empty one.
bool is_native(const tr_core::json::Value& capabilities);

// A new session on the target's server; a failure comes in the context "starting an Appium session at {server}".
webdriver::Session start(const AppiumTarget& target, const std::optional<tr_core::json::Value>& extra);

}  // namespace tr_browser::appium
