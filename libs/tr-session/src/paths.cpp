#include "paths.hpp"

#include <cstdlib>
#include <system_error>

#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"

namespace tr_session::paths {

namespace fs = std::filesystem;

fs::path resolved(const fs::path& p, const fs::path& base) {
  const fs::path full = p.is_absolute() ? p : base / p;
  std::error_code ec;
  fs::path out = fs::weakly_canonical(full, ec);
  return ec ? full.lexically_normal() : out;
}

std::optional<std::string> read_file(const fs::path& p) {
  try {
    return tr_core::platform::read_whole(p, tr_core::platform::FinalLink::follow);
  } catch (const tr_core::Error&) {
    return std::nullopt;
  }
}

bool lies_inside(const fs::path& p, const fs::path& folder) {
  if (folder.empty()) return false;
  const fs::path root = resolved(folder, "/");
  const fs::path target = resolved(p, root);
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // a trailing separator
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

std::optional<fs::path> user_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

}  // namespace tr_session::paths
