// Test targets from the command line's flags.
#include "tr_browser/target.hpp"

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"

namespace tr_browser::target {

// The order must match TargetKind's numeric values, because name() uses kind_ as an index into
// this array.
const std::array<std::string_view, 5>& TargetKind::names() {
  static const std::array<std::string_view, 5> all = {"microbrowser", "headless", "remote", "android", "ios"};
  return all;
}

std::string_view TargetKind::name() const { return names()[kind_]; }

TargetKind TargetKind::from_str(std::string_view text) {
  const std::string lower = tr_core::text::ascii_lower(text);
  if (lower == "microbrowser") return microbrowser;
  if (lower == "headless") return headless;
  // "external" is accepted as another word for remote, but the error message below lists only the
  // names from names().
  if (lower == "remote" || lower == "external") return remote;
  if (lower == "android") return android;
  if (lower == "ios") return ios;
  tr_core::fail("unknown target {} (use {})", tr_core::text::debug_quote(text), fmt::join(names(), ", "));
}

namespace {

TargetKind kind_of_platform(appium::Platform p) {
  return p.kind() == appium::Platform::ios ? TargetKind::ios : TargetKind::android;
}

// An explicit --target decides, and the other flags may only agree with it. Without one,
// --shared-browser comes next, then --platform together with --appium; with none of these the
// target is headless.
TargetKind kind_from_flags(const TargetFlags& flags, const std::optional<appium::Platform>& platform) {
  if (flags.target) {
    const TargetKind kind = TargetKind::from_str(*flags.target);
    if (kind != TargetKind::microbrowser && flags.shared_browser) {
      tr_core::fail("--shared-browser means --target microbrowser; it can't go with --target {}", kind.name());
    }
    // A platform maps only to a phone kind, so --target remote with --platform android fails here
    // just as --target ios does.
    if (platform && !(kind == kind_of_platform(*platform))) {
      tr_core::fail("--platform {} doesn't match --target {}", *flags.platform, kind.name());
    }
    return kind;
  }
  if (flags.shared_browser) return TargetKind::microbrowser;
  if (!platform) {
    if (flags.appium) tr_core::fail("--appium needs --platform android|ios, or use --target android|ios");
    return TargetKind::headless;
  }
  if (!flags.appium) tr_core::fail("--platform needs --appium, or use --target android|ios");
  return kind_of_platform(*platform);
}

}  // namespace

// Takes the flags by value so that their strings can be moved into the result. Flags that don't
// suit the chosen kind are refused, not ignored, before a target is built.
Target Target::resolve(TargetFlags flags) {
  std::optional<appium::Platform> platform;
  if (flags.platform) platform = appium::Platform::from_str(*flags.platform);
  const TargetKind kind = kind_from_flags(flags, platform);
  const bool phone = kind == TargetKind::android || kind == TargetKind::ios;
  if (!phone) {
    // Tests whether the flag was given, not what it holds, so an empty value is refused too.
    auto refuse = [&](const std::optional<std::string>& flag, std::string_view name) {
      if (flag) {
        tr_core::fail("{} is for phones (--target android|ios) or remote browsers (--target remote), not the {} target",
                      name, kind.name());
      }
    };
    refuse(flags.appium, "--appium");
    refuse(flags.app, "--app");
    refuse(flags.device, "--device");
    // A remote target may name a browser, so this flag alone is let through for it.
    if (kind != TargetKind::remote) refuse(flags.browser, "--browser");
  }
  if (kind != TargetKind::headless) {
    if (flags.headed) tr_core::fail("--headed only applies to the headless target, not {}", kind.name());
    if (flags.mobile) tr_core::fail("--mobile only applies to the headless target, not {}", kind.name());
  }
  switch (kind.kind()) {
    case TargetKind::headless:
      return Headless{};
    case TargetKind::microbrowser:
      return Microbrowser{};
    case TargetKind::remote:
      return Remote{std::move(flags.browser)};
    // Both phone kinds leave the switch and share the construction below.
    case TargetKind::android:
    case TargetKind::ios:
      break;
  }
  // With --target android alone, the server is kDefaultAppium. The platform comes from the
  // resolved kind, not from the flag, which may be absent.
  appium::AppiumTarget phone_target{
      .server = flags.appium ? std::move(*flags.appium) : std::string(kDefaultAppium),
      .app = std::move(flags.app),
      .device = std::move(flags.device),
      .browser = std::move(flags.browser),
      .platform = kind == TargetKind::ios ? appium::Platform::ios : appium::Platform::android,
  };
  return Appium{std::move(phone_target)};
}

}  // namespace tr_browser::target
