#pragma once
// Antigravity: its plugin, hooks and MCP entry written into its configuration folder, its
// command line, and its conversation files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/tr_command.hpp"
#include "tr_core/home.hpp"
#include "tr_session/agents/acp.hpp"
#include "tr_session/agents/chat.hpp"

namespace tr_session::antigravity {

// ---- plugin, hooks and MCP entry ----

// The user's Antigravity folder; none when it is not known. Not checked.
std::optional<std::filesystem::path> config_dir(const tr_core::UserFolders& user);
// <config_dir>/plugins/tallowreach.
std::optional<std::filesystem::path> plugin_dir(const tr_core::UserFolders& user);

// "agents/tallowreach.md": the agent's front matter, then the trimmed briefing (a default
// text when it is blank).
std::string agent_markdown(std::string_view briefing);
// How the hooks start the command-line tool through the server named "tallowreach": its
// command, with the `tr` switch when its arguments begin with it.
tr_core::TrCommand hook_program(const acp::McpServer& server);
// {"command": "<program> memory hook <event> --antigravity", "timeout": n, "type": "command"}.
nlohmann::json hook_entry(std::string_view program, std::string_view event, std::uint64_t timeout_secs);
// The "hooks.json" document; none without a server named "tallowreach".
std::optional<nlohmann::json> hooks_json(const std::vector<acp::McpServer>& servers);

// Writes "plugin.json", "agents/tallowreach.md" and (with the workbench's server)
// "hooks.json" into the plugin folder; returns the folder. Throws tr_core::Error.
std::filesystem::path install_in(const std::filesystem::path& plugin_folder, std::string_view briefing,
                                 const std::vector<acp::McpServer>& servers);
// Puts the workbench's server under "mcpServers"."tallowreach" of "mcp_config.json", keeping
// every other member. A file that cannot be read, is not JSON or not in the expected form is
// left as it is and the call fails. Throws tr_core::Error.
void ensure_mcp_in(const std::filesystem::path& config_folder, const std::vector<acp::McpServer>& servers);
// Replaces the file with the content through a temporary file beside it and a rename,
// creating missing folders; a file already holding the content is not touched. The mode of
// a file replaced is kept. Throws tr_core::Error.
void write_if_changed(const std::filesystem::path& file, std::string_view content);

// ---- command line ----

// The arguments with "--agent tallowreach" unless an agent is chosen already.
std::vector<std::string> with_agent(std::vector<std::string> args);
// The arguments with "--conversation <id>" unless they resume already or there is no id.
std::vector<std::string> with_resume(std::vector<std::string> args, const std::optional<std::string>& id);
// The arguments with "--dangerously-skip-permissions" when asked and not there yet.
std::vector<std::string> with_yolo(std::vector<std::string> args, bool yolo);

// ---- conversations ----

struct Conversation {
  std::string id;
  std::uint64_t modified = 0;  // seconds since the Unix epoch
};
// The conversation changed last at or after `since` (seconds) whose id is not known; among
// equal times the later in the list.
std::optional<std::string> new_session(const std::vector<Conversation>& conversations, std::uint64_t since,
                                       const std::vector<std::string>& known);
// The conversations under <home>/.gemini/<data folder>/brain of every data folder, each id
// once, timed as transcript_path finds it: its transcript's modification time, else the
// folder's. Ids that are not UTF-8, entries without a time and unreadable folders are left out.
std::vector<Conversation> conversations_in(const std::filesystem::path& home);

// <base>/<data folder>/brain/<id>/.system_generated/logs/transcript.jsonl.
std::filesystem::path brain_transcript(const std::filesystem::path& base, std::string_view data_folder,
                                       std::string_view id);
// <home>/.gemini/<variant>/brain/<id>/.system_generated/logs/transcript.jsonl: the first
// variant that has it, else the "antigravity-cli" one; nothing for an unsafe id or no home.
std::optional<std::filesystem::path> transcript_path(const tr_core::UserFolders& user, std::string_view id);

struct ConversationSummary {
  std::optional<std::uint64_t> modified;    // seconds since the Unix epoch
  std::optional<std::string> first_prompt;  // one line, at most 160 characters and "…"
  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};
// conversation_in of ~/.gemini; none without a home folder.
std::optional<ConversationSummary> conversation(const tr_core::UserFolders& user, std::string_view id);
// The summary of the first transcript found under the base; none for an unsafe id or none found.
std::optional<ConversationSummary> conversation_in(const std::filesystem::path& base, std::string_view id);

// The lines of a step's content after the leading "Created At: " and "Completed At: " lines.
// Views into `text`.
std::vector<std::string_view> output_lines(std::string_view text);
// The part of a "USER_INPUT" step's content that holds the user's request: inside
// <USER_REQUEST>, else before <ADDITIONAL_METADATA>, else all of it. A view into `content`.
std::string_view user_request(std::string_view content);
// user_request with every run of white space one blank and none at the ends.
std::string clean_prompt_line(std::string_view content);
// The chat items of a transcript's text (whole, or a tail cut at a line start), in order;
// lines that cannot be read are passed over.
std::vector<chat::ChatItem> parse_transcript(std::string_view text);

}  // namespace tr_session::antigravity
