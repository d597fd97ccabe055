/*
 * Walks a folder depth first and collects the regular files that no ignore rule drops. The rules
 * of the folders above the start are loaded first, from the file system's root down. The walk then
 * pushes a folder's rules before entering it and pops them after, so the stack matches the path
 * being read. The nearest folder's rule wins, and the exclude rules are asked last.
 */
#include "walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_session/workspace/ignore.hpp"

namespace tr_library::walk {

namespace fs = std::filesystem;
using tr_session::ignore::Rules;

namespace {

struct RuleFolder {
  std::string dir;  // absolute, without a trailing "/"
  std::optional<Rules> dot_ignore;
  std::optional<Rules> git_ignore;
};

std::optional<Rules> rules_in(const fs::path& file) {
  auto text = tr_core::paths::read_file(file);
  if (!text) return std::nullopt;
  Rules r = Rules::parse(*text);
  if (r.empty()) return std::nullopt;
  return r;
}

RuleFolder folder_rules(const fs::path& dir) {
  return RuleFolder{dir.string(), rules_in(dir / ".ignore"), rules_in(dir / ".gitignore")};
}

struct Walker {
  std::vector<RuleFolder> stack;  // from the file system's root down
  std::optional<Rules> exclude;
  std::string repo_top;
  std::size_t limit = 0;
  fs::path root;
  std::vector<File> out;

  // Makes a path relative to a rule folder: "/a/b/c" below "/a" is "b/c". The root needs its own
  // case because its one slash is already the separator.
  static std::string below(const std::string& abs, const std::string& dir) {
    return dir == "/" ? abs.substr(1) : abs.substr(dir.size() + 1);
  }

  bool ignored(const std::string& abs, bool is_dir) const {
    // All ".ignore" files, deepest first, are asked before any ".gitignore". The first one with an
    // opinion decides, even if it says to keep the path.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
      if (it->dot_ignore)
        if (auto m = it->dot_ignore->match(below(abs, it->dir), is_dir)) return *m;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
      if (it->git_ignore)
        if (auto m = it->git_ignore->match(below(abs, it->dir), is_dir)) return *m;
    if (exclude && !repo_top.empty() && abs.size() > repo_top.size())
      if (auto m = exclude->match(below(abs, repo_top), is_dir)) return *m;
    return false;
  }

  void visit(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    try {
      for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e);
    } catch (const fs::filesystem_error& e) {
      throw tr_core::Error(fmt::format("reading {}", dir.string()), {e.code().message()});
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
      if (e.path().filename() == ".git") continue;
      // One look at the entry itself, never at what a link names, gives its kind and size.
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      std::string abs = e.path().string();
      if (S_ISDIR(st.st_mode)) {
        // Asked before the folder's own rules are pushed, so they cannot decide about the folder
        // itself. An ignored folder is not entered, so no rule inside can bring a file back.
        if (ignored(abs, true)) continue;
        stack.push_back(folder_rules(e.path()));
        visit(e.path());
        stack.pop_back();
      } else if (S_ISREG(st.st_mode)) {
        if (ignored(abs, false)) continue;
        // Checked before adding, so exactly `limit` files pass and the next one fails.
        if (out.size() >= limit)
          tr_core::fail("more than {} files under {}; add a smaller folder", limit, root.string());
        out.push_back(File{e.path(), static_cast<std::uint64_t>(st.st_size)});
      }
    }
  }
};

}  // namespace

std::vector<File> files(const fs::path& root, std::size_t limit) {
  Walker w;
  w.limit = limit;
  w.root = root;
  std::vector<fs::path> chain;
  for (fs::path p = root; !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    // An absolute path ends at "/", which is its own parent; without this the loop would not end.
    if (p == p.parent_path()) break;
  }
  std::reverse(chain.begin(), chain.end());
  for (const auto& dir : chain) {
    w.stack.push_back(folder_rules(dir));
    std::error_code ec;
    if (fs::is_directory(dir / ".git", ec)) {
      // Later folders overwrite earlier ones, so the repository nearest to the root supplies the
      // exclude rules.
      w.repo_top = dir.string();
      w.exclude = rules_in(dir / ".git" / "info" / "exclude");
    }
  }
  w.visit(root);
  std::sort(w.out.begin(), w.out.end(), [](const File& a, const File& b) { return a.path < b.path; });
  // A member is not moved out by a plain return, so the move spares a copy of the list.
  return std::move(w.out);
}

}  // namespace tr_library::walk
