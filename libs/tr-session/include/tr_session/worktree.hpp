#pragma once
// A tab's git worktree, and tidying it when the tab closes or bringing it back.
#include <string>

#include <nlohmann/json.hpp>

#include "tr_core/base/json.hpp"

namespace tr_session::worktree {

struct Worktree {
  std::string repo;
  std::string path;
  std::string branch;
  std::string base;
  friend bool operator==(const Worktree&, const Worktree&) = default;
};

nlohmann::json to_json(const Worktree& w);
Worktree worktree_from_json(const nlohmann::json& v);
// The record reader, for records that hold a worktree.
void decode(const tr_core::json::Node& n, Worktree& w);

// Removes the worktree when its folder exists and holds no changes; a worktree with
// changes, or whose folder is gone, is left alone. Fails (tr_core::Error with causes)
// when a git step cannot run or fails.
void release(const Worktree& w);
// Re-creates a missing worktree folder from its branch ("worktree prune", then
// "worktree add <path> <branch>"); nothing when the folder exists.
void restore(const Worktree& w);

}  // namespace tr_session::worktree
