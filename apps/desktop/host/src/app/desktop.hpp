#pragma once
// The desktop application: start-up, the setup hook and the run events.
#include <filesystem>
#include <string>
#include <vector>

#include "tr_core/home.hpp"
#include "window/context.hpp"

namespace tr_desktop_lib {

// The per-user data folder that stands for the Library folder: the user's XDG
// data folder; empty when it is not known.
std::filesystem::path library_dir(const tr_core::UserFolders& user);

// library/identity/".window-state.json".
std::filesystem::path window_state_file(const std::filesystem::path& library, const std::string& identity);

// Copies the former identity's window-state file and web-view data folder to
// the current identity's places when those are missing. Errors are ignored.
void move_former_identity(const std::filesystem::path& library);

// Runs the desktop on the main thread in the environment `env` the entry read; returns the
// process's exit status.
int run(const std::vector<std::string>& args, const tr_core::Environment& env);

}  // namespace tr_desktop_lib
