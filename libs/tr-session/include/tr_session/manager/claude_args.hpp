#pragma once
// Claude Code's program and command line for a tab, from the settings.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/home.hpp"
#include "tr_session/manager/session.hpp"

namespace tr_session::claude_args {

// The Claude program: the configured path, or "claude" on the login PATH `login_path`.
std::filesystem::path claude_bin(const Settings& settings, const std::string& login_path);
std::vector<std::string> claude_args_with(bool chat, std::string_view session_id, bool has_conversation,
                                          const Settings& settings, const std::optional<std::string>& extra_system);
std::optional<std::string> app_note(const Settings& settings);
// The mode Claude Code is started in: the chosen one, else "bypassPermissions" in the yolo mode, else "default".
std::string permission_mode(const Settings& settings);
// Whether the command line lets Claude Code do everything without asking, which it refuses as root.
bool allows_everything(const Settings& settings);
// The model and effort the user's Claude settings pin ("--model", "--effort"), unless `args`
// names them; the effort level of the environment (CLAUDE_CODE_EFFORT_LEVEL) wins over the settings'.
std::vector<std::string> pin_model_and_effort(const std::vector<std::string>& args, const tr_core::UserFolders& user,
                                              const std::optional<std::string>& effort_level);

}  // namespace tr_session::claude_args
