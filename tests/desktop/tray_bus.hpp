#pragma once
// The desktop panel's side of the tray, on the session bus: a status-notifier
// watcher that records the items that register, their properties, and their
// menus as com.canonical.dbusmenu gives them.
#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus_service.hpp"

namespace tr_desktop_test {

class Watcher {
 public:
  Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  size_t count();
  // The bus name and object path of the i-th item that registered.
  std::optional<std::pair<std::string, std::string>> item(size_t i);

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self);
  static const GDBusInterfaceVTable kVtable;

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;
  // Last, so that it stops before what its calls use goes.
  BusService service_;
};

// Calls a method on the session bus; the reply, or nothing with the error in `error`.
GVariant* call(const std::string& bus, const std::string& path, const char* interface, const char* method,
               GVariant* params, std::string& error);

// A text property of the status-notifier item; "error: " and why when it cannot be read.
std::string item_property(const std::pair<std::string, std::string>& item, const char* name);

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  std::string type = "standard";
  int toggle = -1;                  // the check mark: -1 none, 0 off, 1 on
  bool icon = false;                // it carries an icon's picture
  std::vector<MenuEntry> children;  // a submenu's entries
};

// The visible entries of a dbusmenu, nested.
std::vector<MenuEntry> menu_layout(const std::string& bus, const std::string& path);

// The entries as one line: "label" with "!" when disabled, "[x]"/"[ ]" for a
// check mark, "*" for an icon, "-" for a separator and "label>(...)" for a submenu.
std::string menu_text(const std::vector<MenuEntry>& entries);

// Chooses the entry as a click on the panel does.
void click(const std::string& bus, const std::string& path, int id);

}  // namespace tr_desktop_test
