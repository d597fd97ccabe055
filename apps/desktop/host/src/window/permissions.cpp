/*
 * Decides whether a window's page may run a "plugin:" command and whether a URL may go to the
 * system opener. The grants and the URL scope are function-local static tables, built on first use
 * and constant afterwards, so views into them stay valid while the process runs. check looks a
 * command key up in allowed_commands and tries its grants against the caller, while url_allowed
 * reads the "opener" scope; both rest on the same shell-style pattern match.
 */
#include "window/permissions.hpp"

#include <fnmatch.h>

#include <deque>

#include <fmt/format.h>

namespace tr_desktop_lib::permissions {

namespace {

// Each granted command by service, in key order.
struct Service {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// Apart from the two names in kTwice, a command left out here gets no key in allowed_commands, so
// check refuses it for every caller.
const std::vector<Service>& granted() {
  static const std::vector<Service> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
        "supports_multiple_windows", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_fullscreen",
        "set_theme",
        "start_dragging",
        "theme",
        "title"}},
  };
  return table;
}

// Both the window defaults and the capability's own list name these two.
constexpr std::string_view kTwice[] = {"plugin:window|is_fullscreen", "plugin:window|internal_toggle_maximize"};

bool glob(std::string_view pattern, std::string_view text) {
  return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

}  // namespace

const std::map<std::string_view, std::vector<Grant>>& allowed_commands() {
  static const std::map<std::string_view, std::vector<Grant>> table = [] {
    // The keys live as long as the process; a deque never moves them.
    static std::deque<std::string> keys;
    // All keys are stored before the map takes views of them. Short strings keep their characters
    // inside the object, so a container that moved its elements would leave such views dangling.
    for (const auto& service : granted())
      for (auto command : service.commands) keys.push_back(fmt::format("plugin:{}|{}", service.name, command));
    const Grant grant{true, {"main", "microbrowser"}};
    std::map<std::string_view, std::vector<Grant>> out;
    for (const auto& key : keys) out[key].push_back(grant);
    // Map keys compare by content, so each of these finds the entry made above and gets a second,
    // equal grant; the result of check is the same with one or two.
    for (auto key : kTwice) out[key].push_back(grant);
    return out;
  }();
  return table;
}

const std::map<std::string_view, Scope>& global_scopes() {
  static const std::map<std::string_view, Scope> table = {
      {"opener", Scope{{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}, {}}},
  };
  return table;
}

bool shell_command(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

// Grants are alternatives: the first that fits ends the search. An unknown key and a key whose
// grants all fail end in the same refusal.
std::optional<std::string> check(std::string_view key, const Caller& caller) {
  const auto& table = allowed_commands();
  if (auto it = table.find(key); it != table.end()) {
    for (const Grant& grant : it->second) {
      if (grant.local_only && !caller.local) continue;
      for (auto pattern : grant.windows)
        if (glob(pattern, caller.label)) return std::nullopt;
    }
  }
  if (!caller.local) return fmt::format("{} not allowed on window \"{}\" from a remote page", key, caller.label);
  return fmt::format("{} not allowed on window \"{}\"", key, caller.label);
}

bool url_allowed(std::string_view url) {
  const Scope& scope = global_scopes().at("opener");
  // Serves both lists. An entry without "url" matches nothing and an empty list gives false, so
  // while nothing is denied the allowed patterns decide alone.
  auto matches = [&](const auto& values) {
    for (const auto& value : values)
      if (auto it = value.find("url"); it != value.end() && glob(it->second, url)) return true;
    return false;
  };
  return !matches(scope.deny) && matches(scope.allow);
}

}  // namespace tr_desktop_lib::permissions
