#pragma once
// Folders the user trusts for agents, and the two questions asked before an agent starts.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/home.hpp"
#include "tr_session/platform/terminal.hpp"

namespace tr_session::trust {

// The canonical form of `path` (links resolved), or the path unchanged when it cannot be found.
std::filesystem::path canonical(const std::filesystem::path& path);
// True when `folder` is the user's `home` folder (empty when not known), both compared in canonical form.
bool is_home(const std::filesystem::path& folder, const std::filesystem::path& home);
// "Start in your home folder?" with the options "folder", "here" and "always".
terminal::Prompt home_prompt(std::string_view agent_label);
// "Do you trust the files in this folder?" with the options "1" and "2".
terminal::Prompt prompt(std::string_view folder_display, std::string_view agent_label);

// "trusted-folders.json" in the data folder, which several lists (the desktop's, a `tr`
// command's) may share: each change is made under "trusted-folders.json.lock" to what the
// file holds then. A missing or malformed file reads as empty.
class Folders {
 public:
  static Folders open(const std::filesystem::path& data_folder, const tr_core::UserFolders& user);
  // In this list or the file as it is now, or accepted in Claude Code's own configuration
  // (the user's claude_json()).
  bool trusted(const std::filesystem::path& folder) const;
  // Adds the folder (kept for the run even when saving fails) and rewrites the file with the
  // folders it holds, then this list's others; fails (tr_core::Error) when it cannot be written.
  void trust(const std::filesystem::path& folder);

 private:
  std::filesystem::path file_;
  std::filesystem::path claude_json_;
  std::vector<std::string> folders_;
};

}  // namespace tr_session::trust
