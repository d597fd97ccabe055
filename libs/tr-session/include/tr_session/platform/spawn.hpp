#pragma once
// What children are started with: the login shell's PATH, the shell and its arguments,
// the folder a child starts in.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// A folder as the user typed it: a leading "~" alone or before "/" stands for the home folder.
std::string expand_home(std::string_view folder);

}  // namespace tr_session::spawn
