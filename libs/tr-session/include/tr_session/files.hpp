#pragma once
// The session's file helpers: finding a path's repository and running git in it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tr_session::files {

// The nearest ancestor of `path` (its parent first, then further up) that holds an entry
// named ".git", file or folder; none outside a repository. Pass a folder joined with one
// more name to start the search at that folder.
std::optional<std::filesystem::path> repo_root(const std::filesystem::path& path);

// git's standard output for `git -C folder args...`, run with GIT_OPTIONAL_LOCKS=0 and
// killed after 10 seconds. None when git is not found, cannot start, times out, is ended by
// a signal or exits with a status other than 0 and those in `accepted`.
std::optional<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                      const std::vector<int>& accepted = {});

}  // namespace tr_session::files
