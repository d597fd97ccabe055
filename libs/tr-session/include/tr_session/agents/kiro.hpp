#pragma once
// Kiro: the workbench's agent profile and its upgrade from the former names, the words added
// to Kiro's command line, its saved sessions and their summaries, and pieces of its files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/time.hpp"
#include "tr_core/home.hpp"
#include "tr_session/agents/acp.hpp"

namespace tr_session::kiro {

// ---- Agent profile ------------------------------------------------------------------------

// ".kiro/agents" in the user's home; none when it is not known. Neither creates nor checks the folder.
std::optional<std::filesystem::path> agents_dir(const tr_core::UserFolders& user);
// The "tallowreach" profile: the briefing as its prompt, every server under "mcpServers",
// and, when one of them is named "tallowreach", the memory hooks that start the tool the
// way that server does and the standing permission for the memory and library tools.
nlohmann::json profile(std::string_view prompt, const std::vector<acp::McpServer>& servers);
// Writes the profile as "tallowreach.json" in the folder (created when missing) and returns
// its path. What the user added to an existing file is kept: other members, servers, hooks
// and rules. Nothing is written when the text would not change; otherwise the file is
// replaced through ".tallowreach.json.tmp" and a rename. Fails (tr_core::Error) with
// "create {dir}", "read {file}", "parse {file}" or "{file} isn't in the expected format"
// (the file left as it was), or with the system's error of the write or the rename.
std::filesystem::path install_in(const std::filesystem::path& dir, const nlohmann::json& profile);
// Upgrades the former names in the folder's "tallowreach.json": the "emberglade" server, its
// "/eg" command and former variable names, the tool prefix of the rules, the hook commands.
// True when it rewrote the file; false when the file is missing or unreadable or nothing
// changed. Fails with "parse {file}" (the file left as it was) or install_in's errors.
bool migrate_in(const std::filesystem::path& dir);

// ---- Command line -------------------------------------------------------------------------

// With yolo: "--trust-all-tools" unless a trust-tools option is there, "--trust-workspace"
// unless it is there. Without: the arguments unchanged.
std::vector<std::string> with_yolo(const std::vector<std::string>& args, bool yolo);
// "--agent tallowreach" unless an agent is named already.
std::vector<std::string> with_agent(const std::vector<std::string>& args);
// "--resume-id <id>" unless a resume option is there or there is no id.
std::vector<std::string> with_resume(const std::vector<std::string>& args, const std::optional<std::string>& id);

// ---- Saved sessions -----------------------------------------------------------------------

// One saved session as Kiro lists it.
struct Saved {
  std::string id;
  tr_core::time::Time updated_at;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// How long listing the saved sessions may take before the program is stopped.
inline constexpr std::chrono::seconds kListLimit{30};

// `<program> chat --list-sessions -f json` run in the folder with PATH set to `path`, read
// by parse_sessions; empty when the program cannot be started or is stopped at kListLimit.
std::vector<Saved> saved_sessions(const std::string& program, const std::filesystem::path& cwd,
                                  const std::string& path);
// The sessions of Kiro's listing (a list of groups, each with a list "sessions"), in order;
// entries without a text "sessionId" or a readable "updatedAt" are left out.
std::vector<Saved> parse_sessions(std::string_view text);
// The latest changed session at or after `started` whose id is not in use (the last listed
// among equal times); none when there is none.
std::optional<std::string> new_session(const std::vector<Saved>& saved, tr_core::time::Time started,
                                       const std::vector<std::string>& in_use);

// ---- Conversations ------------------------------------------------------------------------

// What the list of recent sessions shows of a saved session.
struct Conversation {
  std::optional<std::uint64_t> modified;  // seconds since 1970, never below 0
  std::optional<std::string> title;
  std::optional<std::string> first_prompt;  // one line, at most 160 characters and "…"
  friend bool operator==(const Conversation&, const Conversation&) = default;
};

// conversation_in of ~/.kiro/sessions of the user's home folder; none when it is not known.
std::optional<Conversation> conversation(const tr_core::UserFolders& user, std::string_view id);
// The summary of the session folder named `id` in a subfolder of `sessions`: "session.json"
// for the title and the last change, "messages.jsonl" for the first user message. None for
// an id that is empty or holds "/" or "..", and when no readable "session.json" is found.
std::optional<Conversation> conversation_in(const std::filesystem::path& sessions, std::string_view id);

// ---- Pieces of the files ------------------------------------------------------------------

// The "text" strings of a user message's content elements, in order; views into `elements`.
std::vector<std::string_view> text_pieces(const nlohmann::json& elements);
// The keys of `object` that are former environment variable names, in key order.
std::vector<std::string> legacy_env_keys(const nlohmann::json& object);

}  // namespace tr_session::kiro
