#pragma once
// A tab's own git worktree: made on a new branch for the tab, removed when the tab closes
// with nothing in it that would be lost, and brought back when the tab is reopened. Every
// operation runs git on the calling thread until it ends and keeps nothing between calls.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/json.hpp"

namespace tr_session::worktree {

struct Worktree {
  std::string repo;    // the repository's top-level folder
  std::string path;    // the worktree's folder
  std::string branch;  // "tr/" and the short name
  std::string base;    // the branch checked out when it was made, or the commit of a detached HEAD
  friend bool operator==(const Worktree&, const Worktree&) = default;
};

nlohmann::json to_json(const Worktree& w);
Worktree worktree_from_json(const nlohmann::json& v);
// The record reader, for records that hold a worktree.
void decode(const tr_core::json::Node& n, Worktree& w);

// ".tallowreach/worktrees" in the user's home folder (TALLOWREACH_HOME does not move it).
// Fails with "no home folder" when `home` is empty.
std::filesystem::path root(const std::filesystem::path& home);

// Makes a worktree of the repository that holds `folder`, on the new branch "tr/" and the
// first eight letters and digits of `id`, in <root>/<repository folder's name>/<short name>,
// branched from the current branch (or the commit of a detached HEAD). Fails with
// "{folder} isn't in a git repository", or with the error of the git step that failed.
Worktree create_in(const std::filesystem::path& root, const std::filesystem::path& folder, std::string_view id);

// Removes the worktree (never its branch) unless "git status --porcelain" lists anything in
// it; true when it was kept because it holds changes, false when it was removed or its
// folder was already gone (git is not run then).
bool release(const Worktree& w);

// Adds a worktree whose folder is gone again on its branch, after "worktree prune"; nothing
// when the folder is there.
void restore(const Worktree& w);

// Runs "git -C folder args..." (no shell, no input) until it ends and returns its standard
// output, decoded as UTF-8 with bad bytes replaced and trimmed. Fails with "couldn't run git"
// caused by the system's error, or "git {args}: {standard error}" when it does not exit with 0.
std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args);

}  // namespace tr_session::worktree
