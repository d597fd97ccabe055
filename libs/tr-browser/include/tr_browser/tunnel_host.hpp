#pragma once
// The browser's native-messaging host: how the entry recognises that Chrome
// started the program, and the host's serving loop.
#include <optional>
#include <string>
#include <vector>

namespace tr_core::webtest::tunnel_host {

// The caller's origin: the whole second argument when it is valid UTF-8, at
// least 19 bytes long and begins with "chrome-extension://"; otherwise none.
std::optional<std::string> launched_by_chrome(const std::vector<std::string>& args);

// Serves the browser over standard input and output until it closes.
void serve(const std::string& origin);

}  // namespace tr_core::webtest::tunnel_host
