#pragma once
// The session's file helpers: finding git and a path's repository, running git and reading
// its status, and the files a session's conversation touched.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_session/agents/chat.hpp"

namespace tr_session::files {

// The git program found on the login shell's PATH `login_path`, worked out once for each
// PATH and kept for the process; none when git is missing.
std::optional<std::filesystem::path> git_program(const std::string& login_path);

// The nearest ancestor of `path` (its parent first, then further up) that holds an entry
// named ".git", file or folder; none outside a repository. Pass a folder joined with one
// more name to start the search at that folder.
std::optional<std::filesystem::path> git_root(const std::filesystem::path& path);

// How long one git command may run before it is killed.
inline constexpr std::chrono::seconds kGitLimit{10};

// git's standard output, as bytes, for `git -C folder args...` (git found on `login_path`), run with
// GIT_OPTIONAL_LOCKS=0, no input and its errors thrown away, killed after kGitLimit. None
// when git is missing, cannot start, runs out of time or exits with a status other than 0
// and those in `allowed` (a git ended by a signal has the status -1 here).
std::optional<std::string> run_git(const std::string& login_path, const std::filesystem::path& folder,
                                   const std::vector<std::string>& args, const std::vector<int>& allowed = {});
// The same with the given program and time limit.
std::optional<std::string> run_git_with(const std::filesystem::path& program, const std::filesystem::path& folder,
                                        const std::vector<std::string>& args, const std::vector<int>& allowed,
                                        std::chrono::milliseconds limit);

// One file a session touched.
struct TouchedFile {
  std::string path;     // normalised absolute path; unique in a list
  std::string display;  // relative to the session folder, "~/..." under the home folder, else the path
  bool read = false;
  bool edited = false;
  bool written = false;            // written whole by a tool or a shell command, or made by the agent
  bool referred = false;           // named in a message or in a tool call's input
  bool exists = false;             // its metadata could be read (links followed) when it was listed
  std::optional<std::string> git;  // git's two-letter state; empty when not filled in
};

// Every field under its own name; `git` is null when empty.
nlohmann::json to_json(const TouchedFile& f);

// Fills in each file's `git` from one `git status` per repository; a file that git reports
// nothing for, or that lies in no repository, gets none. Never fails.
void git_status(const std::string& login_path, std::vector<TouchedFile>& files);
// The paths of the files at `positions` relative to the repository's `top` folder, as text;
// those that do not lie under it are left out.
std::vector<std::string> repo_pathspecs(const std::vector<TouchedFile>& files,
                                        const std::vector<std::size_t>& positions, const std::filesystem::path& top);

// The files the conversation touched, worked out afresh: the made paths first, then the
// others in the order of their latest mention, newest first. `home` is the user's home folder
// for "~" (none when not known). Never fails.
std::vector<TouchedFile> touched_with(const std::vector<chat::ChatItem>& items, std::string_view folder,
                                      const std::vector<std::string>& made,
                                      const std::optional<std::filesystem::path>& home);

// The most distinct words one call examines as possible file names.
inline constexpr std::size_t kMaxWords = 4000;

// The working record of one touched_with call.
struct Collector {
  Collector(const std::filesystem::path& folder, std::optional<std::filesystem::path> home);

  // Adds the path when it is new and sets the kind's flag ("read", "edited", "referred";
  // anything else sets `written`).
  void mark(const std::filesystem::path& path, std::string_view kind);
  // Marks the word "referred" when it names an existing regular file inside the folder,
  // other than under ".git".
  void refer(std::string_view word);
  // The word as a normalised absolute path: "~/" taken from `home`, relative ones joined to
  // the folder.
  std::filesystem::path resolve(std::string_view word) const;
  // The entries in the order first marked.
  std::vector<TouchedFile> list() const;

  std::filesystem::path folder;
  std::optional<std::filesystem::path> home;
  std::vector<std::string> files;
  std::unordered_map<std::string, TouchedFile> index;
  std::unordered_set<std::string> seen_words;
};

// The words of a text that may name files, in text order.
std::vector<std::string> candidate_words(std::string_view text);
// Every string inside a tool call's input, depth first, without the values of the members
// that carry file bodies and edit texts.
std::vector<std::string> input_strings(const nlohmann::json& input);
// The canonical form of the path; for one that is not there, its lexical form with the
// parent folder made canonical when that exists.
std::filesystem::path normalize(const std::filesystem::path& path);
// The path relative to `base` when it lies below it, else "~/..." under `home`, else the path.
std::string display_of(const std::filesystem::path& path, const std::filesystem::path& base,
                       const std::optional<std::filesystem::path>& home);

}  // namespace tr_session::files
