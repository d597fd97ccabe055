// Test targets resolved from the flags of `tr test` and run_web_test.
#include "tr_browser/target.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tr_core/base/error.hpp"

namespace {

using tr_browser::target::Appium;
using tr_browser::target::Headless;
using tr_browser::target::Microbrowser;
using tr_browser::target::Remote;
using tr_browser::target::Target;
using tr_browser::target::TargetFlags;
using tr_browser::target::TargetKind;

// Feeds flag sets to Target::resolve and checks either the exact refusal or the kind and details
// of the target that comes back. refusal turns the outcome into a string, with "(accepted)"
// standing for no error, so a conflict that slips through shows up as a text mismatch. The last
// test covers TargetKind, the name table that reading a target word relies on.
std::string refusal(const TargetFlags& flags) {
  try {
    (void)Target::resolve(flags);
  } catch (const tr_core::Error& e) {
    return e.message();
  }
  return "(accepted)";
}

TEST(TestTarget, ConflictingFlagsAreRefusedNamingTheFlag) {
  struct Case {
    TargetFlags flags;
    std::string message;
  };
  // Some rows hold two faults and so fix the order of the checks: a bad platform is named before a
  // bad target, and --headed before --mobile. An unknown platform is quoted in lower case, while a
  // mismatch repeats it as typed (IOS). An empty target is refused, not treated as unset.
  const Case cases[] = {
      {{.target = "Safari"}, R"(unknown target "Safari" (use microbrowser, headless, remote, android, ios))"},
      {{.target = ""}, R"(unknown target "" (use microbrowser, headless, remote, android, ios))"},
      {{.target = "Safari", .platform = "Windows"}, R"(unknown platform "windows" (use android or ios))"},
      {{.target = "android", .platform = "IOS"}, "--platform IOS doesn't match --target android"},
      {{.target = "headless", .platform = "ios"}, "--platform ios doesn't match --target headless"},
      {{.appium = "http://127.0.0.1:9"}, "--appium needs --platform android|ios, or use --target android|ios"},
      {{.platform = "ios"}, "--platform needs --appium, or use --target android|ios"},
      {{.target = "headless", .shared_browser = true},
       "--shared-browser means --target microbrowser; it can't go with --target headless"},
      {{.target = "headless", .app = "app.apk"},
       "--app is for phones (--target android|ios) or remote browsers (--target remote), not the headless target"},
      {{.target = "remote", .device = "Pixel"},
       "--device is for phones (--target android|ios) or remote browsers (--target remote), not the remote target"},
      {{.target = "microbrowser", .browser = "trb1.x"},
       "--browser is for phones (--target android|ios) or remote browsers (--target remote), not the microbrowser "
       "target"},
      {{.target = "android", .mobile = true}, "--mobile only applies to the headless target, not android"},
      {{.target = "remote", .headed = true, .mobile = true},
       "--headed only applies to the headless target, not remote"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.flags), c.message);
}

TEST(TestTarget, FlagsThatFitGiveTheirTarget) {
  // as gives a null pointer for any other kind of target, so non-null proves the kind. No flags at
  // all means headless.
  EXPECT_NE(Target::resolve({}).as<Headless>(), nullptr);
  EXPECT_NE(Target::resolve({.headed = true}).as<Headless>(), nullptr);
  EXPECT_NE(Target::resolve({.mobile = true}).as<Headless>(), nullptr);
  EXPECT_NE(Target::resolve({.target = "microbrowser", .shared_browser = true}).as<Microbrowser>(), nullptr);
  // --platform without --appium is refused on its own, but goes through together with
  // --shared-browser.
  EXPECT_NE(Target::resolve({.platform = "ios", .shared_browser = true}).as<Microbrowser>(), nullptr);

  // "External" is accepted as another word for remote, in any case, though the refusal text
  // doesn't list it.
  const auto old_name = Target::resolve({.target = "External"});
  // The assertion stops the test before the next line would dereference a null pointer.
  ASSERT_NE(old_name.as<Remote>(), nullptr);
  EXPECT_EQ(old_name.as<Remote>()->code, std::nullopt);
  const auto coded = Target::resolve({.target = "remote", .browser = "trb1.abc"});
  ASSERT_NE(coded.as<Remote>(), nullptr);
  EXPECT_EQ(coded.as<Remote>()->code, "trb1.abc");

  const auto ios = Target::resolve({.target = "ios", .device = "iPhone 15"});
  ASSERT_NE(ios.as<Appium>(), nullptr);
  // With --target ios and no --appium, the server falls back to this local address.
  EXPECT_EQ(ios.as<Appium>()->target.server, "http://127.0.0.1:4723");
  EXPECT_EQ(ios.as<Appium>()->target.platform, tr_browser::appium::Platform::ios);
  EXPECT_EQ(ios.as<Appium>()->target.device, "iPhone 15");

  // No target is given: --appium with --platform is enough to pick the phone. The /wd path of the
  // server address must survive.
  const auto android = Target::resolve({.appium = "http://10.0.0.2:4723/wd", .platform = "Android", .app = "a.apk"});
  ASSERT_NE(android.as<Appium>(), nullptr);
  EXPECT_EQ(android.as<Appium>()->target.server, "http://10.0.0.2:4723/wd");
  EXPECT_EQ(android.as<Appium>()->target.platform, tr_browser::appium::Platform::android);
  EXPECT_EQ(android.as<Appium>()->target.app, "a.apk");
}

TEST(TestTarget, KindNamesReadInAnyCaseAndKeepTheirOrder) {
  EXPECT_EQ(TargetKind::names()[0], "microbrowser");
  EXPECT_EQ(TargetKind::names()[4], "ios");
  for (auto name : TargetKind::names()) {
    EXPECT_EQ(TargetKind::from_str(name).name(), name);
    std::string upper(name);
    // The shift works only for the letters a to z, e.g. 'i' (105) - 97 + 65 = 73, 'I'. A name with
    // a digit or hyphen would be garbled here.
    for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    EXPECT_EQ(TargetKind::from_str(upper).name(), name);
  }
  // Case is ignored but spaces aren't trimmed, so a leading blank makes the word unknown.
  EXPECT_THROW((void)TargetKind::from_str(" headless"), tr_core::Error);
}

}  // namespace
