#pragma once
// The bodies of the shell's own commands that the page is granted ("plugin:..."):
// application identity, paths, the link opener, restart and the main window's
// state. The permission check comes first, in the host command table.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context.hpp"
#include "permissions.hpp"
#include "tr_core/base/json.hpp"

namespace tr_desktop_lib::shell_commands {

// What the host lends these commands. An empty window function means the
// window shell does not offer it; its command then says it is not part of
// this build yet.
struct Hooks {
  std::function<bool()> main_focused;          // the main window has the keyboard focus
  std::function<void(int theme)> apply_theme;  // 0 follow the system, 1 light, 2 dark
  std::function<bool()> main_fullscreen;       // the main window is full screen
  std::function<void(bool on)> set_main_fullscreen;
  // Ends the event loop; the program then starts again in place. Empty: no restart.
  std::function<void()> restart;
  // Opens a link with the user's default application. Throws tr_core::Error.
  std::function<void(const std::string& url)> open_url;
  // Sends a host-to-page event; never fails. Empty: no one listens.
  std::function<void(const std::string& name, const tr_core::json::Value& payload)> emit;
};

// Starts `xdg-open` with the link as its one argument, never through a shell,
// and reaps it on a thread of its own.
void open_with_system(const std::string& url);

// Runs a granted shell command for the caller. Throws tr_core::Error with the
// failure text; a granted command without a body here fails with
// "the {} command is not part of this build yet".
tr_core::json::Value run(const Context& context, const Hooks& hooks, const std::string& key,
                         const std::optional<tr_core::json::Value>& args, const permissions::Caller& caller);

// The path helpers, pure functions of their text.
std::string basename(const std::string& path, const std::optional<std::string>& ext);
std::string dirname(const std::string& path);
std::string extname(const std::string& path);
std::string normalize(const std::string& path);
std::string join(const std::vector<std::string>& parts);

}  // namespace tr_desktop_lib::shell_commands
