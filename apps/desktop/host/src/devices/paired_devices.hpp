#pragma once
// Launch at login follows whether a paired device can reach this one.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "tr_session/manager/manager.hpp"
#include "tr_sync/node.hpp"

namespace tr_desktop_lib::sessions {

// The autostart entry and the executable it starts, resolved at start-up.
struct LaunchAtLogin {
  std::filesystem::path entry;
  std::filesystem::path executable;
};

// The paired devices as the node lists them; throws when they cannot be read.
using DeviceLister = std::function<std::vector<tr_sync::DeviceView>()>;

// A device other than this one that is not revoked is listed; none when listing fails.
bool paired_device_reachable(const DeviceLister& list);

// Turns the autostart entry on while a paired device is reachable and the
// session settings want it, off otherwise; it is written or removed only when
// its state differs or cannot be read. Errors are ignored.
void apply_open_at_login(const LaunchAtLogin& login, const tr_session::Manager& manager, bool reachable);

// One pass of the watcher: tells the manager whether a device is reachable, then
// applies launch at login.
void check_paired_devices(const LaunchAtLogin& login, tr_session::Manager& manager, const DeviceLister& list);

// Runs a pass at once and then every `every` on a thread of its own, for the life of the process.
void watch_paired_devices(LaunchAtLogin login, tr_session::Manager manager, std::shared_ptr<tr_sync::Node> node,
                          std::chrono::milliseconds every);

}  // namespace tr_desktop_lib::sessions
