#pragma once
// The hook input that agent harnesses send (hook_input.hpp), the replies and transcripts of
// Claude Code, the per-session cache and the memory log.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/hooks/hook_input.hpp"

namespace tr_memory::hooks {

namespace fs = std::filesystem;

// `cwd` when given, else the current folder, else "/".
fs::path hook_cwd(const HookInput& input);
// The project name of the hook folder inside a git work tree; outside one, of
// CLAUDE_PROJECT_DIR of `env` when set, else of the hook folder.
std::string hook_project(const HookInput& input, const tr_core::Environment& env);

// {"hookSpecificOutput":{"additionalContext":text,"hookEventName":event}}, compact.
std::string context_reply(std::string_view event, std::string_view text);
// PreToolUse's answer that keeps the call from running and tells the agent why.
std::string deny_reply(std::string_view reason);
// PreToolUse's answer that runs the tool with another input.
std::string updated_input_reply(const nlohmann::json& input);

// One item of a transcript message's content.
struct Block {
  enum class Kind { text, tool_use, tool_result };
  Kind kind = Kind::text;
  std::string text;        // text
  std::string id;          // tool_use: the call's id; tool_result: the id it answers
  std::string name;        // tool_use
  nlohmann::json input;    // tool_use
  bool is_error = false;   // tool_result
  nlohmann::json content;  // tool_result, as written
  friend bool operator==(const Block&, const Block&) = default;
};

// One line of a Claude-form transcript.
struct TranscriptLine {
  std::string type;  // "user" or "assistant"
  std::optional<std::string> timestamp;
  std::optional<std::string> text;  // content given as a plain text
  std::vector<Block> blocks;        // content given as an array; unknown items skipped
  friend bool operator==(const TranscriptLine&, const TranscriptLine&) = default;
};

// A "user" or "assistant" line; none for other lines, text that is not JSON and
// lines whose message content is neither a text nor an array. Never fails.
std::optional<TranscriptLine> read_line(std::string_view line);
// The line in Claude's form, compact with sorted keys.
std::string write_line(const TranscriptLine& line);
// "<session id>.jsonl" in a folder of "projects" under Claude's folder, else Antigravity's
// transcript of that id; none when there is no such file or the id could leave the folder.
std::optional<fs::path> find_transcript(const tr_core::UserFolders& user, std::string_view session_id);

// "cache"/<kind>/<sanitized id><extension> of the memory home, the sanitized id followed by
// "-" and 12 hex digits of the id's SHA-256 when cleaning changed it; none when the id cleans
// down to nothing.
std::optional<fs::path> cache_file(const config::Config& settings, std::string_view kind, std::string_view session_id,
                                   std::string_view extension);
// Replaces a cache file through a temporary file and a rename, creating its folders; a file
// that holds the text already only has its times set to now.
// Does nothing for an id that cleans down to nothing; throws tr_core::Error on failure.
void write_cache(const config::Config& settings, std::string_view kind, std::string_view session_id,
                 std::string_view extension, std::string_view text);
// Keeps the first 500 characters of the session's latest prompt.
void save_prompt(const config::Config& settings, std::string_view session_id, std::string_view prompt);
// The cached prompt; none without an id, or for a missing, unreadable or blank file.
std::optional<std::string> last_prompt(const config::Config& settings, const std::optional<std::string>& session_id);

// Appends "<UTC time> <message>" to "memory.log" in the memory home. Never fails.
void log(const config::Config& settings, std::string_view message);
// Logs "<step>: <error with its causes>". Never fails.
void log_error(const config::Config& settings, std::string_view step, const tr_core::Error& error);

}  // namespace tr_memory::hooks
