#pragma once
// The files a shell command line reads, edits or writes, and the folder it ends in. The line
// is read as a shell reads it, and nothing is run: variables and globs are not expanded, so a
// word that needs expanding is not taken as a path. Only redirections and the operands of a
// few programs that name files count, and only paths that name existing files (or, for
// writes, a file in an existing folder). The caller gives the user's home folder for "cd" and "~".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_grade::shell_paths {

// `ignore` marks a word that names no file; no scan result carries it.
enum class Kind : std::uint8_t { read, edited, written, ignore };
// "read", "edited", "written", "ignore".
std::string_view name(Kind k);

// A word of a command taken as a path, with what the command does with it.
struct Tagged {
  std::string path;
  Kind kind = Kind::read;
  friend bool operator==(const Tagged&, const Tagged&) = default;
};

// Each path as read.
std::vector<Tagged> tag_read(std::vector<std::string> paths);
// Each path copied, as read; the list stays the caller's.
std::vector<Tagged> tag_read_copies(const std::vector<std::string>& paths);
// Each path as edited when `edited`, else as read.
std::vector<Tagged> tag_read_or_edited(std::vector<std::string> paths, bool edited);
// Each path as edited when `edited`, else as written.
std::vector<Tagged> tag_written_or_edited(std::vector<std::string> paths, bool edited);
// Removes the paths tagged `ignore`.
void drop_ignored(std::vector<Tagged>& tagged);

struct Found {
  std::filesystem::path path;  // joined to the folder current where the line names it; not normalised
  Kind kind = Kind::read;
  friend bool operator==(const Found&, const Found&) = default;
};

struct Scan {
  std::vector<Found> paths;   // in the order found; a path may come more than once
  std::filesystem::path cwd;  // the folder after the line's "cd" commands
};

// Reads `command` as run in `folder` by the user whose home folder is `home` (none when it is
// not known). Without `collect` only "cd" is followed and the list stays empty. Never fails.
Scan paths(std::string_view command, const std::filesystem::path& folder,
           const std::optional<std::filesystem::path>& home, bool collect);

// The folder after `command`: `folder` itself unless the text holds "cd" somewhere.
std::filesystem::path cwd_after(std::string_view command, const std::filesystem::path& folder,
                                const std::optional<std::filesystem::path>& home);

}  // namespace tr_grade::shell_paths
