#pragma once
// The user's Trash as freedesktop.org lays it out, entered from an opened folder: the entry
// moves by its name in that folder, so a link swapped into its path after the folder was
// checked cannot carry anything else into the Trash.
#include <filesystem>

#include "tr_core/home.hpp"
#include "workspace/workspace_disk.hpp"

namespace tr_session::workspace::trash {

// The user's own Trash: "Trash" in the user's data folder; empty when that is not known.
std::filesystem::path home_trash(const tr_core::UserFolders& user);

// Moves the entry `name` of the open folder `dir`, which is at `where`, into the Trash of
// its disk with a ".trashinfo" record of where it was: `home` when that lies on the same
// disk (made when missing), else the disk's shared ".Trash/{uid}" or its ".Trash-{uid}".
// Fails (tr_core::Error) with the reason, and then leaves no record behind.
void move(const disk::Dir& dir, const std::filesystem::path& where, const std::filesystem::path& name,
          const std::filesystem::path& home);

}  // namespace tr_session::workspace::trash
