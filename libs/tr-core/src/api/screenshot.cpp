// screenshot: a PNG file from the screenshots folder as a data URL.
//
// Only regular PNG files below the canonical screenshots folder are served:
// the requested path is resolved (links followed, "." and ".." removed) and
// must lie below the folder component by component, so "..", absolute paths
// elsewhere and links leading out of the folder are all refused.

#include <filesystem>
#include <string>
#include <system_error>

#include "api/actions.hpp"
#include "tr_core/api.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/home.hpp"

namespace tr_core::api::actions {

namespace fs = std::filesystem;

namespace {

// True when `path` lies strictly below `dir`, both canonical, compared by components.
bool below(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (p == path.end() || *d != *p) return false;
  }
  return p != path.end();
}

}  // namespace

Value screenshot(const Home& home, const Value& args) {
  std::error_code ec;
  const fs::path folder = fs::canonical(home.file(tr_core::Location::screenshots), ec);
  if (ec) throw Error("no screenshots yet", {ec.message()});

  const auto requested = str_arg(args, "path");
  const fs::path path = fs::canonical(fs::path(requested), ec);
  if (ec) throw Error("screenshot not found", {ec.message()});

  if (!below(folder, path) || path.extension() != ".png") fail("not a screenshot");

  Value out = Value::object();
  out["data_url"] = "data:image/png;base64," + base64::encode(platform::read_whole(path, platform::FinalLink::refuse));
  return out;
}

}  // namespace tr_core::api::actions
