// The trays: status items on the panel through the indicator library, each with its icon file and menu.
#include "gtk_shell.hpp"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// The tray's 44 x 44 black-on-transparent PNG: kTrayIcon.
#include "tray_icon.inc"

namespace tr_gtk {

namespace {

// The indicator without its old-style fallback: with no status-notifier host
// on the bus it would put up an embedded tray icon, which crashes the process
// when no tray manager answers either. The tray then waits for a host.
GtkStatusIcon* no_fallback(AppIndicator*) { return nullptr; }
void no_unfallback(AppIndicator*, GtkStatusIcon*) {}

void tray_class_init(gpointer klass, gpointer) {
  auto* c = static_cast<AppIndicatorClass*>(klass);
  c->fallback = no_fallback;
  c->unfallback = no_unfallback;
}

GType tray_type() {
  static GType type = g_type_register_static_simple(APP_INDICATOR_TYPE, "TallowreachTray", sizeof(AppIndicatorClass),
                                                    tray_class_init, sizeof(AppIndicator), nullptr, GTypeFlags{});
  return type;
}

struct TrayState {
  AppIndicator* indicator = nullptr;
  std::string icon_key;   // what the icon file shows
  std::string icon_file;  // a file of the page's icon, removed with the next one
};
std::map<std::string, TrayState> g_trays;
// The last generation applied per id, kept after a tray is removed.
std::map<std::string, unsigned long long> g_tray_generations;
unsigned g_icon_serial = 0;

// The shell's own icon, written once per start to the user's runtime folder.
bool own_icon(std::string& dir, char* err, size_t err_size) {
  static std::string written;
  if (!written.empty()) {
    dir = written;
    return true;
  }
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader && gdk_pixbuf_loader_write(loader, kTrayIcon, sizeof(kTrayIcon), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (gdk_pixbuf_get_width(icon) != 44 || gdk_pixbuf_get_height(icon) != 44)
      error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "the tray icon is not 44 x 44 pixels");
  }
  if (loader) g_object_unref(loader);
  if (error) {
    std::snprintf(err, err_size, "cannot decode the tray icon: %s", error->message);
    g_error_free(error);
    return false;
  }
  // The indicator takes icons by file: one in the user's runtime folder,
  // rewritten whole by every start.
  gchar* folder = g_build_filename(g_get_user_runtime_dir(), "tallowreach", nullptr);
  std::string path = folder;
  g_free(folder);
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) {
    std::snprintf(err, err_size, "cannot create %s: %s", path.c_str(), g_strerror(errno));
    return false;
  }
  std::string file = path + "/tallowreach-tray.png";
  if (!g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(kTrayIcon), sizeof(kTrayIcon), &error)) {
    std::snprintf(err, err_size, "cannot store the tray icon: %s", error->message);
    g_error_free(error);
    return false;
  }
  written = dir = path;
  return true;
}

// The page's icon as a PNG file of its own in the folder; its name without ".png".
bool page_icon(const TrTray& tray, std::string& dir, std::string& name, char* err, size_t err_size) {
  if (tray.icon_dir && *tray.icon_dir) {
    dir = tray.icon_dir;
  } else {
    gchar* folder = g_build_filename(g_get_user_runtime_dir(), "tallowreach", nullptr);
    dir = folder;
    g_free(folder);
  }
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    std::snprintf(err, err_size, "cannot create %s: %s", dir.c_str(), g_strerror(errno));
    return false;
  }
  GdkPixbuf* pixels = gdk_pixbuf_new_from_data(tray.icon, GDK_COLORSPACE_RGB, TRUE, 8, tray.icon_width,
                                               tray.icon_height, tray.icon_width * 4, nullptr, nullptr);
  name = "tallowreach-tray-" + std::to_string(::getpid()) + "-" + std::to_string(++g_icon_serial);
  std::string file = dir + "/" + name + ".png";
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixels, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixels);
  if (!saved) {
    std::snprintf(err, err_size, "cannot store the tray icon in %s: %s", file.c_str(), error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace

int set_tray(const TrTray* tray, char* err, size_t err_size) noexcept {
  int rc = 0;
  bool ran = on_main([&] {
    const std::string id = tray->id;
    if (auto g = g_tray_generations.find(id); g != g_tray_generations.end() && tray->generation < g->second) return;
    TrayState& state = g_trays[id];
    const bool fresh = state.indicator == nullptr;
    std::string key = tray->icon ? std::string(reinterpret_cast<const char*>(tray->icon),
                                               static_cast<size_t>(tray->icon_width) * tray->icon_height * 4) +
                                       std::to_string(tray->icon_width) + "x" + (tray->icon_dir ? tray->icon_dir : "")
                                 : std::string("own");
    std::string dir, name = "tallowreach-tray", file;
    if (fresh || key != state.icon_key) {
      bool ok = tray->icon ? page_icon(*tray, dir, name, err, err_size) : own_icon(dir, err, err_size);
      if (!ok) {
        if (fresh) g_trays.erase(id);
        rc = 1;
        return;
      }
      if (tray->icon) file = dir + "/" + name + ".png";
    }
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    if (!fill_menu(menu, tray->items, tray->count, nullptr, err, err_size)) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
      if (fresh) g_trays.erase(id);
      rc = 1;
      return;
    }
    gtk_widget_show_all(menu);
    if (fresh) {
      state.indicator = APP_INDICATOR(g_object_new(tray_type(), "id", id.c_str(), "category", "ApplicationStatus",
                                                   "icon-name", name.c_str(), "icon-theme-path", dir.c_str(), nullptr));
    } else if (key != state.icon_key) {
      app_indicator_set_icon_theme_path(state.indicator, dir.c_str());
      app_indicator_set_icon_full(state.indicator, name.c_str(), "");
    }
    if (fresh || key != state.icon_key) {
      if (!state.icon_file.empty()) g_unlink(state.icon_file.c_str());
      state.icon_file = file;
      state.icon_key = key;
    }
    g_tray_generations[id] = tray->generation;
    app_indicator_set_title(state.indicator, tray->tooltip ? tray->tooltip : "");
    app_indicator_set_label(state.indicator, tray->title ? tray->title : "", "");
    app_indicator_set_menu(state.indicator, GTK_MENU(menu));
    g_object_unref(menu);
    app_indicator_set_status(state.indicator,
                             tray->visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  });
  if (!ran) {
    std::snprintf(err, err_size, "Tallowreach is closing");
    return 1;
  }
  return rc;
}

void remove_tray(const char* id, unsigned long long generation) noexcept {
  std::string name = id;
  on_main([&] {
    auto& last = g_tray_generations[name];
    if (generation < last) return;
    last = generation;
    auto it = g_trays.find(name);
    if (it == g_trays.end()) return;
    // Disposing the indicator takes it off the bus.
    g_object_unref(it->second.indicator);
    if (!it->second.icon_file.empty()) g_unlink(it->second.icon_file.c_str());
    g_trays.erase(it);
  });
}

}  // namespace tr_gtk
