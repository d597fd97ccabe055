#pragma once
// Ignore files read with git's rules, and a walk over a folder that leaves out what they exclude.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/home.hpp"

namespace tr_session::ignore {

// The patterns of one ignore file, matched against "/"-separated paths relative to the folder
// the file applies to.
class Rules {
 public:
  // The patterns of an ignore file's text: blank lines and "#" comments dropped, unescaped
  // trailing spaces trimmed, "!" negates, a trailing "/" matches folders only.
  static Rules parse(std::string_view text);
  // True when the last pattern matching `path` excludes it, false when it is a "!" pattern,
  // nothing when no pattern matches.
  std::optional<bool> match(std::string_view path, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;  // without "!", the trailing "/" and the leading "/"
    bool negative = false;
    bool dir_only = false;
    bool basename = false;    // no "/" inside: matched against the last name only
    std::size_t literal = 0;  // the length of the glob's start before its first special character
  };
  static bool path_match(const Pattern& pattern, const std::string& path);
  std::vector<Pattern> patterns_;
};

enum class Kind { file, folder, link, other };

struct Entry {
  std::filesystem::path path;  // the walked folder joined with `relative`
  std::string relative;        // "/"-separated, from the walked folder
  Kind kind = Kind::other;     // of the entry itself; links are not followed
  std::size_t depth = 1;       // 1 for the walked folder's own entries
};

// Calls `visit` for every entry under `folder` that the ignore files keep, depth first with
// each folder's entries in byte order right after it, until `visit` returns false. Hidden
// entries are kept; ".git" is neither yielded nor entered; links to folders are not followed;
// folders that cannot be read are passed over.
//
// Ignore files: ".ignore" in every folder from the file system's root down; inside a git
// repository also ".gitignore" from the repository's top down, the repository's
// "info/exclude" and the user's excludes file (core.excludesFile, asked of the git found on
// `login_path`, else "git/ignore" in the user's configuration folder). The first of these kinds with a
// matching pattern decides, in that order; within a kind the deepest folder's file comes
// first. Nothing inside an excluded folder is kept, so a walk of a folder that lies in an
// excluded one yields nothing.
void walk(const tr_core::UserFolders& user, const std::string& login_path, const std::filesystem::path& folder,
          const std::function<bool(const Entry&)>& visit);

}  // namespace tr_session::ignore
