#include "tr_browser/tunnel_host.hpp"

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"

namespace tr_core::webtest::tunnel_host {

std::optional<std::string> launched_by_chrome(const std::vector<std::string>& args) {
  constexpr std::string_view prefix = "chrome-extension://";
  if (args.size() < 2) return std::nullopt;
  const std::string& origin = args[1];
  if (origin.size() < prefix.size() || !origin.starts_with(prefix) || !text::valid_utf8(origin)) return std::nullopt;
  return origin;
}

void serve(const std::string& /*origin*/) {
  // The browser link comes with its own subsystem.
  throw Error("the browser link's native-messaging host is not part of this build yet");
}

}  // namespace tr_core::webtest::tunnel_host
