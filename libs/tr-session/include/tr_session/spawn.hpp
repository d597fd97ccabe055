#pragma once
// What children are started with: the login shell's PATH, the shell and its arguments,
// the folder a child starts in, and Claude Code's program and command line.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_session/session.hpp"

namespace tr_session::spawn {

// Variables of a Claude Code session that must not reach an agent it did not start.
inline constexpr std::array<const char*, 10> kClaudeVariables = {
    "CLAUDECODE",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_MESSAGING_TOKEN",
    "CLAUDE_CODE_EXECPATH",
    "CLAUDE_PID",
    "CLAUDE_EFFORT",
};

// Computed once per process on first use (concurrent callers wait), then kept.
const std::string& login_path();
std::string probe_login_path();
// The PATH that `shell <flags> -c <probe>` prints between the markers, or nothing.
std::optional<std::string> shell_path(const std::filesystem::path& shell, const std::vector<std::string>& flags,
                                      std::chrono::milliseconds limit);
std::vector<std::filesystem::path> user_bin_dirs(const std::filesystem::path& home);
std::filesystem::path login_shell();
std::filesystem::path default_shell();
std::vector<std::string> shell_tab_args();
std::vector<std::string> shell_command_args(const std::string& command);
std::filesystem::path usable_cwd(const std::filesystem::path& folder);

// The Claude program: the configured path, or "claude" on the login PATH.
std::filesystem::path claude_bin(const Settings& settings);
std::vector<std::string> claude_args_with(bool chat, std::string_view session_id, bool has_conversation,
                                          const Settings& settings, const std::optional<std::string>& extra_system);
std::optional<std::string> app_note(const Settings& settings);
std::vector<std::string> pin_model_and_effort(const std::vector<std::string>& args);

}  // namespace tr_session::spawn
