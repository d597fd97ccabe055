#pragma once
// A session's workspace: the path rules every file operation shares, the entries of its
// folders and the order they are shown in, and the search over its files.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/home.hpp"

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
// One folder of the session's workspace with git states (git found on `login_path`); an empty
// request lists the root.
Listing list(const std::string& login_path, const std::filesystem::path& folder, std::string_view request);
// Forgets every repository's cached git states; every change to the workspace calls it.
void clear_status_cache();

// The reply of a save: written, or the conflict ("exists", "changed", "deleted") and the
// file's current version.
struct Saved {
  bool saved = false;
  std::optional<std::string> conflict;
  std::optional<std::string> version;
};

// Largest content a save takes.
inline constexpr std::size_t kSaveLimit = 10485760;

// Writes the editor's content over the file unless it changed since `base` (unless `force`).
Saved save(const std::filesystem::path& folder, std::string_view request, std::string_view content,
           const std::optional<std::string>& base, bool force);
// Creates an empty file, or a folder, with missing ancestors; returns its absolute path.
std::string create(const std::filesystem::path& folder, std::string_view request, bool dir);
// Moves the entries to the Trash (the user's own, or that of the entry's disk), or deletes
// them for good; links go themselves, not their targets. Paths that are not there are passed over.
void remove(const tr_core::UserFolders& user, const std::filesystem::path& folder,
            const std::vector<std::string>& requests, bool permanent);
// Removes from `paths` every path that lies inside a different path of `all`, compared by
// components ("a/b/" is "a/b"); equal paths stay.
void outermost_paths(std::vector<std::filesystem::path>& paths, const std::vector<std::filesystem::path>& all);
// Renames or moves an entry inside the folder; returns the destination's absolute path.
std::string rename(const std::filesystem::path& folder, std::string_view from, std::string_view to);

// Replaces the file whole through a temporary sibling (in place when it has more hard links).
void write_atomic(const std::filesystem::path& target, std::string_view content);
// Like resolve, but the last component is not followed; never the root itself.
std::filesystem::path resolve_entry(const std::filesystem::path& root, std::string_view request);

// The result for one uploaded or imported item: the path written, or nothing and
// `conflict` when the name was taken and the policy asked to report it.
struct Uploaded {
  std::optional<std::string> path;
  bool conflict = false;
};

nlohmann::json to_json(const Uploaded& u);

// Longest base64 text an upload takes (10 MiB of data).
inline constexpr std::size_t kUploadLimit = 13981016;

// Where to write `target` under the on-conflict policy: the target itself when nothing is
// there; "replace" the target (never a folder); "keep_both" the first free "{stem} {n}{ext}"
// beside it; any other policy nothing, a conflict to report.
std::optional<std::filesystem::path> resolve_conflict(const std::filesystem::path& target, std::string_view policy);
// Copies files and folders from anywhere into the destination folder of the session's
// workspace (empty: its root), one result per source handled. Links inside copied folders
// are skipped; the first error stops, and what was copied before it stays.
std::vector<Uploaded> import(const std::filesystem::path& folder, std::string_view dir,
                             const std::vector<std::string>& sources, std::string_view policy);
// Writes the decoded base64 `data` to the path in the session's workspace, atomically.
Uploaded upload(const std::filesystem::path& folder, std::string_view request, std::string_view data,
                std::string_view policy);
// Copies a file, or a folder with everything in it except links, to `dest`, creating its
// missing parents; an existing file there is replaced.
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& dest);

// Natural order of names: runs of ASCII digits compare by value, other runs by their
// lower-case form; names equal that way compare byte by byte (file2 < file10, File < file).
std::strong_ordering natural_cmp(std::string_view a, std::string_view b);
// Folders first, then natural order of the names.
std::strong_ordering entry_order(const Entry& a, const Entry& b);

// One result of a workspace search. Offsets and lengths count UTF-16 code units.
struct Hit {
  std::string path;
  std::string display;
  std::optional<std::uint64_t> line;  // content search: 1 is the first line; name search: none
  std::optional<std::string> text;    // content search: the excerpt of the line around the match
  std::uint64_t start = 0;            // the match's offset in `text`
  std::uint64_t len = 0;              // the match's length
  std::uint64_t column = 0;           // the match's offset from the start of its line
};

// The reply of a search. `files`: content search, files with a hit; name search, hits returned.
struct SearchResults {
  std::vector<Hit> hits;
  std::uint64_t files = 0;
  bool truncated = false;  // a limit or the time budget cut the search short
};

nlohmann::json to_json(const Hit& h);
nlohmann::json to_json(const SearchResults& r);

// A file to search: its absolute path and its display form.
using SearchFile = std::pair<std::string, std::string>;

// Searches the files in their order, by display name or (`contents`) by the lines inside
// them; `regex` takes the query as an RE2 pattern, else it matches literally. Files that are
// not regular files (links followed) are passed over. Stops after 5 s, and in the content
// search after the file that brings the hits to 1000. Fails with "not a valid pattern: {}".
SearchResults search_in(const std::vector<SearchFile>& files, std::string_view query, bool contents, bool match_case,
                        bool regex);
// The query split at runs of Unicode white space, lower-cased (full mapping) unless `match_case`.
std::vector<std::string> query_terms(std::string_view query, bool match_case);
// Takes candidates from the front of `rest` until one's path is a regular file (links followed)
// and returns it; nothing when `rest` runs out first.
const SearchFile* next_regular_file(std::span<const SearchFile>& rest);

}  // namespace tr_session::workspace
