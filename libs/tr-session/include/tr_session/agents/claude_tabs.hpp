#pragma once
// The Claude Code conversations run from the application's tabs ("claude-tabs.txt").
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tr_session {

// Appends the id unless a line already holds it; a failure is one line on standard error.
void note_claude_tab(const std::filesystem::path& home, std::string_view id);
// The file's ids and the Claude tabs of "sessions.json" (open and recent).
std::set<std::string> claude_tab_ids(const std::filesystem::path& home);

// A tab as "sessions.json" keeps it: its title and its folder.
struct SavedTab {
  std::string title;
  std::string cwd;
};
// The open and closed tabs of "sessions.json" by id (an id that is also a Claude conversation's).
std::map<std::string, SavedTab> saved_tabs(const std::filesystem::path& home);

}  // namespace tr_session
