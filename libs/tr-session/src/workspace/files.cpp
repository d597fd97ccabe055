// Finding git and a path's repository, running git, and reading its status of the files a
// session touched.
#include "tr_session/workspace/files.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "tr_core/base/text.hpp"
#include "tr_session/agents/engines.hpp"
#include "tr_session/platform/proc.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session::files {

namespace fs = std::filesystem;
using tr_core::text::lossy_utf8;

namespace {

// The components of `path` after those of `top`, when it lies below `top`.
std::optional<fs::path> rest_under(const fs::path& path, const fs::path& top) {
  auto p = path.begin();
  for (auto t = top.begin(); t != top.end(); ++t) {
    if (t->empty()) continue;  // a trailing separator
    if (p == path.end() || *t != *p) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  if (rest.empty()) return std::nullopt;
  return rest;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && tr_core::text::ascii_lower(a) == tr_core::text::ascii_lower(b);
}

// git's porcelain v1 records (-z) as path -> two-letter state; a later record replaces an
// earlier one, and the source record that follows a rename or copy is skipped.
std::unordered_map<std::string, std::string> parse_porcelain(std::string_view out) {
  std::unordered_map<std::string, std::string> states;
  bool skip_next = false;
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    const std::string_view raw = out.substr(0, end);
    // The last record may lack its NUL; then everything left is taken, which ends the loop.
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    if (raw.empty()) continue;
    if (skip_next) {
      skip_next = false;
      continue;
    }
    std::string record = lossy_utf8(raw);
    // The shortest useful record is two state letters, a space and one character of path. " M
    // a.txt" splits into " M" and "a.txt", and the blank in the code is kept because its column
    // has a meaning.
    if (record.size() < 4) continue;
    std::string code = record.substr(0, 2);
    if (code[0] == 'R' || code[0] == 'C') skip_next = true;
    states[record.substr(3)] = std::move(code);
  }
  return states;
}

}  // namespace

std::optional<fs::path> git_program(const std::string& login_path) {
  // Worked out once for each PATH; threads that ask meanwhile wait for the answer.
  static std::mutex lock;
  static std::map<std::string, std::optional<fs::path>, std::less<>> found;
  const std::lock_guard hold(lock);
  auto it = found.find(login_path);
  // A search that finds no git is stored as well, so installing git later under the same PATH
  // isn't noticed until the process restarts.
  if (it == found.end()) it = found.emplace(login_path, engines::resolve("git", login_path)).first;
  return it->second;
}

// Starts at the parent, so for "/a/b/c.txt" it tries "/a/b", "/a" and "/". The nearest repository
// wins when one lies in another. It is enough that .git exists, since in linked worktrees and
// submodules it is a file.
std::optional<fs::path> git_root(const fs::path& path) {
  for (fs::path at = path.parent_path();; at = at.parent_path()) {
    std::error_code ec;
    const fs::file_status st = fs::status(at / ".git", ec);
    if (!ec && fs::exists(st)) return at;
    if (!at.has_relative_path() || at == at.parent_path()) return std::nullopt;
  }
}

std::optional<std::string> run_git(const std::string& login_path, const fs::path& folder,
                                   const std::vector<std::string>& args, const std::vector<int>& allowed) {
  const std::optional<fs::path> git = git_program(login_path);
  if (!git) return std::nullopt;
  return run_git_with(*git, folder, args, allowed, kGitLimit);
}

std::optional<std::string> run_git_with(const fs::path& program, const fs::path& folder,
                                        const std::vector<std::string>& args, const std::vector<int>& allowed,
                                        std::chrono::milliseconds limit) {
  // The variable tells git to skip optional locks, so a status run here doesn't get in the way of
  // a git command the user or agent is running.
  proc::Command command{program.string(), {"-C", folder.string()}, {}, {{"GIT_OPTIONAL_LOCKS", "0"}}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  const auto started = std::chrono::steady_clock::now();
  proc::Captured run;
  try {
    // Both pipes are drained while git runs, so a large output never stalls it; the time
    // limit kills its process group.
    run = proc::capture(command, limit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!run.code && std::chrono::steady_clock::now() - started >= limit) return std::nullopt;  // killed at the limit
  const int code = run.code.value_or(-1);
  // An exit code of 0 is accepted without being listed. A run that ended without a code counts as
  // -1 and so fails unless the caller allows that value.
  if (code != 0 && std::find(allowed.begin(), allowed.end(), code) == allowed.end()) return std::nullopt;
  return std::move(run.out);
}

// `positions` are indexes into `files`. A file that isn't below `top` is left out, so the result
// can be shorter than `positions` and must not be matched to it by index.
std::vector<std::string> repo_pathspecs(const std::vector<TouchedFile>& files,
                                        const std::vector<std::size_t>& positions, const fs::path& top) {
  std::vector<std::string> out;
  for (const std::size_t i : positions) {
    if (auto rest = rest_under(fs::path(files[i].path), top)) out.push_back(lossy_utf8(rest->string()));
  }
  return out;
}

void git_status(const std::string& login_path, std::vector<TouchedFile>& files) {
  // Files are grouped by repository so that git runs once for each repository, not once for each
  // file. A file in no repository joins no group, and its `git` field is left as it was.
  std::map<fs::path, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto root = git_root(fs::path(files[i].path))) groups[*root].push_back(i);
  }
  for (const auto& [root, positions] : groups) {
    std::vector<std::string> args = {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--"};
    const std::vector<std::string> specs = repo_pathspecs(files, positions, root);
    args.insert(args.end(), specs.begin(), specs.end());
    const std::optional<std::string> out = run_git(login_path, root, args);
    // A failed run is treated like an empty status, so the files of that repository end up without
    // a code.
    const std::unordered_map<std::string, std::string> states =
        out ? parse_porcelain(*out) : std::unordered_map<std::string, std::string>{};
    for (const std::size_t i : positions) {
      const std::optional<fs::path> rest = rest_under(fs::path(files[i].path), root);
      if (!rest) continue;
      const std::string rel = lossy_utf8(rest->string());
      std::optional<std::string> code;
      if (auto it = states.find(rel); it != states.end()) {
        code = it->second;
      } else {
        // On a file system that ignores case, git may list "Readme.md" where the session wrote
        // "README.md". The exact name is tried first, so this slower search matters only when that
        // finds nothing. Only ASCII letters are folded.
        for (const auto& [path, state] : states) {
          if (ascii_iequal(path, rel)) {
            code = state;
            break;
          }
        }
      }
      files[i].git = std::move(code);
    }
  }
}

}  // namespace tr_session::files
