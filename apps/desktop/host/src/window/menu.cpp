/*
 * Builds the fixed menus of the application and its tray as plain lists, turns shortcuts into
 * GTK's notation, and passes chosen items and the theme on. The ids tie the lists to the handlers:
 * on_menu forwards any id that begins with "session:", while on_tray_menu acts on two complete
 * "tray:" ids. No state is kept between calls, so each call for a menu returns a fresh copy that
 * the caller may change.
 */
#include "window/menu.hpp"

#include <fmt/format.h>

#include <cctype>

#include "tr_core/base/error.hpp"

namespace tr_desktop_lib {

namespace menu {

namespace {

Item custom(std::string text, std::string id, std::string accelerator) {
  return Item{Kind::item, std::move(text), std::move(id), std::move(accelerator), true};
}
Item standard(std::string id) { return Item{Kind::standard, {}, std::move(id), {}, true}; }
Item separator() { return Item{Kind::separator, {}, {}, {}, true}; }

}  // namespace

std::vector<Menu> app_menu() {
  Menu app{"Tallowreach",
           {standard("about"), separator(), custom("Settings…", "session:settings", "CmdOrCtrl+,"), separator(),
            standard("hide"), separator(), standard("quit")}};
  Menu edit{"Edit",
            {standard("undo"), standard("redo"), separator(), standard("cut"), standard("copy"), standard("paste"),
             standard("select_all")}};
  Menu session{
      "Session",
      {custom("New Session", "session:new", "CmdOrCtrl+T"), custom("New Shell", "session:shell", "CmdOrCtrl+Alt+T"),
       custom("Sessions…", "session:list", "CmdOrCtrl+O"),
       custom("Show or Hide Sidebar", "session:sidebar", "CmdOrCtrl+B"),
       custom("Close Session", "session:close", "CmdOrCtrl+W"),
       custom("Next Session", "session:next", "CmdOrCtrl+Shift+]"), separator(),
       custom("Previous Session", "session:prev", "CmdOrCtrl+Shift+[")}};
  // Each round adds one numbered item; for i = 3 it is "Session 3" with the id "session:goto:3"
  // and the shortcut "CmdOrCtrl+3".
  for (int i = 1; i <= 9; ++i)
    session.items.push_back(
        custom(fmt::format("Session {}", i), fmt::format("session:goto:{}", i), fmt::format("CmdOrCtrl+{}", i)));
  Menu window{"Window", {standard("minimize"), standard("fullscreen")}};
  return {app, edit, session, window};
}

std::vector<Item> tray_menu() {
  // The note is written out in full because custom makes enabled items, and this one has to be
  // disabled.
  return {Item{Kind::item, "Running, so your phone can reach your sessions", "tray:note", {}, false}, separator(),
          custom("Open Tallowreach", "tray:open", {}), custom("Quit Tallowreach", "tray:quit", {})};
}

std::string gtk_accelerator(std::string_view accelerator) {
  bool control = false, shift = false, alt = false;
  // The unread part of the shortcut; accelerator itself stays whole for the error messages.
  std::string_view rest = accelerator;
  for (;;) {
    auto plus = rest.find('+', 1);  // a key of "+" itself stands last
    if (plus == std::string_view::npos) break;
    std::string_view mod = rest.substr(0, plus);
    // The application's own modifier is Control+Shift, as in terminal
    // programs: Control alone belongs to the program in a terminal tab.
    if (mod == "CmdOrCtrl")
      control = shift = true;
    else if (mod == "Ctrl" || mod == "Control")
      control = true;
    else if (mod == "Alt")
      alt = true;
    else if (mod == "Shift")
      shift = true;
    else
      throw tr_core::Error(fmt::format("unknown modifier `{}` in the shortcut `{}`", mod, accelerator));
    rest = rest.substr(plus + 1);
  }
  // The flags give the modifiers a fixed order and drop repeats: "Shift+Ctrl+A" becomes
  // "<Control><Shift>a". Since CmdOrCtrl sets shift already, "CmdOrCtrl+Shift+]" and "CmdOrCtrl+]"
  // both give "<Control><Shift>bracketright".
  std::string mods = std::string(control ? "<Control>" : "") + (shift ? "<Shift>" : "") + (alt ? "<Alt>" : "");
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {",", "comma"}, {".", "period"}, {"[", "bracketleft"}, {"]", "bracketright"}, {"+", "plus"}, {"-", "minus"}};
  // The cast matters because isalnum is undefined for a negative char, which a byte of a non-ASCII
  // key can be.
  if (rest.size() == 1 && std::isalnum(static_cast<unsigned char>(rest[0])))
    return mods + static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
  for (const auto& [key, name] : kKeys)
    if (rest == key) return mods + std::string(name);
  // Reached by an empty key, as in "Ctrl+", and by names longer than one character, such as "F5".
  throw tr_core::Error(fmt::format("unknown key `{}` in the shortcut `{}`", rest, accelerator));
}

}  // namespace menu

// The id goes out whole, prefix included, so the page receives "session:new" and not "new".
void on_menu(std::string_view id, const std::function<void(const char* name, const tr_core::json::Value&)>& emit) {
  if (id.size() >= 8 && id.substr(0, 8) == "session:") emit("menu", tr_core::json::Value(std::string(id)));
}

void on_tray_menu(std::string_view id, const std::function<void()>& show_main, const std::function<void()>& quit) {
  if (id == "tray:open") show_main();
  if (id == "tray:quit") quit();
}

void show_main(const TrShell& shell) { shell.show_main(); }

std::optional<std::array<unsigned char, 4>> theme_background(Theme theme) {
  switch (theme) {
    case Theme::light:
      return std::array<unsigned char, 4>{244, 245, 244, 255};
    case Theme::dark:
      return std::array<unsigned char, 4>{13, 16, 15, 255};
    case Theme::system:
      break;
  }
  return std::nullopt;
}

void apply_theme(const TrShell& shell, Theme theme) {
  auto background = theme_background(theme);
  // For the system theme the colour pointer is null. Otherwise it points into the local
  // background, so it is valid only during this call. The theme travels as its enum position
  // (system 0, light 1, dark 2), so reordering Theme changes what the shell receives.
  shell.apply_theme(static_cast<int>(theme), background ? background->data() : nullptr);
}

}  // namespace tr_desktop_lib
