/*
 * Passes each session event on to four places in a fixed order: the attention check, usage
 * telemetry, the page and the broadcast channel. Telemetry remembers the last status of each
 * session, since whether a turn ended shows only in the step from one status to the next. setup
 * wires the parts together and hands them to the caller.
 */
#include "session_events.hpp"

#include "tr_core/telemetry.hpp"

namespace tr_desktop_lib {

namespace {

// The text member of the event under `key`, or empty.
std::string text_of(const notify::Event& event, const char* key) {
  if (!event.is_object()) return {};
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool in_turn(const std::string& status) { return status == "busy" || status == "waiting"; }

}  // namespace

namespace telemetry {

void StatusTable::update(const tr_core::Home& home, const notify::Event& event) {
  if (text_of(event, "type") != "status") return;
  std::string id = text_of(event, "id");
  std::string status = text_of(event, "status");
  enum class Usage { none, started, done, exited } usage = Usage::none;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (broken_) return;
    try {
      if (status == "exited") {
        auto it = status_.find(id);
        if (it != status_.end()) {
          // A session that ends while busy or waiting counts as a turn cut short; one that was
          // ready leaves the table without a record.
          if (in_turn(it->second)) usage = Usage::exited;
          status_.erase(it);
        }
      } else {
        std::string before;
        if (auto it = status_.find(id); it != status_.end()) before = it->second;
        status_[id] = status;
        if (status == "starting")
          usage = Usage::started;
        else if (status == "ready" && in_turn(before))
          usage = Usage::done;
      }
    } catch (...) {
      // Set while the lock is still held, so later updates return at the check above rather than
      // work from a half-changed table.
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

void session_status(const tr_core::Home& home, const notify::Event& event) {
  static StatusTable table;
  table.update(home, event);
}

}  // namespace telemetry

SessionEventSink::SessionEventSink(tr_core::Home home, std::function<void(const std::string&)> observe,
                                   std::function<void(const notify::Event&)> emit,
                                   broadcast::Sender<notify::Event> sender)
    : home_(std::move(home)), observe_(std::move(observe)), emit_(std::move(emit)), sender_(std::move(sender)) {}

// Each step has its own try block, so a failure in one does not keep the event from the next. An
// exception that got out of this noexcept function would end the process.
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

namespace sessions {

Events setup(const tr_core::Home& home, notify::Outlets outlets) {
  auto sender = broadcast::channel<notify::Event>(kSessionEventRoom);
  // Copied before outlets is moved into the notifier on the next line.
  auto emit = outlets.emit;
  auto notifier = notify::Notifier::create(std::move(outlets), sender);
  // The lambda holds a shared pointer, so the notifier lives at least as long as any copy of the
  // sink.
  SessionEventSink sink(
      home, [notifier](const std::string& id) { notifier->observe(id); }, std::move(emit), sender);
  return Events{notifier, std::move(sink), sender};
}

}  // namespace sessions

}  // namespace tr_desktop_lib
