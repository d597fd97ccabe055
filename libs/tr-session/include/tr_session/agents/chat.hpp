#pragma once
// Chat items of a conversation, and what the manager reads of Claude Code's transcripts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/home.hpp"

namespace tr_session::chat {

enum class Decision : std::uint8_t { allow, allow_session, deny };
std::string_view name(Decision d);
// A JSON string, or an object whose only key is the name (null value); anything else fails
// with "invalid Decision: {}".
Decision decision_from_json(const nlohmann::json& v);

struct User {
  std::string text;
};
struct Text {
  std::string text;
};
struct ToolUse {
  std::string id;
  std::string name;
  nlohmann::json input;
};
struct ToolResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
};
struct Done {
  bool is_error = false;
  std::optional<std::string> result;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> duration_ms;
  std::vector<std::string> denied;
};
struct Permission {
  std::string request_id;
  std::optional<std::string> tool_use_id;
  std::string tool_name;
  std::optional<std::string> description;
  nlohmann::json input;
  std::vector<nlohmann::json> suggestions;
  std::optional<Decision> decision;
};
struct Notice {
  std::string text;
};

using ChatItem = std::variant<User, Text, ToolUse, ToolResult, Done, Permission, Notice>;

// {"kind": ..., fields in declared order}; a value tree sorts the keys.
nlohmann::json to_json(const ChatItem& item);
nlohmann::ordered_json to_ordered_json(const ChatItem& item);

// What one line of Claude Code's streamed-JSON output amounts to.
struct StreamLine {
  std::vector<ChatItem> items;
  bool init = false;
  bool result = false;
  bool permission = false;
};
// Never fails; a line that means nothing gives no items and no flags.
StreamLine parse_stream_line(std::string_view line);
// The control_response line answering one permission request.
nlohmann::json permission_response(std::string_view request_id, Decision decision, const nlohmann::json& input,
                                   const std::vector<nlohmann::json>& suggestions);
// A message content value as text: a string unchanged; a list's text elements and "[image]"
// joined by line feeds; anything else empty.
std::string content_text(const nlohmann::json& content);

// The chat items of transcript text, in file order.
std::vector<ChatItem> parse_transcript(std::string_view text);
// The whole transcript's items; empty when there is none or it is not UTF-8.
std::vector<ChatItem> load_history(const tr_core::UserFolders& user, std::string_view id);
struct Tail {
  std::vector<ChatItem> items;
  bool truncated = false;
};
// The items of the transcript's last `limit` bytes.
std::optional<Tail> load_history_tail(const tr_core::UserFolders& user, std::string_view id, std::uint64_t limit);

// The user's Claude folder; nothing when it is not known.
std::optional<std::filesystem::path> claude_dir(const tr_core::UserFolders& user);
// "<id>.jsonl" in one of the project folders under "projects" of claude_dir().
std::optional<std::filesystem::path> transcript_path(const tr_core::UserFolders& user, std::string_view id);
// A transcript line is a JSON object whose "type" is "user" or "assistant". Never fails.
bool has_conversation(const tr_core::UserFolders& user, std::string_view id);
// The text of the transcript's first user request.
std::optional<std::string> first_prompt(const tr_core::UserFolders& user, std::string_view id);
// The transcript's last modification, whole seconds since the Unix epoch.
std::optional<std::uint64_t> last_active(const tr_core::UserFolders& user, std::string_view id);

}  // namespace tr_session::chat
