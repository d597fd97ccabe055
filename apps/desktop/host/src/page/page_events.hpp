#pragma once
// Listeners the page registers by event name, and the one way every event
// reaches them: host events (session, menu, microbrowser, drag and drop) and
// events the page emits itself. A listener names its handler, a callback id
// the page keeps; delivery hands the page a batch of [handler, event] pairs.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tr_core/base/json.hpp"

namespace tr_desktop_lib::page_events {

// Which windows a listener hears, or an event is sent to: every one (no
// label), or the one with the label.
struct Target {
  std::optional<std::string> label;
  bool matches(const Target& other) const { return !label || !other.label || *label == *other.label; }
};

// Reads a target object: {"kind": "Any"} or {"kind": <a window kind>, "label": text}.
// Throws tr_core::Error naming the command and key.
Target read_target(std::string_view command, std::string_view key, const tr_core::json::Value& v);

// Event names are letters, digits, "-", "/", ":" and "_". Throws tr_core::Error otherwise.
void check_name(const std::string& event);

class Listeners {
 public:
  // `deliver` gets the page's batch as JSON text: [[handler, {"event", "id", "payload"}], ...].
  // `seen` gets every event that reached the page, with its payload as JSON text.
  using Deliver = std::function<void(const std::string& batch)>;
  using Seen = std::function<void(const std::string& event, const std::string& json)>;

  Listeners() = default;
  Listeners(std::string page_label, Deliver deliver, Seen seen);

  // Registers a listener; its id, never reused.
  std::uint32_t listen(const std::string& event, Target target, std::uint32_t handler);
  // Removes it; an unknown id is not an error.
  void unlisten(const std::string& event, std::uint32_t id);

  // Forgets every listener: the page that registered them is gone.
  void clear();

  // Sends the event to the page when it goes to the page's window (no target:
  // to every window), to each of its listeners in the order they registered.
  void emit(const std::string& event, const std::string& json, const Target& to = {});

  // The batch for the event, empty when no listener hears it.
  tr_core::json::Value batch(const std::string& event, const std::string& json, const Target& to) const;

 private:
  struct Listener {
    std::uint32_t id;
    std::string event;
    Target target;
    std::uint32_t handler;
  };
  std::string page_label_ = "main";
  Deliver deliver_;
  Seen seen_;
  mutable std::mutex mutex_;
  std::mutex emitting_;  // the page and the bridge see events in one order
  std::vector<Listener> listeners_;
  std::uint32_t last_id_ = 0;
};

}  // namespace tr_desktop_lib::page_events
