#pragma once
// The menus and trays the page builds through the shell's menu and tray
// commands, and the application menu and tray the desktop starts with: one
// tree of items, drawn by the window shell on the main window's menu bar, on
// the panel's status items and in pop-ups, and redrawn on every change.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page/images.hpp"
#include "shell.h"
#include "tr_core/base/json.hpp"

namespace tr_desktop_lib::page_menus {

// The page's names of the kinds: "Menu", "MenuItem", "Predefined", "Submenu", "Check", "Icon".
enum class Kind { menu, item, predefined, submenu, check, icon };
std::string_view kind_name(Kind kind);

struct Node {
  std::uint64_t serial = 0;  // the shell's name for it
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool toolkit_label = false;  // a predefined item that shows the toolkit's own label
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // "CmdOrCtrl+Shift+K"; empty for none
  std::shared_ptr<const images::Image> icon;
  std::string predefined;                    // the toolkit's item, for predefined items
  std::vector<std::shared_ptr<Node>> items;  // menus and submenus
  std::optional<std::uint32_t> handler;      // the page's channel for its choices
};

struct Tray {
  std::string id;
  std::shared_ptr<Node> menu;
  std::shared_ptr<const images::Image> icon;  // null: the application's own
  std::optional<std::string> tooltip, title, icon_dir;
  bool visible = true;
  bool removed = false;
  std::optional<std::uint32_t> handler;
};

// Reads an image argument (a resource id, file bytes, a path, or {rgba, width,
// height}) for the command and key; throws tr_core::Error.
using ImageReader =
    std::function<std::shared_ptr<const images::Image>(std::string_view key, const tr_core::json::Value& v)>;

class Menus {
 public:
  struct Outlets {
    // A message to the page's channel; never fails.
    std::function<void(std::uint32_t handler, const tr_core::json::Value& message)> send;
    // An item without a channel of its own was chosen: the application's.
    std::function<void(const std::string& id)> chosen;
    // Runs work later, off the toolkit's signal that asked for it.
    std::function<void(std::function<void()>)> post;
  };

  Menus(const TrShell* shell, images::Resources& resources, Outlets outlets, std::string app_name, std::string version);

  // Puts up the application menu and the tray "main". Throws tr_core::Error.
  void start();

  // Runs a "plugin:menu|…" or "plugin:tray|…" command. Throws tr_core::Error.
  tr_core::json::Value run(const std::string& key, std::string_view service, std::string_view command,
                           const std::optional<tr_core::json::Value>& args, const ImageReader& read_image);

  // The shell reported a chosen item by its name "node:<serial>"; false for another name.
  bool on_chosen(std::string_view name);

 private:
  struct Flat;
  using Held = std::shared_ptr<Node>;

  Held make(Kind kind);
  Held node_arg(const std::string& key, const std::optional<tr_core::json::Value>& args, std::optional<Kind> want);
  Held item_arg(const std::string& key, std::string_view name, const tr_core::json::Value& v,
                const ImageReader& read_image);
  Held build(const std::string& key, Kind kind, const tr_core::json::Value& options,
             std::optional<std::uint32_t> handler, const ImageReader& read_image);
  std::vector<Held> items_arg(const std::string& key, const tr_core::json::Value& v, const ImageReader& read_image);
  std::shared_ptr<Tray> tray_arg(const std::string& key, const std::optional<tr_core::json::Value>& args);
  tr_core::json::Value handle(const Held& node);
  tr_core::json::Value menu_command(const std::string& key, std::string_view command,
                                    const std::optional<tr_core::json::Value>& args, const ImageReader& read_image);
  tr_core::json::Value tray_command(const std::string& key, std::string_view command,
                                    const std::optional<tr_core::json::Value>& args, const ImageReader& read_image);
  Held default_menu();
  Held tray_menu();
  tr_core::json::Value set_app_menu(const std::string& key, const std::optional<tr_core::json::Value>& args);

  // Draws again every view that shows the node (null: every view).
  void redraw(const Node* changed);
  void redraw_quietly(const Node* changed);
  void draw_bar();
  void draw_tray(const std::string& id);
  bool shows(const Node& root, const Node* changed) const;
  size_t views_of(const Node* node) const;

  const TrShell* shell_;
  images::Resources& resources_;
  Outlets outlets_;
  std::string app_name_, version_;
  mutable std::mutex mutex_;
  std::uint64_t last_serial_ = 0;
  std::uint64_t generation_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Node>> by_serial_;
  Held app_menu_;
  std::map<std::string, std::shared_ptr<Tray>> trays_;
  std::uint64_t last_tray_ = 0;
};

}  // namespace tr_desktop_lib::page_menus
