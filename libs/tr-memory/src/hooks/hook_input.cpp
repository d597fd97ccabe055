/*
 * Turns a hook's JSON input into a HookInput in two ways. decode, from_text and from_value rely on
 * the shared JSON layer, while read_input tests the members by hand and answers bad input with a
 * default HookInput. In both, a missing session_id becomes an empty string, whereas the other
 * members stay unset.
 */
#include "tr_memory/hooks/hook_input.hpp"

#include "tr_core/base/json.hpp"

namespace tr_memory::hooks {

namespace json = tr_core::json;

void decode(const json::Node& n, HookInput& h) {
  using Text = std::optional<std::string>;
  json::Fields f(n, "HookInput", {"session_id", "transcript_path", "cwd", "prompt", "source"});
  h.session_id = f.with_default<std::string>("session_id", std::string());
  h.transcript_path = f.with_default<Text>("transcript_path", std::nullopt);
  h.cwd = f.with_default<Text>("cwd", std::nullopt);
  h.prompt = f.with_default<Text>("prompt", std::nullopt);
  h.source = f.with_default<Text>("source", std::nullopt);
}

HookInput HookInput::from_text(std::string_view text) { return json::read_text<HookInput>(text); }

HookInput HookInput::from_value(const nlohmann::json& value) { return json::read_value<HookInput>(value); }

namespace {

// The member as text: false when it is there with another type than text or null.
bool text_member(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// One member of a wrong type discards the whole input: {"cwd": 5, "prompt": "x"} gives a HookInput
// with no prompt either. A null member counts as absent.
HookInput read_input(std::string_view text) {
  const std::optional<nlohmann::json> value = json::try_parse(text);
  if (!value || !value->is_object()) return {};
  HookInput h;
  std::optional<std::string> session;
  if (!text_member(*value, "session_id", session) || !text_member(*value, "transcript_path", h.transcript_path) ||
      !text_member(*value, "cwd", h.cwd) || !text_member(*value, "prompt", h.prompt) ||
      !text_member(*value, "source", h.source))
    return {};
  h.session_id = session.value_or(std::string());
  return h;
}

}  // namespace tr_memory::hooks
