#include "tr_core/base/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"

namespace tr_core::paths {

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

void replace_file(const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw tr_core::Error(fmt::format("creating {}", file.parent_path().string()), {ec.message()});
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      const int err = errno;
      fs::remove(tmp, ec);
      throw tr_core::Error(fmt::format("writing {}", tmp.string()), {tr_core::os_error(err)});
    }
  }
  fs::rename(tmp, file, ec);
  if (ec) {
    const std::string reason = ec.message();
    fs::remove(tmp, ec);
    throw tr_core::Error(fmt::format("renaming {} to {}", tmp.string(), file.string()), {reason});
  }
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty last part of a path ending in "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool lies_inside(const fs::path& p, const fs::path& folder) {
  if (folder.empty()) return false;
  const fs::path root = resolved(folder, "/");
  return within(resolved(p, root), root);
}

}  // namespace tr_core::paths
