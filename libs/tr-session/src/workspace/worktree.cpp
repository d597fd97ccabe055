#include "tr_session/workspace/worktree.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"
#include "tr_session/platform/proc.hpp"

namespace tr_session::worktree {

namespace fs = std::filesystem;
namespace json = tr_core::json;

nlohmann::json to_json(const Worktree& w) {
  return {{"repo", w.repo}, {"path", w.path}, {"branch", w.branch}, {"base", w.base}};
}

void decode(const json::Node& n, Worktree& w) {
  static constexpr std::array<std::string_view, 4> names = {"repo", "path", "branch", "base"};
  json::Fields f(n, "Worktree", names);
  w.repo = f.required<std::string>("repo");
  w.path = f.required<std::string>("path");
  w.branch = f.required<std::string>("branch");
  w.base = f.required<std::string>("base");
}

Worktree worktree_from_json(const nlohmann::json& v) {
  Worktree w;
  decode(json::Node(v), w);
  return w;
}

namespace {

constexpr std::size_t kShortName = 8;

std::string decoded(std::string_view bytes) {
  return std::string(tr_core::text::trim_unicode(tr_core::text::lossy_utf8(bytes)));
}

// Git reads an argument that begins with "-" as an option wherever it stands, so a stored
// path or branch like that would change what the command does; such operands come after
// "--end-of-options".
std::vector<std::string> command(std::vector<std::string> words, std::initializer_list<std::string> operands) {
  if (std::any_of(operands.begin(), operands.end(), [](const std::string& o) { return o.starts_with('-'); }))
    words.emplace_back("--end-of-options");
  words.insert(words.end(), operands.begin(), operands.end());
  return words;
}

// Something is at the path (a folder, a file, or a link to one).
bool entry_exists(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

// The repository's folder name inside the worktrees folder; never one that leads out of it.
std::string repo_name(const std::string& top) {
  std::string last = tr_core::text::lossy_utf8(fs::path(top).filename().string());
  if (last.empty() || last == "." || last == "..") return "repo";
  return last;
}

}  // namespace

fs::path root(const fs::path& home) {
  if (home.empty()) throw tr_core::Error("no home folder");
  return home / ".tallowreach" / "worktrees";
}

std::string git(const fs::path& folder, const std::vector<std::string>& args) {
  proc::Command run{"git", {"-C", folder.string()}, {}, {}};
  run.args.insert(run.args.end(), args.begin(), args.end());
  proc::Captured done;
  try {
    done = proc::capture(run, std::nullopt);
  } catch (const tr_core::Error& e) {
    throw tr_core::Error("couldn't run git", e.causes());
  }
  if (done.code == 0) return decoded(done.out);
  std::string what = "git";
  for (const auto& a : args) what += " " + a;
  std::string said = decoded(done.err);
  if (said.empty())
    said = done.code ? fmt::format("git exited with status {}", *done.code) : std::string("git was ended by a signal");
  throw tr_core::Error(fmt::format("{}: {}", tr_core::text::lossy_utf8(what), said));
}

Worktree create_in(const fs::path& root, const fs::path& folder, std::string_view id) {
  std::string top;
  try {
    top = git(folder, {"rev-parse", "--show-toplevel"});
  } catch (const std::exception&) {
    top.clear();
  }
  // Inside a repository's own .git folder there is no top-level folder either.
  if (top.empty()) tr_core::fail("{} isn't in a git repository", tr_core::text::lossy_utf8(folder.string()));

  std::string base;
  try {
    base = git(top, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  } catch (const std::exception&) {
    base = git(top, {"rev-parse", "HEAD"});
  }

  std::string short_name;
  for (const char c : id) {
    if (short_name.size() == kShortName) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) short_name += c;
  }
  // Without one the worktree would be the repository's folder itself.
  if (short_name.empty())
    tr_core::fail("the worktree name `{}` holds no letter or digit", tr_core::text::lossy_utf8(id));

  const fs::path repo_folder = root / repo_name(top);
  fs::path folder_of_worktree = repo_folder / short_name;
  // git takes a relative path from the repository, not from here: hand it the absolute one.
  std::error_code ec;
  if (fs::path absolute = fs::absolute(folder_of_worktree, ec); !ec) folder_of_worktree = std::move(absolute);
  if (fs::create_directories(repo_folder, ec); ec)
    throw tr_core::Error(fmt::format("couldn't create the folder {}", tr_core::text::lossy_utf8(repo_folder.string())),
                         {tr_core::os_error(ec.value())});

  Worktree w;
  w.repo = top;
  w.path = tr_core::text::lossy_utf8(folder_of_worktree.string());
  w.branch = "tr/" + short_name;
  w.base = base;
  // A branch may be named "--force"; git would take it for its option even after
  // "--end-of-options" (worktree add passes it on to "git branch"). HEAD names the same commit.
  const std::string start = base.starts_with('-') ? std::string("HEAD") : base;
  git(top, command({"worktree", "add", "-b", w.branch}, {w.path, start}));
  return w;
}

bool release(const Worktree& w) {
  if (!entry_exists(w.path)) return false;
  if (!git(w.path, {"status", "--porcelain"}).empty()) return true;
  git(w.repo, command({"worktree", "remove"}, {w.path}));
  return false;
}

void restore(const Worktree& w) {
  if (entry_exists(w.path)) return;
  git(w.repo, {"worktree", "prune"});
  git(w.repo, command({"worktree", "add"}, {w.path, w.branch}));
}

}  // namespace tr_session::worktree
