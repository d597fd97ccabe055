/*
 * Keeps the page's listeners and turns an event into one JSON batch for those that hear it. emit
 * checks the target, builds the batch under the listener lock, then calls the two callbacks with
 * only the emitting lock held. A callback may therefore add or remove listeners, but must not call
 * emit on the same thread, since that lock is not recursive.
 */
#include "page/page_events.hpp"

#include <fmt/format.h>

#include "base/args.hpp"

namespace tr_desktop_lib::page_events {

using tr_core::json::Value;

Target read_target(std::string_view command, std::string_view key, const Value& v) {
  auto bad = [&](const std::string& why) { return args::bad_arg(command, key, why); };
  if (!v.is_object()) throw bad(fmt::format("invalid type: {}, expected an event target", args::kind_name(v)));
  auto kind = v.find("kind");
  if (kind == v.end() || !kind->is_string()) throw bad("missing field `kind`");
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "Any") return Target{};
  if (k != "AnyLabel" && k != "App" && k != "Window" && k != "Webview" && k != "WebviewWindow")
    throw bad(fmt::format(
        "unknown variant `{}`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`", k));
  // "App" gives a target without a label, just as "Any" does, and such a target matches every
  // window.
  if (k == "App") return Target{};
  auto label = v.find("label");
  if (label == v.end() || !label->is_string()) throw bad("missing field `label`");
  // The kind is dropped here: "Window" and "Webview" with the label "main" give equal targets.
  return Target{label->get<std::string>()};
}

void check_name(const std::string& event) {
  bool ok = !event.empty();
  for (char c : event)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) ok = false;
  if (!ok)
    throw tr_core::Error(fmt::format(
        "the event name `{}` may only hold letters, digits, `-`, `/`, `:` and `_`, and not be empty", event));
}

Listeners::Listeners(std::string page_label, Deliver deliver, Seen seen)
    : page_label_(std::move(page_label)), deliver_(std::move(deliver)), seen_(std::move(seen)) {}

std::uint32_t Listeners::listen(const std::string& event, Target target, std::uint32_t handler) {
  check_name(event);
  std::lock_guard guard(mutex_);
  std::uint32_t id = ++last_id_;
  listeners_.push_back(Listener{id, event, std::move(target), handler});
  return id;
}

void Listeners::unlisten(const std::string& event, std::uint32_t id) {
  std::lock_guard guard(mutex_);
  // Both must match: a known id under another event name removes nothing.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void Listeners::clear() {
  std::lock_guard guard(mutex_);
  listeners_.clear();
}

Value Listeners::batch(const std::string& event, const std::string& json, const Target& to) const {
  Value out = Value::array();
  if (!to.matches(Target{page_label_})) return out;
  // Text that does not parse gives a default Value as the payload; the event is still delivered.
  Value payload = tr_core::json::try_parse(json).value_or(Value());
  std::lock_guard guard(mutex_);
  for (const auto& l : listeners_) {
    if (l.event != event || !l.target.matches(Target{page_label_})) continue;
    out.push_back(Value::array({l.handler, Value{{"event", event}, {"id", l.id}, {"payload", payload}}}));
  }
  return out;
}

void Listeners::emit(const std::string& event, const std::string& json, const Target& to) {
  if (!to.matches(Target{page_label_})) return;
  std::lock_guard guard(emitting_);
  Value b = batch(event, json, to);
  if (!b.empty() && deliver_) deliver_(tr_core::json::write(b));
  // Called even when no listener heard the event, so long as its target matches the page.
  if (seen_) seen_(event, json);
}

}  // namespace tr_desktop_lib::page_events
