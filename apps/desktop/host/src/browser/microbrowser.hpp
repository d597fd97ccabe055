#pragma once
// The desktop's side of the shared browser: its slot, the one way every caller
// (the page, the live socket, a paired phone) drives it, the clean-up at start, the exit step and the brief
// that tells agents how to notify the user and how to write and run tests.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tr_browser/browser.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/home.hpp"
#include "tr_remote/server.hpp"
#include "tr_session/manager/manager.hpp"

namespace tr_desktop_lib::microbrowser {

// What every use of the browser needs, made once at start.
struct Host {
  tr_core::Home home;
  tr_browser::browse::Place place;
  std::shared_ptr<tr_browser::browse::Slot> slot = std::make_shared<tr_browser::browse::Slot>();
  // The run events for phones and for a page that listens late.
  std::shared_ptr<tr_remote::server::LiveFeed> feed = std::make_shared<tr_remote::server::LiveFeed>();

  // The browser's place for the home: its driver place and the movie converter.
  static Host make(const tr_core::Home& home);
};

// One action request: loads config.toml for its test settings and runs the
// action on the slot. Throws tr_core::Error with the text the caller shows.
tr_core::json::Value browse(const Host& host, const tr_core::json::Value& action);

// A browser left by an earlier run: quits the session browser.json names (given
// up after 5 seconds), removes the file and ends the leftover drivers and
// browsers of this home. Holds the slot meanwhile; never fails.
void clear_leftover(const Host& host) noexcept;

// What the live socket's "open_browser" does: with no browser open, opens the
// address; an open browser is left on its page. {"ok": true}, or {"ok": false,
// "error": why the open failed} (the slot is then empty).
tr_core::json::Value open_if_closed(const Host& host, const std::string& address) noexcept;

// A paired phone's operation: "browse" runs its arguments as an action; other
// names go to `other` (the action API).
tr_core::json::Value handle_op(
    const Host& host, const std::string& name, const tr_core::json::Value& args,
    const std::function<tr_core::json::Value(const std::string&, const tr_core::json::Value&)>& other);

// The exit step: takes the browser out of the slot and closes it (a running
// recording is finished first, browser.json removed, the driver ended).
void detach_when_notified(tr_browser::browse::Slot& slot) noexcept;

// The command-line tool as a shell starts it: the tool inside the application
// by its full path, else "tr".
std::string tr_command(const std::filesystem::path& executable_dir);

// The agents' note: the notification brief, and the testing brief with the hand
// recording's path before it when tests are wanted.
std::string brief_text(const std::string& command, const std::optional<std::string>& recording);

// Whether agents are told about tests: unless the web_tests switch is off, and
// also when the memory settings cannot be read.
bool tests_wanted(const tr_core::Home& home);

// Writes the note into the manager for the agents launched from now on: tests
// are wanted unless the web_tests switch is off.
void brief_claude(const tr_core::Home& home, tr_session::Manager& manager);

}  // namespace tr_desktop_lib::microbrowser
