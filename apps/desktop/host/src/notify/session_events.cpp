/*
 * Fans each session event out to the attention check, the usage telemetry, the page and the
 * phones' channel. The sink takes events in two forms, JSON and the session manager's own type,
 * and both feed one process-wide status table. setup builds the channel, notifier and sink;
 * open_manager then needs the result, because it opens the manager with that sink and puts the
 * manager into the notifier's slot.
 */
#include "notify/session_events.hpp"

#include <unistd.h>

#include "tr_core/telemetry.hpp"
#include "tr_session/manager/session.hpp"

namespace tr_desktop_lib {

namespace {

// The text member of the event under `key`, or empty.
std::string text_of(const notify::Event& event, const char* key) {
  // A missing member, one that is not text, or an event that is not an object gives the empty
  // string, so callers can compare without checking first.
  if (!event.is_object()) return {};
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Waiting counts as part of a turn, so going from "waiting" to "ready" finishes one just as "busy"
// to "ready" does.
bool in_turn(const std::string& status) { return status == "busy" || status == "waiting"; }

}  // namespace

namespace telemetry {

void StatusTable::update(const tr_core::Home& home, const notify::Event& event) {
  if (text_of(event, "type") != "status") return;
  update(home, text_of(event, "id"), text_of(event, "status"));
}

// Compares the new status with the stored one under the lock. For example, "starting" records
// session_started, "busy" nothing, "ready" turn_finished("done"), and a second "ready" nothing,
// because the status before it was no longer in a turn.
void StatusTable::update(const tr_core::Home& home, const std::string& id, const std::string& status) {
  enum class Usage { none, started, done, exited } usage = Usage::none;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (broken_) return;
    try {
      if (status == "exited") {
        auto it = status_.find(id);
        if (it != status_.end()) {
          if (in_turn(it->second)) usage = Usage::exited;
          // Removing the entry keeps exited sessions from piling up and makes a repeated "exited"
          // record nothing.
          status_.erase(it);
        }
      } else {
        std::string before;
        // An unknown session leaves this empty, so a first status of "ready" does not count as a
        // finished turn.
        if (auto it = status_.find(id); it != status_.end()) before = it->second;
        status_[id] = status;
        if (status == "starting")
          usage = Usage::started;
        else if (status == "ready" && in_turn(before))
          usage = Usage::done;
      }
    } catch (...) {
      broken_ = true;
      return;
    }
  }
  // Recorded after the table is let go: the outbox is a file.
  using tr_core::telemetry::Event;
  if (usage == Usage::started) tr_core::telemetry::record(home, Event::session_started());
  if (usage == Usage::done) tr_core::telemetry::record(home, Event::turn_finished("done"));
  if (usage == Usage::exited) tr_core::telemetry::record(home, Event::turn_finished("exited"));
}

namespace {
StatusTable& table() {
  // Built on first use, which the language makes thread-safe, and shared by both session_status
  // overloads.
  static StatusTable table;
  return table;
}
}  // namespace

void session_status(const tr_core::Home& home, const notify::Event& event) { table().update(home, event); }

void session_status(const tr_core::Home& home, const tr_session::SessionEvent& event) {
  if (const auto* s = std::get_if<tr_session::event::StatusChange>(&event))
    table().update(home, s->id, std::string(tr_session::name(s->status)));
}

}  // namespace telemetry

SessionEventSink::SessionEventSink(tr_core::Home home, std::function<void(const std::string&)> observe,
                                   std::function<void(const notify::Event&)> emit,
                                   tr_core::broadcast::Sender<notify::Event> sender,
                                   std::function<void(const std::string&)> emit_text)
    : home_(std::move(home)),
      observe_(std::move(observe)),
      emit_(std::move(emit)),
      sender_(std::move(sender)),
      emit_text_(std::move(emit_text)) {}

// Every step has its own try block, so a failure in one does not keep the event from the next. An
// exception leaving this noexcept function would end the process.
void SessionEventSink::operator()(const notify::Event& event) const noexcept {
  try {
    if (observe_ && text_of(event, "type") == "status" && text_of(event, "status") == "waiting")
      observe_(text_of(event, "id"));
  } catch (...) {
    // The check is skipped; the event still goes on.
  }
  try {
    telemetry::session_status(home_, event);
  } catch (...) {
  }
  try {
    if (emit_) emit_(event);
  } catch (...) {
  }
  try {
    sender_.send(event);
  } catch (...) {
  }
}

// Follows the same order as the JSON overload, but the page gets text through emit_text_; emit_ is
// not used here.
void SessionEventSink::operator()(const tr_session::SessionEvent& event) const noexcept {
  try {
    const auto* s = std::get_if<tr_session::event::StatusChange>(&event);
    if (observe_ && s && s->status == tr_session::Status::waiting) observe_(s->id);
  } catch (...) {
  }
  try {
    telemetry::session_status(home_, event);
  } catch (...) {
  }
  try {
    if (emit_text_) emit_text_(tr_session::write_event(event));
  } catch (...) {
  }
  try {
    // Phones are the only receivers; without one the tree is not built.
    if (sender_.receiver_count() > 0) sender_.send(notify::Event(tr_session::event_tree(event)));
  } catch (...) {
  }
}

std::optional<notify::SessionView> ManagerSessions::find(const std::string& id) const {
  for (const auto& view : manager_.list()) {
    if (view.id != id) continue;
    notify::SessionView out{view.id, view.title, std::nullopt};
    if (view.prompt) {
      std::string detail;
      // Detail lines are joined with single blanks: "a" and "b" give "a b".
      for (const auto& line : view.prompt->detail) detail += (detail.empty() ? "" : " ") + line;
      out.prompt = notify::Prompt{view.prompt->question, detail};
    }
    return out;
  }
  return std::nullopt;
}

// With an empty list, waiting_body falls back to its fixed text whenever the screen shows no
// question.
std::vector<notify::PermissionRequest> ManagerSessions::permission_requests(const std::string&) const { return {}; }

namespace sessions {

Events setup(const tr_core::Home& home, notify::Outlets outlets, std::function<void(const std::string&)> page) {
  auto sender = tr_core::broadcast::channel<notify::Event>(kSessionEventRoom);
  // Copied before outlets is moved into the notifier, because the sink needs the same function.
  auto emit = outlets.emit;
  auto notifier = notify::Notifier::create(std::move(outlets), sender);
  // The lambda holds the notifier, so it lives as long as any copy of the sink. Notices and
  // session events travel over the same channel.
  SessionEventSink sink(
      home, [notifier](const std::string& id) { notifier->observe(id); }, std::move(emit), sender, std::move(page));
  return Events{notifier, sink, sender, sink};
}

tr_session::Manager open_manager(const tr_core::Home& home, std::shared_ptr<const tr_session::spawn::Login> login,
                                 const Events& events) {
  auto manager = tr_session::Manager::open(home, std::move(login), events.session_sink);
  manager.set_as_root(::geteuid() == 0);
  // Possible only after the manager has opened. A waiting event that arrives earlier finds no
  // session, and its check ends without a notice.
  events.notifier->set_sessions(std::make_shared<ManagerSessions>(manager));
  manager.enable_power();
  return manager;
}

}  // namespace sessions

}  // namespace tr_desktop_lib
