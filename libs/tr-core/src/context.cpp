#include "tr_core/context.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "tr_core/base/text.hpp"

namespace tr_core::context {

namespace {

namespace fs = std::filesystem;

constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
    {"Cargo.toml", "rust"},
    {"tsconfig.json", "typescript"},
    {"package.json", "javascript"},
    {"pyproject.toml", "python"},
    {"requirements.txt", "python"},
    {"go.mod", "go"},
    {"Gemfile", "ruby"},
    {"pom.xml", "java"},
    {"build.gradle.kts", "kotlin"},
    {"Package.swift", "swift"},
};

// Existence following links; any error counts as absence.
bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Drops trailing separators and "." components, keeping a leading root and a
// leading "." of a relative path.
std::string_view trim_right(std::string_view s) {
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
      s.remove_suffix(1);
    } else {
      return s;
    }
  }
}

// The path without its last component; none for the empty path and the root.
std::optional<std::string_view> parent(std::string_view s) {
  s = trim_right(s);
  if (s.empty() || s == "/") return std::nullopt;
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::string_view{};
  if (slash == 0) return s.substr(0, 1);
  return trim_right(s.substr(0, slash + 1));
}

// The last component; none for the root, "." and a path ending in "..".
std::optional<std::string_view> file_name(std::string_view s) {
  s = trim_right(s);
  if (s.empty() || s == "/") return std::nullopt;
  auto slash = s.rfind('/');
  auto last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

}  // namespace

std::optional<fs::path> repo_root(const fs::path& dir) {
  // One pass up the text, one look per folder: a folder whose ".git" path is longer than the
  // system looks up (PATH_MAX) can hold no entry it finds, and is passed over unlooked.
  std::optional<std::string_view> current = std::string_view(dir.native());
  std::string candidate;
  while (current) {
    if (current->size() + 6 < PATH_MAX) {
      candidate.assign(*current);
      if (!candidate.empty() && candidate.back() != '/') candidate += '/';
      candidate += ".git";
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0) return fs::path(*current);
    }
    current = parent(*current);
  }
  return std::nullopt;
}

ProjectContext detect(const fs::path& dir) {
  ProjectContext ctx;
  auto root = repo_root(dir);
  if (!root) return ctx;
  for (const auto& [marker, language] : kMarkers) {
    if (!entry_exists(*root / marker)) continue;
    if (std::find(ctx.languages.begin(), ctx.languages.end(), language) == ctx.languages.end())
      ctx.languages.emplace_back(language);
  }
  if (std::find(ctx.languages.begin(), ctx.languages.end(), "typescript") != ctx.languages.end())
    std::erase(ctx.languages, "javascript");
  if (auto name = file_name(root->native())) ctx.repo = text::lossy_utf8(*name);
  return ctx;
}

}  // namespace tr_core::context
