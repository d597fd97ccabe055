#pragma once
// The memory page's commands, the agents' memory brief and the memory's
// background threads. Every call loads the memory settings from disk again, so
// changes made by `tr` or an agent hook show at once. The commands block: the
// host runs them on its worker threads.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tr_core/base/json.hpp"
#include "tr_core/base/tr_command.hpp"
#include "tr_core/home.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/stack.hpp"
#include "tr_session/manager/manager.hpp"

namespace tr_desktop_lib::memory {

// {"<setting>": {"env", "overridden", "value", "values"}, ...} for each memory
// setting the user may choose.
tr_core::json::Value settings_now(const tr_core::Home& home);

// Saves one setting in the memory settings file, then gives settings_now.
// Fails with "unknown memory setting `{}`" or "`{}` is not a value for {} ({})";
// the file is left as it was.
tr_core::json::Value memory_save(const tr_core::Home& home, const std::string& name, const std::string& value);

// {"features": [...], "overridden": [settings keys set in the environment]}.
tr_core::json::Value features_json(const tr_core::Home& home);

// Saves one switch ("on"/"off") in the memory settings file, then gives
// features_json. An unknown name fails before anything is written. Without a
// manager only the file changes; with one, the agents are briefed again and the
// memory graph switch also starts or stops the memory stack (on a thread of its own).
tr_core::json::Value agent_set_feature(const tr_core::Home& home, const std::string& name, bool on);
tr_core::json::Value agent_set_feature(const tr_core::Home& home, tr_session::Manager& manager, const std::string& name,
                                       bool on);

// The token-use report of the agents' transcripts with the savings the memory
// made; one computation serves every call for 60 seconds, or what keep_usage_for set.
tr_core::json::Value usage_now(const tr_core::Home& home);
// How long one computation of the usage report serves, for the life of the process.
void keep_usage_for(std::chrono::milliseconds fresh);

// One upkeep pass over the ledger, then its overview.
tr_core::json::Value knowledge_now(const tr_core::Home& home);

// A memory call of a paired phone: "usage", "knowledge", "memory_settings" or
// "memory_set" (with "name" and "value"); anything else fails.
tr_core::json::Value handle_call(const tr_core::Home& home, const std::string& operation,
                                 const tr_core::json::Value& args);

// How agents start the command-line tool: this executable with its "tr" switch,
// or "tr" from the login shell's search path when the executable is unknown.
tr_core::TrCommand tool_command(const std::string& login_path);

// Tells the manager how agents reach the memory: the plain launch arguments, the
// launch files, the MCP server entry and the recall and end hooks. Failures are
// printed on standard error, never thrown.
void brief_agent(const tr_core::Home& home, tr_session::Manager& manager);

// The recall hook: the digest for the folder's project, none when prompt recall
// is off, the ledger cannot be opened or the digest is blank.
std::optional<std::string> recall_digest_for(const tr_core::Home& home, const tr_memory::config::Config& fallback,
                                             const std::string& folder, const std::string& text);

// The end hook: queues the session for write-back and starts the memory worker.
void queue_session_end(const tr_core::Home& home, const tr_memory::config::Config& fallback,
                       const tr_core::TrCommand& tool, const std::string& session_id, const std::string& folder);

// Starts the memory stack on a detached thread when the memory graph is on;
// Docker's programs are looked for in the folders first. A failure goes to the
// memory log and standard error.
void ensure_stack(const tr_core::Home& home,
                  std::span<const std::string_view> docker_folders = tr_memory::stack::DOCKER_FOLDERS);

// Starts the thread that runs one ledger upkeep pass an hour, the first one an
// hour from now.
void spawn_upkeep(const tr_core::Home& home);

// Starts the thread that briefs the agents again whenever a feature switch
// changed (read every 3 seconds).
void watch_features(const tr_core::Home& home, tr_session::Manager manager);

}  // namespace tr_desktop_lib::memory
