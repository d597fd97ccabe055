// Launch at login follows the paired devices and the session settings.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/autostart.hpp"
#include "devices/paired_devices.hpp"
#include "tr_core/home.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_sync/node.hpp"
#include "tr_test.hpp"

namespace {
namespace paired_devices_test {

namespace fs = std::filesystem;
using namespace tr_desktop_lib;

// Checks when the launch-at-login entry is written, kept or removed. A device listing and the
// open_at_login setting of a session manager go in through check_paired_devices, or a ready answer
// on reachability through apply_open_at_login, and is_enabled then tells whether the entry is
// there. Each test works in its own temporary folder and shuts its manager down at the end.
// device_view builds the listed records, which differ only in id, revocation date and whether they
// stand for this device.
tr_sync::DeviceView device_view(std::string id, bool this_device, std::optional<std::string> revoked_at = {}) {
  tr_sync::DeviceView v;
  v.device = {std::move(id), "laptop", "2026-01-01T00:00:00Z", std::move(revoked_at)};
  v.this_device = this_device;
  return v;
}

TEST(PairedDevicesTest, TheAutostartEntryFollowsReachableDevicesAndTheSetting) {
  tr_test::TempDir dir;
  // Both variables must be set before the process environment is read for the entry's path below;
  // otherwise the test would work on the login entry of the user running it.
  tr_test::EnvGuard user_home("HOME", (dir / "user").string());
  tr_test::EnvGuard config_home("XDG_CONFIG_HOME", (dir / "config").string());
  fs::create_directories(dir / "user");
  fs::create_directories(dir / "data");
  const sessions::LaunchAtLogin login{
      autostart::entry_file(tr_core::UserFolders::from(tr_core::Environment::from_process())),
      "/opt/tallowreach/tallowreach"};
  ASSERT_EQ(login.entry, dir / "config" / "autostart" / "com.tallowreach.desktop.desktop");
  const tr_core::Home home = tr_test::home_at(dir / "data");
  auto manager = tr_session::Manager::open(
      home, std::make_shared<const tr_session::spawn::Login>(home.environment(), home.user.home),
      [](const tr_session::SessionEvent&) {});

  const auto listing = [](std::vector<tr_sync::DeviceView> devices) -> sessions::DeviceLister {
    // The vector is copied into the returned function, so it outlives this call and gives the same
    // devices on every pass.
    return [devices] { return devices; };
  };
  // reachable depends on the devices alone: one that is neither this device nor revoked is enough,
  // wherever it stands in the list. enabled needs the setting as well, so the last case is
  // reachable but not enabled. A listing that throws counts as nothing reachable.
  struct Case {
    const char* name;
    sessions::DeviceLister list;
    bool open_at_login;
    bool reachable;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"none paired", listing({device_view("self", true)}), true, false, false},
      {"nothing listed", listing({}), true, false, false},
      {"paired", listing({device_view("self", true), device_view("phone", false)}), true, true, true},
      {"paired, listed before this device", listing({device_view("phone", false), device_view("self", true)}), true,
       true, true},
      {"revoked", listing({device_view("self", true), device_view("phone", false, "2026-02-01T00:00:00Z")}), true,
       false, false},
      {"one revoked, one paired",
       listing(
           {device_view("self", true), device_view("old", false, "2026-02-01T00:00:00Z"), device_view("phone", false)}),
       true, true, true},
      {"listing fails", []() -> std::vector<tr_sync::DeviceView> { throw std::runtime_error("replica is locked"); },
       true, false, false},
      {"open_at_login off", listing({device_view("self", true), device_view("phone", false)}), false, true, false},
  };
  for (const auto& c : cases) {
    // Each case runs from both starting states, because a false result must remove an existing
    // entry and not merely avoid writing one.
    for (bool present_before : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (present_before ? ", entry present before" : ", no entry before"));
      if (present_before) {
        autostart::enable(login.entry, "/opt/earlier/tallowreach");
      } else {
        autostart::disable(login.entry);
      }
      // The settings are read, changed in one field and written back whole, so the others keep
      // their values.
      auto settings = manager.settings();
      settings.open_at_login = c.open_at_login;
      manager.set_settings(settings);

      EXPECT_EQ(sessions::paired_device_reachable(c.list), c.reachable);
      sessions::check_paired_devices(login, manager, c.list);
      EXPECT_EQ(autostart::is_enabled(login.entry), c.enabled);
      if (!c.enabled) continue;
      // An entry already there is left as it was; a new one starts this executable.
      const std::string exec = present_before ? "/opt/earlier/tallowreach" : "/opt/tallowreach/tallowreach";
      // The line breaks at both ends pin the complete Exec line, with its quotes and the
      // --background argument.
      EXPECT_NE(tr_test::read_file(login.entry).find("\nExec=\"" + exec + "\" --background\n"), std::string::npos)
          << tr_test::read_file(login.entry);
    }
  }
  manager.shutdown();
}

// The entry's path is built by hand here, so XDG_CONFIG_HOME plays no part.
TEST(PairedDevicesTest, AnEntryThatCannotBeWrittenIsLeftForTheNextPass) {
  tr_test::TempDir dir;
  tr_test::EnvGuard user_home("HOME", (dir / "user").string());
  fs::create_directories(dir / "user");
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "config");
  tr_test::write_file(dir / "config" / "autostart", "not a folder");  // the entry's folder can't be made
  const sessions::LaunchAtLogin login{dir / "config" / "autostart" / "com.tallowreach.desktop.desktop",
                                      "/opt/tallowreach/tallowreach"};
  const tr_core::Home home = tr_test::home_at(dir / "data");
  auto manager = tr_session::Manager::open(
      home, std::make_shared<const tr_session::spawn::Login>(home.environment(), home.user.home),
      [](const tr_session::SessionEvent&) {});
  // The setting has to be on in a fresh home. If it were off, the absent entry checked below would
  // prove nothing about the failed write.
  ASSERT_TRUE(manager.settings().open_at_login);

  EXPECT_NO_THROW(sessions::apply_open_at_login(login, manager, true));
  EXPECT_FALSE(autostart::is_enabled(login.entry));
  // The file in the way belongs to someone else as far as this logic knows, so it must be neither
  // replaced nor emptied.
  EXPECT_EQ(tr_test::read_file(dir / "config" / "autostart"), "not a folder");

  // Once the folder can be made, the next pass writes the entry.
  fs::remove(dir / "config" / "autostart");
  sessions::apply_open_at_login(login, manager, true);
  EXPECT_TRUE(autostart::is_enabled(login.entry));
  manager.shutdown();
}

}  // namespace paired_devices_test
}  // namespace
