#pragma once
// Agent programs found running in shell tabs: which program a process is, which
// conversation it continues, its working folder, and the conversation file it writes; and
// the agents' own conversation files read as chat items.
// Processes are read from /proc. Nothing here fails: what cannot be read gives nothing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/home.hpp"
#include "tr_session/agents/chat.hpp"

namespace tr_session::cli {

enum class Engine : std::uint8_t { claude, kiro, antigravity };

std::string_view name(Engine e);

using Clock = std::chrono::system_clock;

// One running process.
struct ProcInfo {
  std::vector<std::string> args;  // its command line, each argument whole as it was given
  Clock::time_point started;
};

// The listed processes that exist; an empty map for an empty list. Kernel threads and
// processes that have ended (no command line) are left out.
std::map<std::int32_t, ProcInfo> ps(const std::vector<std::int32_t>& pids);

// An agent program run for an interactive conversation: its engine and the conversation
// its command line names.
struct Classified {
  Engine engine = Engine::claude;
  std::optional<std::string> conversation;
  friend bool operator==(const Classified&, const Classified&) = default;
};
std::optional<Classified> classify(const std::vector<std::string>& args);
// The value given with the first of `flags` found in `args` ("--flag value" or "--flag=value").
std::optional<std::string> flag_value(const std::vector<std::string>& args, const std::vector<std::string_view>& flags);

// The process's working folder.
std::optional<std::string> proc_cwd(std::int32_t pid);

// The conversation a program started at `started` in `cwd` writes: the newest fitting
// transcript not already taken by another tab.
std::optional<std::string> find_claude(const std::filesystem::path& projects, std::string_view cwd,
                                       Clock::time_point started, const std::vector<std::string>& taken);
std::optional<std::string> find_kiro(const std::filesystem::path& sessions, std::string_view cwd,
                                     Clock::time_point started, const std::vector<std::string>& taken);
// The conversation whose presence lock the process holds open.
std::optional<std::string> find_antigravity(std::int32_t pid);
// The conversation id of an open file's path ("…/antigravity-cli/presence/<id>.lock").
std::optional<std::string> antigravity_lock_id(std::string_view path);

// The project-folder name Claude Code uses for a working folder.
std::string claude_slug(std::string_view folder);
// "<sessions>/<group>/<id>/messages.jsonl" of the first group holding it.
std::optional<std::filesystem::path> kiro_messages_path(const std::filesystem::path& sessions, std::string_view id);

// One conversation of an agent, by the agent's own id for it.
struct Convo {
  Engine engine = Engine::claude;
  std::string id;

  // The conversation's file among the user's folders, when it can be located.
  std::optional<std::filesystem::path> path(const tr_core::UserFolders& user) const;
  // The whole conversation; empty when it cannot be found or read.
  std::vector<chat::ChatItem> load(const tr_core::UserFolders& user) const;
  // The conversation as far as it lies in the file's last `max_bytes` bytes; nothing when
  // the file cannot be found or read.
  std::optional<chat::Tail> load_tail(const tr_core::UserFolders& user, std::uint64_t max_bytes) const;

  friend bool operator==(const Convo&, const Convo&) = default;
};

// The chat items of a whole or partial Kiro "messages.jsonl", in line order.
std::vector<chat::ChatItem> parse_kiro(std::string_view text);

using Parser = std::vector<chat::ChatItem> (*)(std::string_view);
// The items parsed from the file's last `max_bytes` bytes, the cut line dropped when the
// file was longer; nothing when the file cannot be opened, sized, positioned or read.
std::optional<chat::Tail> read_tail(const std::filesystem::path& path, std::uint64_t max_bytes, Parser parser);

}  // namespace tr_session::cli
