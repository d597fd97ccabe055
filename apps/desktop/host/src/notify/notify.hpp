#pragma once
// The attention notifier: tells the user that a session needs them. It
// composes a short notice, suppresses repeats, sends the notice to the page
// and to phones as a "notify" session event, and shows a system notification
// when the user is not looking at the main window.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tr_core/base/broadcast.hpp"
#include "tr_core/base/json.hpp"

namespace tr_desktop_lib::notify {

// What the notifier reads of one session.
struct Prompt {
  std::string question;
  std::string detail;  // may be empty
};
struct SessionView {
  std::string id;
  std::string title;
  std::optional<Prompt> prompt;  // the question on the session's screen
};
// A permission request of a session's chat log.
struct PermissionRequest {
  std::string tool_name;
  std::optional<std::string> description;
  tr_core::json::Value input;
  bool decided = false;
};

// What the notifier needs of the session manager.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // The first open session whose id equals `id`, or none.
  virtual std::optional<SessionView> find(const std::string& id) const = 0;
  // The permission requests of the session's chat log, oldest first. Throws
  // when the log cannot be read.
  virtual std::vector<PermissionRequest> permission_requests(const std::string& id) const = 0;
};

using Clock = std::chrono::steady_clock;

// A session event in its JSON form, members in their own order.
using Event = tr_core::json::Ordered;

// How the notifier reaches the rest of the desktop. Every function may be
// empty; errors they throw are dropped.
struct Outlets {
  std::function<void(const Event&)> emit;                            // the event "session" to the page
  std::function<bool()> main_focused;                                // the main window has the keyboard focus
  std::function<void(const std::string&, const std::string&)> show;  // a system notification: title, text
  std::function<Clock::time_point()> now;                            // Clock::now when empty
};

inline constexpr std::size_t kMaxBody = 240;
inline constexpr auto kRepeatWindow = std::chrono::seconds(120);
inline constexpr auto kAskedWindow = std::chrono::seconds(4);

// White space runs become single blanks, ends trimmed; more than 240
// characters are cut to 239 and "…".
std::string clean_body(std::string_view body);

// The body of a waiting notice: the screen's question (and detail), else the
// newest undecided permission request, else the fallback text. `requests` is
// none when the chat log could not be read.
std::string waiting_body(const SessionView& session, const std::optional<std::vector<PermissionRequest>>& requests);

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  static std::shared_ptr<Notifier> create(Outlets outlets, tr_core::broadcast::Sender<Event> sender);

  // Sets the session manager once; later calls are ignored.
  void set_sessions(std::shared_ptr<const Sessions> sessions);

  // Starts the attention check for the session on a thread of its own and
  // returns at once. With `done`, the thread calls it when the check ends.
  void observe(std::string id, std::function<void()> done = {});

  // The session with that id; none also while no session manager is set.
  std::optional<SessionView> session(const std::string& id) const;

  // Sends the notice unless it repeats a recent one; true when sent.
  bool notify(const SessionView& session, const std::string& title, std::string_view body, const std::string& reason);

  // The live socket's request: throws tr_core::Error with the reason when
  // nothing was sent.
  void ask(const std::string& id, const std::optional<std::string>& title, std::string_view message);

 private:
  Notifier(Outlets outlets, tr_core::broadcast::Sender<Event> sender);
  void check(const std::string& id);
  Clock::time_point now() const;

  Outlets outlets_;
  tr_core::broadcast::Sender<Event> sender_;
  mutable std::mutex sessions_mutex_;
  std::shared_ptr<const Sessions> sessions_;
  std::mutex last_mutex_;
  std::unordered_map<std::string, std::pair<Clock::time_point, std::string>> last_;
};

}  // namespace tr_desktop_lib::notify
