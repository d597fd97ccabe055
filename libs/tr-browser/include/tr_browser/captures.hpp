#pragma once
// Where the shared browser leaves its files under the home folder, and the small
// readers of its actions' arguments: capture names, slugs, owner-only files,
// numeric arguments, origins and typed addresses.
#include <filesystem>
#include <string>
#include <string_view>

#include "tr_core/base/json.hpp"

namespace tr_browser::browse {

// home/"captures", created owner-only (0700) with every missing parent; an
// existing folder is set to 0700 too. Throws tr_core::Error with the system's text.
std::filesystem::path captures_dir(const std::filesystem::path& home);

// home/"recordings" (saved hand recordings), created and kept owner-only like captures_dir.
std::filesystem::path recordings_dir(const std::filesystem::path& home);

// home/"browser-recording.side"; creates nothing.
std::filesystem::path recording_path(const std::filesystem::path& home);

// The local time as "2026-03-07 at 09.05.02".
std::string stamp();

// A file-name form of a name: ASCII letters lower-cased, digits kept, every other
// character one "-", runs collapsed, none at either end ("Login flow: step 2!" is
// "login-flow-step-2"; a name of symbols only gives "").
std::string slug(std::string_view name);

// Writes the bytes to the path with permissions 0600: created so, or truncated and
// set to 0600 before anything is written. Throws tr_core::Error with the system's text.
void write_private(const std::filesystem::path& path, std::string_view bytes);

// Writes the bytes to a new 0600 file in `dir` named "{stem}{extension}", or "{stem} 2{extension}", "{stem}
// 3{extension}" … when that name is taken, so that captures made in the same second keep apart. The file's path.
std::filesystem::path write_new_private(const std::filesystem::path& dir, std::string_view stem,
                                        std::string_view extension, std::string_view bytes);

// The number under `key` of an action's arguments; "missing `{key}`" when the
// arguments are not an object, the key is absent or its value is not a number.
double num(const tr_core::json::Value& args, std::string_view key);

// "scheme://host" of an address (port and user information kept), "" without "://".
std::string origin(std::string_view address);

// The address the browser opens for what the user typed: trimmed; kept when it has
// "://" or starts with "about:" or "data:"; "http://" before localhost and 127.*;
// "https://" before anything else.
std::string normalize(std::string_view typed);

}  // namespace tr_browser::browse
