#pragma once
// The bodies of the shell's own commands that the page is granted ("plugin:..."):
// application identity, paths, the link opener, restart, the page's event
// listeners, images, menus and trays, and the main window's and web view's state. The
// permission check comes first, in the host command table.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "page/images.hpp"
#include "page/page_events.hpp"
#include "shell.h"
#include "tr_core/base/json.hpp"
#include "window/context.hpp"
#include "window/page_menus.hpp"
#include "window/permissions.hpp"

namespace tr_desktop_lib::shell_commands {

// Where the folders of resolve_directory are: the environment's variables (none without `env`), the
// user's folder settings ("user-dirs.dirs" in the configuration folder), the
// application's identifier and the executable's folder.
struct Places {
  std::function<std::optional<std::string>(const char* name)> env;
  std::string identifier;
  std::string executable_dir;
};
// The folder the page's base-directory number stands for. Throws tr_core::Error
// for an unknown number or a folder this user does not have.
std::string base_dir(int directory, const Places& places);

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
  // Shows a file in its folder in the desktop's file manager. Throws
  // tr_core::Error when no file manager takes it; the folder is then opened
  // with open_url's opener instead.
  std::function<void(const std::string& path)> show_in_folder;
  // The main window's state now; false once the window shell has stopped.
  std::function<bool(TrWindowInfo& out)> window_info;
  std::function<void(TrWindowAction action)> window_action;
  // Decodes an image file's bytes. Throws tr_core::Error.
  std::function<images::Image(const std::string& bytes)> decode_image;
  // The page's listeners and resources; null: none kept.
  page_events::Listeners* listeners = nullptr;
  images::Resources* resources = nullptr;
  // The menus and trays; null: none shown.
  page_menus::Menus* menus = nullptr;
  // Empty env: the process's Environment.
  Places places;
  // Sends a host-to-page event; never fails. Empty: no one listens.
  std::function<void(const std::string& name, const tr_core::json::Value& payload)> emit;
  // The floating microbrowser window: opened or brought forward (throws
  // tr_core::Error), closed, and the listeners of its page (null: none).
  std::function<void()> popout;
  std::function<void()> close_floating;
  std::function<void()> show_main;
  page_events::Listeners* floating_listeners = nullptr;
};

// Starts `xdg-open` with the link as its one argument, never through a shell,
// and reaps it on a thread of its own.
void open_with_system(const std::string& url);

// The window shell's file-manager request and image decoder, failing with
// tr_core::Error.
void show_in_folder(const TrShell& shell, const std::string& path);
images::Image decode_image(const TrShell& shell, const std::string& bytes);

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
