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

namespace tr_session::chat {

enum class Decision : std::uint8_t { allow, allow_session, deny };
std::string_view name(Decision d);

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

// CLAUDE_CONFIG_DIR, else ".claude" in HOME; nothing when neither is set.
std::optional<std::filesystem::path> claude_dir();
// "<id>.jsonl" in one of the project folders under "projects" of claude_dir().
std::optional<std::filesystem::path> transcript_path(std::string_view id);
// A transcript line is a JSON object whose "type" is "user" or "assistant". Never fails.
bool has_conversation(std::string_view id);
// The text of the transcript's first user request.
std::optional<std::string> first_prompt(std::string_view id);
// The transcript's last modification, whole seconds since the Unix epoch.
std::optional<std::uint64_t> last_active(std::string_view id);

}  // namespace tr_session::chat
