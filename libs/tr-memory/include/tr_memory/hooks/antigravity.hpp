#pragma once
// Antigravity: its conversation transcripts in Claude's line form, and its hook events
// mapped onto the common hook handlers and answered in the forms Antigravity reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_memory/config.hpp"
#include "tr_memory/hooks/hook_input.hpp"

namespace tr_memory::antigravity {

namespace fs = std::filesystem;

// ---- transcripts ----

// <folder>/<app>/brain/<id>/.system_generated/logs/transcript.jsonl for the app folders
// "antigravity-cli", "antigravity", "antigravity-ide": the first that is a regular file.
// None for an id that is empty or holds "/" or "..", without touching the disk.
std::optional<fs::path> find_transcript_in(const fs::path& folder, std::string_view id);
// find_transcript_in of ~/.gemini; none without a home folder.
std::optional<fs::path> find_transcript(const tr_core::UserFolders& user, std::string_view id);

// Whether the first non-blank of the first five lines is an Antigravity step.
bool is_antigravity_transcript(std::string_view text);

// An Antigravity transcript as Claude-form lines (compact, sorted keys, joined by "\n");
// any other text is handed back as it came.
std::string normalize_transcript(std::string text);

// The request inside <USER_REQUEST>, else what precedes <ADDITIONAL_METADATA>, trimmed.
std::string clean_user_request(std::string_view text);

// The last USER_INPUT step of the file: its step index and cleaned request (which may be
// empty). None without a path, for an unreadable file or when there is no such step.
std::optional<std::pair<std::uint64_t, std::string>> last_user_input(const std::optional<std::string>& path);

// A text that is as a whole one JSON string literal, decoded; anything else copied.
nlohmann::json decode_quoted(const nlohmann::json& value);

// ---- hook adapter ----

// True for an object with a "conversationId", "toolCall" or "hookEventName" key.
bool is_antigravity_payload(const nlohmann::json& payload);
// The working folder: a non-empty "cwd", else the first of "workspacePaths" without "file://".
std::optional<std::string> payload_cwd(const nlohmann::json& payload);
// The common hook input of a payload; the prompt falls back to the transcript's last request.
hooks::HookInput parse_hook_input(const nlohmann::json& payload);

// {"injectSteps":[{"systemMessage":{"systemMessage":text}}]} of the trimmed non-empty
// parts joined by blank lines; none when no part is left.
std::optional<std::string> inject_steps_json(const std::vector<std::string>& parts);

// "cache/agy-hint/<id>.txt" of the memory home. Ids that the cleaning changes get a
// digest of the whole id, so ids differing only in case or punctuation stay apart.
fs::path hint_path(const fs::path& memory_home, std::string_view session_id);
// Replaces the session's pending hint; nothing for an empty id or a blank hint. Never fails.
void save_pending_hint(const config::Config& config, std::string_view session_id, std::string_view hint);
// The pending hint, trimmed, removing its file; none when absent or blank. Never fails.
std::optional<std::string> take_pending_hint(const config::Config& config, std::string_view session_id);

// True once per user turn of the session: the turn is told by the transcript's last user
// input, else by the payload's invocation counts and the prompt. Writes the turn's marker.
bool should_run_prompt(const config::Config& config, const hooks::HookInput& input, const nlohmann::json& payload);

struct ToolCall {
  nlohmann::json call;   // "session_id", "cwd", "tool_use_id", "tool_name", "tool_input", "permission_mode"
  bool command = false;  // a run_command call, whose command may be replaced
};
// The payload's "toolCall" as a Claude-style PreToolUse input; none without a named call.
std::optional<ToolCall> normalize_tool_call(const nlohmann::json& payload, const tr_core::Environment& env);

// A Claude-style PreToolUse reply as Antigravity's decision: deny with its reason, allow
// with a replaced command (command calls only), allow with the context as reason, or allow.
nlohmann::json format_pre_tool_reply(const nlohmann::json& reply, bool command);

}  // namespace tr_memory::antigravity
