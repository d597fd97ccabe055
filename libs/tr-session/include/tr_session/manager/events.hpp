#pragma once
// What the session manager reports: one event per change, to the one callback the
// desktop installs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "tr_session/agents/chat.hpp"
#include "tr_session/manager/session.hpp"
#include "tr_session/platform/terminal.hpp"

namespace tr_session {

namespace event {
struct Pty {
  std::string id;
  std::uint64_t offset = 0;
  std::string data;
};  // data: Base64
struct PtyReset {
  std::string id;
};
struct Chat {
  std::string id;
  std::uint64_t seq = 0;
  chat::ChatItem item;
};
struct ChatUpdate {
  std::string id;
  std::uint64_t seq = 0;
  chat::ChatItem item;
};
struct ChatReset {
  std::string id;
};
struct SessionsChanged {};
struct Title {
  std::string id;
  std::string title;
  TitleSource title_source = TitleSource::folder;
};
struct StatusChange {
  std::string id;
  Status status = Status::stopped;
  Mode mode = Mode::terminal;
};
struct PromptChange {
  std::string id;
  std::optional<terminal::Prompt> prompt;
};
struct Notify {
  std::string id;
  std::string title;
  std::string body;
  std::string reason;
  bool at_mac = false;
};
struct Files {
  std::string id;
};
}  // namespace event

using SessionEvent =
    std::variant<event::Pty, event::PtyReset, event::Chat, event::ChatUpdate, event::ChatReset, event::SessionsChanged,
                 event::Title, event::StatusChange, event::PromptChange, event::Notify, event::Files>;

// Compact text, "type" first and the fields in declared order: the page's form.
std::string write_event(const SessionEvent& e);
// The same event as a value tree (sorted keys): the phones' form.
nlohmann::json event_tree(const SessionEvent& e);

// Called from any thread, sometimes with the manager's lock held: it must only hand
// the event on and never call back into the manager.
using EventSink = std::function<void(const SessionEvent&)>;

}  // namespace tr_session
