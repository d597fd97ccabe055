#pragma once
// The token-saving rewrite of check commands: the agent sees the last lines of
// the output, and a private log file keeps all of it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tr_memory/config.hpp"

namespace tr_memory::trim {

// Lines of output the agent sees.
inline constexpr std::size_t kKeptLines = 100;

// At most n of the text's ASCII letters, digits, "_" and "-", in order.
std::string clean_id(std::string_view text, std::size_t n);

// A single plain command: no line feed, "&&", "||", ";", "|", "`", "$(", ">", "<" or "&".
bool simple_command(std::string_view command);

// The folder of the logs, "out" in the memory home: its owner's alone (mode 0700).
std::filesystem::path log_dir(const config::Config& settings);

// "tr-out-<id>.log" in the folder, the id cleaned from the call's "tool_use_id"
// ("run" when it is missing or not a text).
std::filesystem::path log_path(const std::filesystem::path& dir, const nlohmann::json& tool_use_id);

// The PreToolUse reply that runs a check command of a session with permissions
// bypassed through its log, or none when the call is left alone. The log file is
// created afresh (never through a link) in the private folder; when the folder or the
// file cannot be made safe the call is left alone.
std::optional<nlohmann::json> rewrite(const nlohmann::json& hook, const config::Config& settings);

}  // namespace tr_memory::trim
