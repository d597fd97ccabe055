#pragma once
// The application menu and the tray as plain data, the handlers of their
// items, and the main window's appearance. The page's menus (page_menus)
// hold them, and the window shell draws them.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell.h"
#include "tr_core/base/json.hpp"

namespace tr_desktop_lib {

namespace menu {

enum class Kind { item, separator, standard };

struct Item {
  Kind kind = Kind::item;
  std::string text;
  std::string id;           // for standard items, the toolkit's item ("copy", "quit"...)
  std::string accelerator;  // "CmdOrCtrl+Shift+]"; empty for none
  bool enabled = true;
};

struct Menu {
  std::string title;
  std::vector<Item> items;
};

// The application menu: "Tallowreach", "Edit", "Session", "Window".
std::vector<Menu> app_menu();
// The tray's menu: the disabled note, a separator, open and quit.
std::vector<Item> tray_menu();

// "CmdOrCtrl+Alt+T" in the toolkit's syntax ("<Control><Shift><Alt>t"):
// CmdOrCtrl is Control+Shift, so that Control alone reaches a terminal tab's
// program. Throws on a modifier or key it does not know.
std::string gtk_accelerator(std::string_view accelerator);

}  // namespace menu

// Forwards "session:" ids to the page as the event "menu"; ignores the others.
void on_menu(std::string_view id, const std::function<void(const char* name, const tr_core::json::Value&)>& emit);

// "tray:open" shows the main window, "tray:quit" ends the application; other
// ids do nothing.
void on_tray_menu(std::string_view id, const std::function<void()>& show_main, const std::function<void()>& quit);

// Shows, un-minimises and focuses the main window.
void show_main(const TrShell& shell);

enum class Theme { system, light, dark };

// The main window's background for the theme: red, green, blue, alpha; none
// for the system theme, which leaves the window's colour as it is.
std::optional<std::array<unsigned char, 4>> theme_background(Theme theme);
// Sets the main window's theme and background colour.
void apply_theme(const TrShell& shell, Theme theme);

}  // namespace tr_desktop_lib
