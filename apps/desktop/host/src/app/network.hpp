#pragma once
// The peer services, started beside the window: the sync node with the session
// server for paired devices, the agent task server and Web Push; then automatic
// device and team sync, the teammate file fetcher and the paired-device watcher.
#include <memory>

#include "base/intervals.hpp"
#include "commands/hooks.hpp"
#include "commands/state.hpp"
#include "devices/paired_devices.hpp"
#include "tr_core/base/broadcast.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/config.hpp"
#include "tr_core/home.hpp"
#include "tr_remote/browsers.hpp"
#include "tr_remote/server.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_desktop_lib {

// What the start-up hands the network services.
struct Network {
  tr_core::Home home;
  tr_core::config::SyncConfig settings;
  std::shared_ptr<SyncSlot> slot;
  std::shared_ptr<tr_team::Teams> teams;  // none without a team store
  std::shared_ptr<TeamNetworkSlot> team_slot;
  sessions::LaunchAtLogin login;
  tr_session::Manager manager;
  intervals::Intervals intervals;
  // The session-event channel the phones and Web Push are served from.
  tr_core::broadcast::Sender<tr_core::json::Ordered> events;
  std::shared_ptr<tr_remote::server::LiveFeed> feed;
  std::shared_ptr<tr_remote::browsers::RemoteBrowsers> browsers;
  // The paired devices' services: the microbrowser, the projects (the action API's goal and task actions) and the
  // scheduled sessions.
  tr_remote::server::OwnedOpHandler microbrowser;
  tr_remote::server::OpHandler projects;
  tr_remote::server::OpHandler scheduling;
};

// Starts them on a thread of their own; each part that cannot run says so once on standard error ("web push is
// off: ", "agent tasks are off: ", "sync is off: ").
void start_network(Network network);

// A desktop operation handler that answers through a callback, as a paired device's hook.
tr_remote::server::OpHandler as_device_hook(OpHandler handler);

}  // namespace tr_desktop_lib
