/*
 * Turns a session event into JSON, as text or as a tree. Both public functions run one template,
 * which visits the event variant and fills an object field by field; its tree type decides whether
 * the fields keep the order they are written in or come out sorted. Chat items and prompts nested
 * in an event go through a writer that matches the chosen tree. Nothing here keeps state or takes
 * a lock.
 */
#include "tr_session/manager/events.hpp"

#include <type_traits>

#include "manager/record_readers.hpp"
#include "tr_core/base/json.hpp"

namespace tr_session {

namespace {

using tr_core::json::Ordered;
using tr_core::json::Value;

// Depends on the template parameter, so the static_assert that uses it fails only when build meets
// an event kind without a branch. A plain false there could be rejected as soon as the template is
// parsed.
template <class>
constexpr bool kAlwaysFalse = false;

Ordered ordered_prompt(const terminal::Prompt& p) {
  Ordered out;
  out["question"] = p.question;
  out["detail"] = p.detail;
  // Made an array up front, so a prompt without options is written as [] and not as null.
  Ordered options = Ordered::array();
  for (const auto& o : p.options) {
    Ordered option;
    option["key"] = o.key;
    option["label"] = o.label;
    options.push_back(std::move(option));
  }
  out["options"] = std::move(options);
  out["selected"] = p.selected;
  return out;
}

// Builds the event in the declared order; J is the ordered or the sorted tree.
template <class J>
J build(const SessionEvent& e) {
  constexpr bool ordered = std::is_same_v<J, Ordered>;
  J out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The two writers return different tree types, so the choice has to fall at compile time.
        auto item = [](const chat::ChatItem& i) -> J {
          if constexpr (ordered)
            return chat::to_ordered_json(i);
          else
            return chat::to_json(i);
        };
        if constexpr (std::is_same_v<T, event::Pty>) {
          out["type"] = "pty";
          out["id"] = v.id;
          out["offset"] = v.offset;
          out["data"] = v.data;
        } else if constexpr (std::is_same_v<T, event::PtyReset>) {
          out["type"] = "pty_reset";
          out["id"] = v.id;
        } else if constexpr (std::is_same_v<T, event::Chat> || std::is_same_v<T, event::ChatUpdate>) {
          out["type"] = std::is_same_v<T, event::Chat> ? "chat" : "chat_update";
          out["id"] = v.id;
          out["seq"] = v.seq;
          out["item"] = item(v.item);
        } else if constexpr (std::is_same_v<T, event::ChatReset>) {
          out["type"] = "chat_reset";
          out["id"] = v.id;
        } else if constexpr (std::is_same_v<T, event::SessionsChanged>) {
          out["type"] = "sessions_changed";
        } else if constexpr (std::is_same_v<T, event::Title>) {
          out["type"] = "title";
          out["id"] = v.id;
          out["title"] = v.title;
          out["title_source"] = name(v.title_source);
        } else if constexpr (std::is_same_v<T, event::StatusChange>) {
          out["type"] = "status";
          out["id"] = v.id;
          out["status"] = name(v.status);
          out["mode"] = name(v.mode);
        } else if constexpr (std::is_same_v<T, event::PromptChange>) {
          out["type"] = "prompt";
          out["id"] = v.id;
          // A withdrawn prompt is sent as an explicit null, so the field is present in both cases.
          if (!v.prompt)
            out["prompt"] = nullptr;
          else if constexpr (ordered)
            out["prompt"] = ordered_prompt(*v.prompt);
          else
            out["prompt"] = terminal::to_json(*v.prompt);
        } else if constexpr (std::is_same_v<T, event::Notify>) {
          out["type"] = "notify";
          out["id"] = v.id;
          out["title"] = v.title;
          out["body"] = v.body;
          out["reason"] = v.reason;
          out["at_mac"] = v.at_mac;
        } else if constexpr (std::is_same_v<T, event::Files>) {
          out["type"] = "files";
          out["id"] = v.id;
        } else {
          // A kind added to SessionEvent without a branch here stops the build.
          static_assert(kAlwaysFalse<T>, "every event kind is written");
        }
      },
      e);
  return out;
}

}  // namespace

// Fields come out in the order of build: a title event reads type, id, title, title_source.
std::string write_event(const SessionEvent& e) { return tr_core::json::write(build<Ordered>(e)); }

// The same event as a sorted tree, so a title event lists id, title, title_source, type.
nlohmann::json event_tree(const SessionEvent& e) { return build<Value>(e); }

}  // namespace tr_session
