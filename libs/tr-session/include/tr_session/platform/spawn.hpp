#pragma once
// What children are started with: the login shell's PATH, the shell and its arguments,
// the folder a child starts in.
#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/env.hpp"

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

// The PATH a login shell of the user sets up: both shell probes, then `own` (the process's
// PATH), then the usual program folders, the home folder's among them when `home` is known.
std::string probe_login_path(const std::filesystem::path& shell, const std::optional<std::string>& own,
                             const std::filesystem::path& home);

// The user's login shell and the PATH it sets up, from the entry's environment (SHELL, PATH)
// and the user's home folder (empty when not known). The PATH is probed on first use
// (concurrent callers wait), then kept: the one owner probes once for the whole program.
class Login {
 public:
  Login(const tr_core::Environment& env, std::filesystem::path home);
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  // SHELL when it names a file, else default_shell().
  std::filesystem::path shell() const;
  const std::string& path() const;

 private:
  std::optional<std::string> shell_;
  std::optional<std::string> own_path_;
  std::filesystem::path home_;
  mutable std::once_flag once_;
  mutable std::string path_;
};
// The PATH that `shell <flags> -c <probe>` prints between the markers, or nothing.
std::optional<std::string> shell_path(const std::filesystem::path& shell, const std::vector<std::string>& flags,
                                      std::chrono::milliseconds limit);
std::vector<std::filesystem::path> user_bin_dirs(const std::filesystem::path& home);
std::filesystem::path default_shell();
std::vector<std::string> shell_tab_args();
std::vector<std::string> shell_command_args(const std::string& command);
// `folder` when it is a folder, else the user's `home` when known, else "/".
std::filesystem::path usable_cwd(const std::filesystem::path& folder, const std::filesystem::path& home);
// A folder as the user typed it: a leading "~" alone or before "/" stands for the user's
// `home` folder (left as typed when that is not known).
std::string expand_home(std::string_view folder, const std::filesystem::path& home);

}  // namespace tr_session::spawn
