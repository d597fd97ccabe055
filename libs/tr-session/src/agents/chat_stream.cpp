/*
 * Reads one line of streamed JSON into a StreamLine of chat items and flags, and builds the JSON
 * that answers a permission request. parse_stream_line picks a branch by the line's "type" and
 * passes the parsed value to the block readers, or to done_item or permission_item. Fields are
 * looked up through member and checked for their type, so a missing or mistyped one ends as an
 * empty optional, a default or a skipped item. No state is kept between calls.
 */
#include <limits>

#include <fmt/format.h>

#include "agents/chat_blocks.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/agents/chat.hpp"

namespace tr_session::chat {

namespace {

using nlohmann::json;

using tr_core::json::member;

std::optional<std::string> string_member(const json& object, const char* key) {
  const json& v = member(object, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// A whole number of zero or more; fractions, negative numbers and other types are missing.
std::optional<std::uint64_t> count_member(const json& object, const char* key) {
  const json& v = member(object, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A value held as a signed integer is not "unsigned" to the library even when it is positive, so
  // it needs this second test.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

Done done_item(const json& line) {
  Done d;
  const json& is_error = member(line, "is_error");
  d.is_error = is_error.is_boolean() && is_error.get<bool>();
  d.result = string_member(line, "result");
  const json& usage = member(line, "usage");
  // The three input counts are added up, and the total stays empty when none is present: 10 and 5
  // with the third missing give 15, but no counts at all give no value rather than 0.
  for (const char* key : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
    if (auto n = count_member(usage, key)) {
      std::uint64_t sum = d.input_tokens.value_or(0);
      // Held at the largest count rather than wrapping round.
      d.input_tokens =
          *n > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + *n;
    }
  }
  d.output_tokens = count_member(usage, "output_tokens");
  d.duration_ms = count_member(line, "duration_ms");
  d.denied = denied_tool_names(member(line, "permission_denials"));
  return d;
}

Permission permission_item(const json& line) {
  const json& request = member(line, "request");
  Permission p;
  // The request id sits on the line itself; the other fields are inside its "request" object.
  p.request_id = string_member(line, "request_id").value_or("");
  p.tool_use_id = string_member(request, "tool_use_id");
  p.tool_name = string_member(request, "tool_name").value_or("a tool");
  p.description = string_member(request, "description");
  p.input = member(request, "input");
  const json& suggestions = member(request, "permission_suggestions");
  if (suggestions.is_array()) p.suggestions.assign(suggestions.begin(), suggestions.end());
  return p;
}

}  // namespace

const json& message_content(const json& record) { return member(member(record, "message"), "content"); }

void append_assistant_blocks(const json& content, std::vector<ChatItem>& out) {
  if (!content.is_array()) return;
  for (const auto& block : content) {
    const json& type = member(block, "type");
    if (type == "text") {
      auto text = string_member(block, "text");
      // Whitespace-only text is dropped, but text that is kept is stored untrimmed.
      if (text && !tr_core::text::trim_unicode(*text).empty()) out.emplace_back(Text{std::move(*text)});
    } else if (type == "tool_use") {
      auto id = string_member(block, "id");
      auto name = string_member(block, "name");
      // A tool_use without a string id or name is skipped; the input is passed on whatever its
      // type.
      if (id && name) out.emplace_back(ToolUse{std::move(*id), std::move(*name), member(block, "input")});
    }
  }
}

std::vector<ChatItem> tool_result_items(const json& elements) {
  std::vector<ChatItem> out;
  if (!elements.is_array()) return out;
  for (const auto& block : elements) {
    if (member(block, "type") != "tool_result") continue;
    const json& is_error = member(block, "is_error");
    // Unlike a tool_use, a result without an id is kept, with an empty one.
    out.emplace_back(ToolResult{string_member(block, "tool_use_id").value_or(""),
                                content_text(member(block, "content")), is_error.is_boolean() && is_error.get<bool>()});
  }
  return out;
}

std::vector<std::string> denied_tool_names(const json& elements) {
  std::vector<std::string> out;
  if (!elements.is_array()) return out;
  for (const auto& denial : elements) {
    if (auto tool = string_member(denial, "tool_name")) out.push_back(std::move(*tool));
  }
  return out;
}

// Joins the text and image elements with newlines and skips other types: text "a", an image and
// text "b" give "a\n[image]\nb".
std::string content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  // Testing out.empty() instead would lose the newline after an empty first piece: "" and "x" give
  // "\nx".
  bool first = true;
  for (const auto& element : content) {
    const json& type = member(element, "type");
    std::string piece;
    if (type == "text" && member(element, "text").is_string()) {
      piece = member(element, "text").get<std::string>();
    } else if (type == "image") {
      piece = "[image]";
    } else {
      continue;
    }
    if (!first) out += '\n';
    out += piece;
    first = false;
  }
  return out;
}

StreamLine parse_stream_line(std::string_view line) {
  StreamLine out;
  // With exceptions turned off, malformed input comes back as a discarded value, which gives the
  // same empty StreamLine as a line that is not an object.
  json v = json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return out;
  const json& type = member(v, "type");
  if (!type.is_string()) return out;
  const auto& t = type.get_ref<const std::string&>();
  if (t == "system") {
    out.init = member(v, "subtype") == "init";
  } else if (t == "assistant") {
    append_assistant_blocks(message_content(v), out.items);
  } else if (t == "user") {
    // Only tool results are taken from user lines; content that is a plain string yields no items.
    out.items = tool_result_items(message_content(v));
  } else if (t == "result") {
    out.result = true;
    out.items.emplace_back(done_item(v));
  } else if (t == "control_request") {
    if (member(member(v, "request"), "subtype") == "can_use_tool") {
      out.permission = true;
      out.items.emplace_back(permission_item(v));
    }
  }
  return out;
}

// Echoes the request id so that the answer can be matched to its request. Both allow decisions
// send the input back as "updatedInput"; only allow_session adds the suggestions, and deny sends
// neither.
json permission_response(std::string_view request_id, Decision decision, const json& input,
                         const std::vector<json>& suggestions) {
  json answer = json::object();
  switch (decision) {
    case Decision::allow:
      // The library reads a braced list as an object when every element is a pair that starts with
      // a string.
      answer = {{"behavior", "allow"}, {"updatedInput", input}};
      break;
    case Decision::allow_session:
      answer = {{"behavior", "allow"}, {"updatedInput", input}, {"updatedPermissions", json(suggestions)}};
      break;
    case Decision::deny:
      answer = {{"behavior", "deny"}, {"message", "The user declined this in Tallowreach."}};
      break;
  }
  return {{"type", "control_response"},
          {"response", {{"subtype", "success"}, {"request_id", std::string(request_id)}, {"response", answer}}}};
}

// Accepts a decision's name as a string or as the single key of an object whose value is null, so
// "x" and {"x": null} are read alike. Anything else throws an invalid error.
Decision decision_from_json(const json& v) {
  std::optional<std::string> text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    text = v.begin().key();
  }
  if (text) {
    for (Decision d : {Decision::allow, Decision::allow_session, Decision::deny}) {
      if (*text == name(d)) return d;
    }
  }
  // The replace handler keeps dump from throwing its own exception when the value holds invalid
  // UTF-8.
  throw tr_core::Error(
      tr_core::Error::Kind::invalid,
      fmt::format("invalid Decision: {}", text ? *text : v.dump(-1, ' ', false, json::error_handler_t::replace)));
}

}  // namespace tr_session::chat
