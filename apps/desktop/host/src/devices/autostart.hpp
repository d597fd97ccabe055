#pragma once
// Launch at login: an XDG autostart entry that starts the desktop with the
// single argument "--background".
#include <filesystem>
#include <string>
#include <string_view>

#include "tr_core/home.hpp"

namespace tr_desktop_lib::autostart {

// The entry of this identity in the per-user autostart folder, "autostart" in
// the user's XDG config folder; empty when that is not known.
std::filesystem::path entry_file(const tr_core::UserFolders& user);

// One argument of an Exec line, quoted and escaped for a desktop entry.
std::string exec_argument(std::string_view argument);

// The entry's text for the executable at its absolute path.
std::string entry_text(const std::filesystem::path& executable);

// Writes the entry (replacing it whole); throws on failure.
void enable(const std::filesystem::path& entry, const std::filesystem::path& executable);
// Removes the entry; an absent one is fine. Throws on failure.
void disable(const std::filesystem::path& entry);
bool is_enabled(const std::filesystem::path& entry);

}  // namespace tr_desktop_lib::autostart
