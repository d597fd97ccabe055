/*
 * Polls the list of paired devices and makes the login entry on disk agree with the result and the
 * user's setting. Each pass goes from the lister through paired_device_reachable to the manager,
 * then to apply_open_at_login. The loop runs on a detached thread that owns its copies of the
 * manager, the login paths and the node pointer.
 */
#include "devices/paired_devices.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <thread>
#include <utility>

#include "devices/autostart.hpp"
#include "tr_core/base/error.hpp"

namespace tr_desktop_lib::sessions {

bool paired_device_reachable(const DeviceLister& list) {
  try {
    const std::vector<tr_sync::DeviceView> devices = list();
    return std::any_of(devices.begin(), devices.end(),
                       [](const auto& d) { return !d.this_device && !d.device.revoked_at; });
  } catch (const std::exception&) {
    // A failed listing counts as no device, so that pass also turns launch at login off.
    return false;
  }
}

void apply_open_at_login(const LaunchAtLogin& login, const tr_session::Manager& manager, bool reachable) {
  try {
    const bool wanted = reachable && manager.settings().open_at_login;
    // Comparing first keeps the repeated passes from rewriting an entry that is already right.
    if (autostart::is_enabled(login.entry) == wanted) return;
    if (wanted) {
      autostart::enable(login.entry, login.executable);
    } else {
      autostart::disable(login.entry);
    }
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the next pass tries again
  }
}

void check_paired_devices(const LaunchAtLogin& login, tr_session::Manager& manager, const DeviceLister& list) {
  const bool reachable = paired_device_reachable(list);
  manager.set_has_phone(reachable);
  apply_open_at_login(login, manager, reachable);
}

void watch_paired_devices(LaunchAtLogin login, tr_session::Manager manager, std::shared_ptr<tr_sync::Node> node,
                          std::chrono::milliseconds every) {
  try {
    std::thread([login = std::move(login), manager = std::move(manager), node = std::move(node), every]() mutable {
      // The reference is to the closure's own node, which lives as long as the endless loop.
      const DeviceLister list = [&node] { return node->devices(); };
      for (;;) {
        check_paired_devices(login, manager, list);
        std::this_thread::sleep_for(every);
      }
    }).detach();
  } catch (const std::exception& e) {
    std::cerr << "the paired-device watcher is off: " << tr_core::Error::from(e).chain() << "\n" << std::flush;
  }
}

}  // namespace tr_desktop_lib::sessions
