#pragma once
// The loopback test bridge: the page's host commands as POST /invoke/<command>
// and its events as a server-sent event stream on GET /events, guarded by a
// token; the page's own files under GET /page/. A call through the bridge counts
// as a call from the main window's own page.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commands.hpp"
#include "events.hpp"
#include "page.hpp"

namespace tr_desktop_lib::bridge {

struct Settings {
  std::string port;   // TR_TEST_BRIDGE
  std::string token;  // TR_TEST_BRIDGE_TOKEN
};

// The page file at the path under /page/ (still percent-encoded), or nothing.
// The bridge adds 'self' to the connect-src of its policy, so that the page
// can reach the bridge.
using PageFiles = std::function<std::optional<page::Served>(const std::string& path)>;

class Bridge {
 public:
  // Listens on 127.0.0.1 and prints "Tallowreach: test bridge on http://127.0.0.1:<port>".
  // Throws tr_core::Error when the settings are unusable or the port cannot be bound.
  static std::unique_ptr<Bridge> start(const Settings& settings, std::function<void(Call, Reply)> invoke,
                                       Events& events, PageFiles page);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

 private:
  struct Impl;
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Compares in time that depends only on the expected text's length.
bool same_token(std::string_view given, std::string_view expected);

// True for "localhost", "127.0.0.1" and "[::1]", with or without a port.
bool loopback_host(std::string_view host);

}  // namespace tr_desktop_lib::bridge
