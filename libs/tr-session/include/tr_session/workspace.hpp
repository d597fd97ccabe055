#pragma once
// A session's workspace: the path rules every file operation shares, the entries of its
// folders and the order they are shown in.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tr_session::workspace {

// One entry of a folder listing.
struct Entry {
  std::string name;
  std::string path;
  bool dir = false;
  bool link = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // milliseconds since the epoch; 0 when unknown
  std::optional<std::string> git;
  bool changed = false;
  bool ignored = false;
};

// One listed folder: at most 5000 entries, sorted; `more` counts those left out.
struct Listing {
  std::string path;
  std::string display;
  std::vector<Entry> entries;
  std::uint64_t more = 0;
};

// The JSON forms the session commands reply with: every field under its own name.
nlohmann::json to_json(const Entry& e);
nlohmann::json to_json(const Listing& l);

// The session folder's canonical form. Fails with "the session folder {} isn't there".
std::filesystem::path root_of(const std::filesystem::path& folder);
// A path the page sends, as an absolute path inside `root` that need not exist yet: ".."
// folded by text first, then the longest existing part resolved. Fails with "no path",
// "{} is a link to something that isn't there" or "{} is outside this session's folder".
std::filesystem::path resolve(const std::filesystem::path& root, std::string_view request);
// `path` relative to `root`, "." for the root itself; invalid bytes replaced.
std::string display(const std::filesystem::path& root, const std::filesystem::path& path);
// Whether a component of `path` below `root` is ".git".
bool in_git_dir(const std::filesystem::path& root, const std::filesystem::path& path);
// "h" and the content's FNV-1a hash for files up to 512 KiB, else "m{nanoseconds}-{size}";
// nothing for what is not a readable regular file.
std::optional<std::string> version_of(const std::filesystem::path& path);
// One folder of the session's workspace with git states; an empty request lists the root.
Listing list(const std::filesystem::path& folder, std::string_view request);
// Forgets every repository's cached git states; every change to the workspace calls it.
void clear_status_cache();

// Natural order of names: runs of ASCII digits compare by value, other runs by their
// lower-case form; names equal that way compare byte by byte (file2 < file10, File < file).
std::strong_ordering natural_cmp(std::string_view a, std::string_view b);
// Folders first, then natural order of the names.
std::strong_ordering entry_order(const Entry& a, const Entry& b);

}  // namespace tr_session::workspace
