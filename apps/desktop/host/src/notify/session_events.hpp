#pragma once
// The desktop's side of session events: the sink the session manager calls for
// every change of every tab, and the usage telemetry of session statuses.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "notify/notify.hpp"
#include "tr_core/base/broadcast.hpp"
#include "tr_core/home.hpp"
#include "tr_session/manager/events.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_session/platform/spawn.hpp"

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
  // The same for one session's new status, by its name ("busy", "exited", ...).
  void update(const tr_core::Home& home, const std::string& id, const std::string& status);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> status_;
  bool broken_ = false;  // an update failed half-way: no more telemetry from here
};

// The process's status table.
void session_status(const tr_core::Home& home, const notify::Event& event);
void session_status(const tr_core::Home& home, const tr_session::SessionEvent& event);

}  // namespace telemetry

// The sink for session events: starts the attention check when a session waits,
// records status telemetry, emits the event to the page as "session" and sends
// it to the phones' channel. Never fails; safe from any thread.
// The manager's events go to the page as the compact text of
// tr_session::write_event; the phones get their value tree.
class SessionEventSink {
 public:
  SessionEventSink(tr_core::Home home, std::function<void(const std::string&)> observe,
                   std::function<void(const notify::Event&)> emit, tr_core::broadcast::Sender<notify::Event> sender,
                   std::function<void(const std::string&)> emit_text = {});
  void operator()(const notify::Event& event) const noexcept;
  void operator()(const tr_session::SessionEvent& event) const noexcept;

 private:
  tr_core::Home home_;
  std::function<void(const std::string&)> observe_;
  std::function<void(const notify::Event&)> emit_;
  tr_core::broadcast::Sender<notify::Event> sender_;
  std::function<void(const std::string&)> emit_text_;
};

// The notifier's view of the session manager's tabs.
class ManagerSessions : public notify::Sessions {
 public:
  explicit ManagerSessions(tr_session::Manager manager) : manager_(std::move(manager)) {}
  std::optional<notify::SessionView> find(const std::string& id) const override;
  // No tab of this build keeps a chat log: there are no permission requests.
  std::vector<notify::PermissionRequest> permission_requests(const std::string& id) const override;

 private:
  tr_session::Manager manager_;
};

namespace sessions {

// What the set-up hands on: the notifier (the session manager goes into its
// slot once it has opened), the event sink to open the manager with, and a
// sender of the session-event channel for the remote session server.
struct Events {
  std::shared_ptr<notify::Notifier> notifier;
  std::function<void(const notify::Event&)> sink;
  tr_core::broadcast::Sender<notify::Event> sender;
  tr_session::EventSink session_sink;  // the same sink, for the manager's events
};

// Creates the channel (room for 4096 events), the notifier and the sink.
// `page` emits an event's text to the page as "session".
Events setup(const tr_core::Home& home, notify::Outlets outlets, std::function<void(const std::string&)> page = {});

// Opens the session manager on the home folder with the sink, puts it into
// the notifier's slot and turns its keep-awake handling on.
tr_session::Manager open_manager(const tr_core::Home& home, std::shared_ptr<const tr_session::spawn::Login> login,
                                 const Events& events);

}  // namespace sessions

}  // namespace tr_desktop_lib
