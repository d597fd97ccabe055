// The path rules of a session's workspace, version tokens and folder listings.
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/workspace.hpp"

namespace tr_session::workspace {

namespace fs = std::filesystem;
using tr_core::Error;
using tr_core::text::lossy_utf8;

namespace {

// "." and ".." folded by text alone; the result is absolute.
fs::path normalised(const fs::path& p) {
  std::vector<fs::path> parts;
  for (const fs::path& c : p.relative_path()) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  fs::path out = "/";
  for (const fs::path& c : parts) out /= c;
  return out;
}

// The canonical form of the longest part of `p` that exists, with the rest put back as
// written. A link to nothing, or a loop, anywhere on the way is an error.
fs::path canonical_prefix(const fs::path& p) {
  std::vector<fs::path> rest;
  fs::path at = p;
  for (;;) {
    std::error_code ec;
    fs::path canon = fs::canonical(at, ec);
    if (!ec) {
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) canon /= *it;
      return canon;
    }
    std::error_code sec;
    const fs::file_status own = fs::symlink_status(at, sec);
    if (own.type() != fs::file_type::not_found) {
      throw Error(fmt::format("{} is a link to something that isn't there", lossy_utf8(at.string())),
                  {ec.message()});
    }
    if (!at.has_relative_path()) return p;
    rest.push_back(at.filename());
    at = at.parent_path();
  }
}

bool starts_with(const fs::path& p, const fs::path& root) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

fs::path root_of(const fs::path& folder) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) {
    throw Error(fmt::format("the session folder {} isn't there", lossy_utf8(folder.string())), {ec.message()});
  }
  return root;
}

fs::path resolve(const fs::path& root, std::string_view request) {
  if (tr_core::text::trim_unicode(lossy_utf8(request)).empty()) throw Error(Error::Kind::invalid, "no path");
  const fs::path asked{std::string(request)};
  const fs::path full = canonical_prefix(normalised(asked.is_absolute() ? asked : root / asked));
  if (!starts_with(full, root)) {
    throw Error(Error::Kind::invalid, fmt::format("{} is outside this session's folder", lossy_utf8(request)));
  }
  return full;
}

std::string display(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || rel == ".") return ".";
  return lossy_utf8(rel.string());
}

bool in_git_dir(const fs::path& root, const fs::path& path) {
  const fs::path rel = starts_with(path, root) ? path.lexically_relative(root) : path;
  for (const fs::path& c : rel) {
    if (c == ".git") return true;
  }
  return false;
}

}  // namespace tr_session::workspace
