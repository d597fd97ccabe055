#pragma once
// The loopback test bridge: the page's host commands as POST /invoke/<command>
// and its events as a server-sent event stream on GET /events, guarded by a
// token; the page's own files under GET /page/. A call through the bridge counts
// as a call from the main window's own page.
//
// Host and token are checked on the head, before any body is read, and a body
// is refused from its declared length. A request has kRequestDeadline to arrive
// whole; at most kMaxConnections are open, and past that the oldest one still
// waiting for its head is closed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commands/commands.hpp"
#include "page/events.hpp"
#include "page/page.hpp"

namespace tr_desktop_lib::bridge {

inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::chrono::milliseconds kRequestDeadline{10'000};
// The most bytes of events the kernel holds for a reader of /events that has not taken them; more wait in the
// reader's queue, where falling behind is noticed.
inline constexpr std::size_t kMaxEventBytesQueued = std::size_t{64} << 10;

struct Settings {
  std::string port;   // TR_TEST_BRIDGE
  std::string token;  // TR_TEST_BRIDGE_TOKEN
  // The time a request has to arrive, a reply to be taken, and a lagged
  // reader of the events to take its notice.
  std::chrono::milliseconds deadline = kRequestDeadline;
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
  // The port it listens on.
  int port() const;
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
