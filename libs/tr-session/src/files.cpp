// Finding a repository and running git for the session's file commands.
#include "tr_session/files.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "tr_session/proc.hpp"

namespace tr_session::files {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kGitLimit{10};

// The git program on the search path, looked for once per process.
const std::optional<fs::path>& git_program() {
  // The result is kept for the life of the process, including a failed search, so a later change
  // to PATH has no effect.
  static const std::optional<fs::path> found = []() -> std::optional<fs::path> {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest = path;
    while (true) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // An empty PATH entry stands for the current folder here, unlike in engines::resolve, which
      // skips it.
      const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / "git";
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        // Made absolute so that the kept path still works if the current folder changes later.
        return fs::absolute(candidate, ec);
      }
      if (colon == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(colon + 1);
    }
  }();
  return found;
}

}  // namespace

// Climbs from the folder holding path, not from path itself, and returns the nearest folder with a
// ".git" entry. That entry may be a file, as in worktrees and submodules. The climb ends at the
// root, or at the empty path for a relative one.
std::optional<fs::path> repo_root(const fs::path& path) {
  for (fs::path at = path.parent_path();; at = at.parent_path()) {
    std::error_code ec;
    const fs::file_status st = fs::status(at / ".git", ec);
    if (!ec && fs::exists(st)) return at;
    if (!at.has_relative_path() || at == at.parent_path()) return std::nullopt;
  }
}

std::optional<std::string> git_output(const fs::path& folder, const std::vector<std::string>& args,
                                      const std::vector<int>& accepted) {
  const std::optional<fs::path>& git = git_program();
  if (!git) return std::nullopt;
  // GIT_OPTIONAL_LOCKS=0 keeps commands such as git status from taking the index lock for a mere
  // refresh, which could collide with a git command run at the same time.
  proc::Command command{git->string(), {"-C", folder.string()}, {}, {{"GIT_OPTIONAL_LOCKS", "0"}}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  const std::optional<proc::Finished> run = proc::run_to_end(command, kGitLimit);
  if (!run || !run->code) return std::nullopt;
  const int code = *run->code;
  // Code 0 is accepted without being listed; with accepted {1}, codes 0 and 1 return the output
  // and 2 returns nothing.
  if (code != 0 && std::find(accepted.begin(), accepted.end(), code) == accepted.end()) return std::nullopt;
  return run->output;
}

}  // namespace tr_session::files
