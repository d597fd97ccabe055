#pragma once
// The windows' remembered size, position, maximised, visible, decorated and
// full-screen state: one JSON object per window label in one file.
#include <filesystem>
#include <optional>
#include <string>

#include "shell.h"

namespace tr_desktop_lib::window_state {

struct State {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
};

// The saved state of the window, or none when the file is missing, does not
// read, or has no usable entry for the label.
std::optional<State> load(const std::filesystem::path& file, const std::string& label);

// Saves the window's state, keeping the other windows' entries. Throws on a
// failed write.
void save(const std::filesystem::path& file, const std::string& label, const State& state);

// Gives the shell's main window its saved state (none with an empty path),
// then shows it unless it was saved hidden or the start is in the background.
void restore(const TrShell& shell, const std::filesystem::path& file, const std::string& label, bool background);

// Saves the shell's main window's state (nothing with an empty path); a failed
// write is printed.
void save_from(const TrShell& shell, const std::filesystem::path& file, const std::string& label);

}  // namespace tr_desktop_lib::window_state
