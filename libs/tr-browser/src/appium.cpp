// Phone targets: the platform's name and the capabilities of an Appium session.
#include "tr_browser/appium.hpp"

#include <filesystem>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"

namespace tr_browser::appium {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool package_suffix(std::string_view app) {
  if (app.size() < 4) return false;
  const std::string tail = ascii_lower(app.substr(app.size() - 4));
  return tail == ".apk" || tail == ".aab" || tail == ".app" || tail == ".ipa" || tail == ".zip";
}

bool exists_here(const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(name, ec));
}

}  // namespace

Platform Platform::from_str(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "android") return android;
  if (lower == "ios") return ios;
  tr_core::fail("unknown platform {} (use android or ios)", tr_core::text::debug_quote(lower));
}

tr_core::json::Value AppiumTarget::capabilities(const std::optional<tr_core::json::Value>& extra) const {
  if (app && browser) tr_core::fail("give --app (a native app) or --browser (mobile web), not both");
  const bool on_ios = platform.kind() == Platform::ios;
  tr_core::json::Value caps = tr_core::json::Value::object();
  caps["platformName"] = on_ios ? "iOS" : "Android";
  caps["appium:automationName"] = on_ios ? "XCUITest" : "UiAutomator2";
  if (!app) {
    caps["browserName"] = browser ? *browser : std::string(on_ios ? "Safari" : "Chrome");
  } else {
    const std::string& a = *app;
    const bool identifier = a.find('/') == std::string::npos && a.find('\\') == std::string::npos &&
                            a.find('.') != std::string::npos && !package_suffix(a) && !exists_here(a);
    if (identifier) {
      caps[on_ios ? "appium:bundleId" : "appium:appPackage"] = a;
    } else {
      std::error_code ec;
      const std::filesystem::path abs = std::filesystem::absolute(a, ec);
      const bool present = !ec && std::filesystem::exists(std::filesystem::symlink_status(abs, ec));
      caps["appium:app"] = present ? abs.string() : a;
    }
  }
  if (device) caps["appium:deviceName"] = *device;
  if (extra && extra->is_object()) {
    for (const auto& [key, value] : extra->items()) caps[key] = value;
  }
  return caps;
}

webdriver::Session start(const AppiumTarget& target, const std::optional<tr_core::json::Value>& extra) {
  const tr_core::json::Value caps = target.capabilities(extra);
  return tr_core::with_context(fmt::format("starting an Appium session at {}", target.server),
                               [&] { return webdriver::Session::create(target.server, caps); });
}

bool is_native(const tr_core::json::Value& capabilities) {
  const tr_core::json::Value& platform = tr_core::json::member(capabilities, "platformName");
  if (!platform.is_string()) return false;
  const std::string name = tr_core::text::ascii_lower(platform.get<std::string>());
  if (name != "android" && name != "ios") return false;
  const tr_core::json::Value& browser = tr_core::json::member(capabilities, "browserName");
  return !browser.is_string() || browser.get<std::string>().empty();
}

}  // namespace tr_browser::appium
