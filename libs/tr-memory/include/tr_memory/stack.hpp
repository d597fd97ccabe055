#pragma once
// The agents' settings files: the MCP configuration, the Claude Code settings with
// the hook registrations, the token-saving defaults and the agent note.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/tr_command.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/config/features.hpp"

namespace tr_memory::stack {

namespace fs = std::filesystem;

// What a memory-enabled Claude Code launch is given.
struct Launch {
  // "--mcp-config", the MCP file, "--settings", the settings file.
  std::vector<std::string> args;
  // Appended to the agent's system prompt.
  std::string note;
  friend bool operator==(const Launch&, const Launch&) = default;
};

using tr_core::shell_prefix;
using tr_core::TrCommand;

// The shell command of a hook: the prefix, then " memory hook <action>".
std::string hook_command(const TrCommand& tr, std::string_view action);

// [{"hooks": [{"command": "<exe> memory hook <event>", "timeout": n, "type": "command"}]}]
nlohmann::json hook_group(std::string_view executable, std::string_view event, std::uint64_t timeout_secs);

// False when a token setting with an environment form is already set in `env`
// or in the user's settings' "env".
bool token_setting_wanted(const nlohmann::json& user_settings, const tr_core::Environment& env, std::string_view key);

struct TokenDefault {
  std::string_view key;
  std::string_view value;  // JSON text
  const char* env;         // the environment counterpart, or null
};
extern const std::array<TokenDefault, 5> token_defaults;

// The defaults that neither the user's settings nor the environment override, in table order.
std::vector<std::pair<std::string, nlohmann::json>> wanted_token_defaults(const nlohmann::json& user_settings,
                                                                          const tr_core::Environment& env);

// {"mcpServers": {"tallowreach": {...}}}; throws "path contains invalid UTF-8 characters".
nlohmann::json mcp_config(const TrCommand& tr);
// The Claude Code settings with the hooks, the permissions and, when asked, the
// token-saving defaults that survive the filter of the user's own settings.
nlohmann::json claude_settings_with(const tr_core::UserFolders& user, const tr_core::Environment& env,
                                    const TrCommand& tr, bool token_saving);

// Writes <stem>-<12 hex of the content's SHA-256>.json into the folder unless the same
// content is there already; returns its path. Throws tr_core::Error.
fs::path write_fixed(const fs::path& dir, std::string_view stem, std::string_view bytes);

// The "claude-tokens" file with the surviving defaults; none when save_tokens is off or
// nothing survives.
std::optional<fs::path> token_settings_file(const config::Config& settings);

// Whether the user's Claude Code, started in `env`, runs with the short prompt cache unless told otherwise.
bool short_cache_by_default(const tr_core::UserFolders& user, const tr_core::Environment& env);

// The text appended to the agent's system prompt.
std::string agent_note(const features::Features& features);

// "settings.json" of Claude's folder; null when unavailable or invalid.
nlohmann::json claude_user_settings(const tr_core::UserFolders& user);

// Writes the MCP and settings files into the memory home and gives the launch arguments.
Launch agent_launch(const config::Config& settings, const TrCommand& tr);

// Registers the hooks in a Claude Code settings file, keeping every entry already in it;
// a hook already registered is not added again. A missing file is created. A file that
// is not a JSON object is left as it is and the call fails. The file is replaced through
// a temporary file and a rename, keeping its mode.
void register_hooks(const fs::path& settings_file, const TrCommand& tr);

// ---- the local graph stack ----

// The built-in stack files written into the memory home.
extern const std::string_view COMPOSE_FILE;
extern const std::string_view GRAPHITI_CONFIG;

// Where Docker's programs are looked for, in order, before the process's PATH.
extern const std::array<std::string_view, 4> DOCKER_FOLDERS;

// A program, its arguments and the folder it runs in.
struct Command {
  fs::path program;
  std::vector<std::string> args;
  fs::path folder;
  friend bool operator==(const Command&, const Command&) = default;
};

// The first hit of the name in the folders, each searched by itself; else the bare
// name, which PATH then resolves.
fs::path docker_program(std::string_view name, std::span<const std::string_view> folders = DOCKER_FOLDERS);

// The Compose command of an action: "docker compose" when `docker compose version`
// succeeds, else "docker-compose"; then -p, -f and --env-file; run in the memory home.
Command compose(const config::Config& settings, std::vector<std::string> action,
                std::span<const std::string_view> folders = DOCKER_FOLDERS);

// Writes the two stack files (always) and the settings template (only when the
// settings file is missing, owner-only).
void install(const config::Config& settings);

// install, then `up -d --wait --wait-timeout 180` on this process's streams.
void up(const config::Config& settings, std::span<const std::string_view> folders = DOCKER_FOLDERS);
// `down`; the graph volume stays.
void down(const config::Config& settings, std::span<const std::string_view> folders = DOCKER_FOLDERS);
// The `ps` table's standard output, whatever the exit status; fails only when
// Compose cannot be started.
std::string ps(const config::Config& settings, std::span<const std::string_view> folders = DOCKER_FOLDERS);

}  // namespace tr_memory::stack
