#pragma once
// The desktop's side of session events: the sink the session manager calls for
// every change of every tab, and the usage telemetry of session statuses.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "broadcast.hpp"
#include "notify.hpp"
#include "tr_core/home.hpp"

namespace tr_desktop_lib {

// Room of the session-event broadcast channel.
inline constexpr std::size_t kSessionEventRoom = 4096;

namespace telemetry {

// The last reported status of each session, for the usage events
// session_started and turn_finished.
class StatusTable {
 public:
  // Records what a status event means for usage telemetry; other events are ignored.
  void update(const tr_core::Home& home, const notify::Event& event);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> status_;
  bool broken_ = false;  // an update failed half-way: no more telemetry from here
};

// The process's status table.
void session_status(const tr_core::Home& home, const notify::Event& event);

}  // namespace telemetry

// The sink for session events: starts the attention check when a session waits,
// records status telemetry, emits the event to the page as "session" and sends
// it to the phones' channel. Never fails; safe from any thread.
class SessionEventSink {
 public:
  SessionEventSink(tr_core::Home home, std::function<void(const std::string&)> observe,
                   std::function<void(const notify::Event&)> emit, broadcast::Sender<notify::Event> sender);
  void operator()(const notify::Event& event) const noexcept;

 private:
  tr_core::Home home_;
  std::function<void(const std::string&)> observe_;
  std::function<void(const notify::Event&)> emit_;
  broadcast::Sender<notify::Event> sender_;
};

namespace sessions {

// What the set-up hands on: the notifier (the session manager goes into its
// slot once it has opened), the event sink to open the manager with, and a
// sender of the session-event channel for the remote session server.
struct Events {
  std::shared_ptr<notify::Notifier> notifier;
  std::function<void(const notify::Event&)> sink;
  broadcast::Sender<notify::Event> sender;
};

// Creates the channel (room for 4096 events), the notifier and the sink.
Events setup(const tr_core::Home& home, notify::Outlets outlets);

}  // namespace sessions

}  // namespace tr_desktop_lib
