// What a phone may change of the settings, and the chat log as a phone gets it.
#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_remote/server.hpp"

namespace tr_remote::server {

namespace {

constexpr std::size_t kMaxItems = 400;
constexpr std::size_t kMaxToolResult = 8000;
constexpr std::string_view kCutMarker = "\n… (full output on this computer)";

Value notice(std::string text) { return Value{{"kind", "notice"}, {"text", std::move(text)}}; }

// The longest head of valid UTF-8 text within `limit` bytes that ends between characters.
std::size_t cut_point(const std::string& text, std::size_t limit) {
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0U) == 0x80U) --at;
  return at;
}

}  // namespace

void keep_mac_only_settings(Value& args, const tr_session::Manager& manager) {
  const Value current = tr_session::to_json(manager.settings());
  if (!args.is_object() || !tr_core::json::member(args, "settings").is_object()) tr_core::fail("missing `settings`");
  Value& settings = args["settings"];
  for (std::string_view key : kMacOnlySettings) {
    settings[std::string(key)] = tr_core::json::member(current, key);
  }
}

void trim_log(Value& log) {
  const Value& truncated = tr_core::json::member(log, "truncated");
  const bool left_out = truncated.is_boolean() && truncated.get<bool>();
  if (!log.is_object() || !tr_core::json::member(log, "items").is_array()) return;
  Value& items = log["items"];
  std::size_t dropped = 0;
  if (items.size() > kMaxItems) {
    dropped = items.size() - kMaxItems;
    Value kept = Value::array();
    kept.push_back(notice(fmt::format("{} earlier messages are on this computer.", dropped)));
    for (std::size_t i = dropped; i < items.size(); ++i) kept.push_back(std::move(items[i]));
    items = std::move(kept);
  } else if (left_out) {
    items.insert(items.begin(), notice("Earlier messages are on this computer."));
  }
  for (Value& item : items) {
    const Value& kind = tr_core::json::member(item, "kind");
    if (!kind.is_string() || kind.get_ref<const std::string&>() != "tool_result") continue;
    if (!tr_core::json::member(item, "content").is_string()) continue;
    auto& text = item["content"].get_ref<std::string&>();
    if (text.size() <= kMaxToolResult) continue;
    text.resize(cut_point(text, kMaxToolResult));
    text += kCutMarker;
  }
  if (dropped > 0) log["trimmed"] = dropped;
}

}  // namespace tr_remote::server
