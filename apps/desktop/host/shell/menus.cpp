// Menus: the application menu, the trays' menus and pop-ups, each rebuilt
// whole from the host's description on every change. Items of the toolkit's
// own kinds act here and are not reported to the host.
#include "gtk_shell.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace tr_gtk {

namespace {

void on_item(GtkMenuItem*, gpointer id) {
  if (g_host.menu) g_host.menu(g_host.ctx, static_cast<const char*>(id));
}

void editing(const char* command) {
  if (g_view) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(g_view), command);
}

struct AboutText {
  std::string name, version;
};
AboutText g_about;

void on_standard(GtkMenuItem*, gpointer data) {
  std::string id = static_cast<const char*>(data);
  if (id == "quit") {
    gtk_main_quit();
  } else if (id == "undo") {
    editing(WEBKIT_EDITING_COMMAND_UNDO);
  } else if (id == "redo") {
    editing(WEBKIT_EDITING_COMMAND_REDO);
  } else if (id == "cut") {
    editing(WEBKIT_EDITING_COMMAND_CUT);
  } else if (id == "copy") {
    editing(WEBKIT_EDITING_COMMAND_COPY);
  } else if (id == "paste") {
    editing(WEBKIT_EDITING_COMMAND_PASTE);
  } else if (id == "select_all") {
    editing(WEBKIT_EDITING_COMMAND_SELECT_ALL);
  } else if (id == "minimize") {
    gtk_window_iconify(GTK_WINDOW(g_window));
  } else if (id == "maximize") {
    if (gtk_window_is_maximized(GTK_WINDOW(g_window)))
      gtk_window_unmaximize(GTK_WINDOW(g_window));
    else
      gtk_window_maximize(GTK_WINDOW(g_window));
  } else if (id == "close_window") {
    gtk_widget_hide(g_window);  // as closing it does
  } else if (id == "fullscreen") {
    GdkWindow* w = gtk_widget_get_window(g_window);
    if (w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN))
      gtk_window_unfullscreen(GTK_WINDOW(g_window));
    else
      gtk_window_fullscreen(GTK_WINDOW(g_window));
  } else if (id == "hide") {
    gtk_widget_hide(g_window);
  } else if (id == "about") {
    gtk_show_about_dialog(GTK_WINDOW(g_window), "program-name", g_about.name.c_str(), "version",
                          g_about.version.c_str(), nullptr);
  }
}

struct Standard {
  const char* id;
  const char* label;
  const char* accelerator;
};

// Control+Shift, as in terminal programs: Control alone (Ctrl+C, Ctrl+Z,
// Ctrl+A...) belongs to the program in a terminal tab. Text fields of the page
// still take the plain keys themselves.
constexpr Standard kStandard[] = {
    {"about", "_About", nullptr},
    {"hide", "_Hide", nullptr},
    {"quit", "_Quit", "<Control><Shift>q"},
    {"undo", "_Undo", "<Control><Shift>z"},
    {"redo", "_Redo", "<Control><Shift>y"},
    {"cut", "Cu_t", "<Control><Shift>x"},
    {"copy", "_Copy", "<Control><Shift>c"},
    {"paste", "_Paste", "<Control><Shift>v"},
    {"select_all", "Select _All", "<Control><Shift>a"},
    {"minimize", "_Minimize", "<Control><Shift>m"},
    {"maximize", "Ma_ximize", nullptr},
    {"fullscreen", "_Fullscreen", "F11"},
    {"close_window", "_Close Window", nullptr},
};

// A shortcut as this desktop writes it (the page and the README too): the
// modifiers as Ctrl, Shift, Alt, Super, in that order, then the key as the
// toolkit names it. The toolkit's own labels put Shift first.
std::string shortcut_text(guint key, GdkModifierType mods) {
  std::string text;
  if (mods & GDK_CONTROL_MASK) text += "Ctrl+";
  if (mods & GDK_SHIFT_MASK) text += "Shift+";
  if (mods & GDK_MOD1_MASK) text += "Alt+";
  if (mods & (GDK_SUPER_MASK | GDK_MOD4_MASK)) text += "Super+";
  gchar* name = gtk_accelerator_get_label(key, static_cast<GdkModifierType>(0));
  text += name;
  g_free(name);
  return text;
}

// The item's text with the shortcut beside it at the right, drawn and read as
// the toolkit's own shortcut text: the item's label becomes one of a box,
// still the item's mnemonic label.
void show_shortcut(GtkWidget* item, guint key, GdkModifierType mods) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  if (!GTK_IS_LABEL(child)) return;
  const std::string text = gtk_label_get_label(GTK_LABEL(child));
  const bool underline = gtk_label_get_use_underline(GTK_LABEL(child));
  gtk_container_remove(GTK_CONTAINER(item), child);
  GtkWidget* name = underline ? gtk_label_new_with_mnemonic(text.c_str()) : gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(name), 0);
  gtk_label_set_mnemonic_widget(GTK_LABEL(name), item);
  GtkWidget* shortcut = gtk_label_new(shortcut_text(key, mods).c_str());
  // Dimmed as the toolkit dims its own (whose node the theme styles, not a class).
  GtkStyleContext* style = gtk_widget_get_style_context(shortcut);
  gtk_style_context_add_class(style, "accelerator");
  gtk_style_context_add_class(style, GTK_STYLE_CLASS_DIM_LABEL);
  gtk_widget_set_halign(shortcut, GTK_ALIGN_END);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  gtk_box_pack_start(GTK_BOX(box), name, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(box), shortcut, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(item), box);
}

bool add_accelerator(GtkWidget* item, GtkAccelGroup* group, const char* accelerator, char* err, size_t err_size) {
  guint key = 0;
  auto mods = static_cast<GdkModifierType>(0);
  gtk_accelerator_parse(accelerator, &key, &mods);
  if (key == 0) {
    std::snprintf(err, err_size, "the shortcut %s does not read", accelerator);
    return false;
  }
  show_shortcut(item, key, mods);
  // The toolkit matches Shift with a key that has no case (a digit, a comma)
  // to the key without Shift as well, so Control+Shift+1 would take the
  // terminal's Control+1: such shortcuts are only shown, and the page's own
  // keyboard table acts on them.
  if ((mods & GDK_SHIFT_MASK) && gdk_keyval_to_lower(key) == gdk_keyval_to_upper(key)) return true;
  // Bound without the toolkit's own shortcut text, which the item shows itself.
  gtk_widget_add_accelerator(item, "activate", group, key, mods, static_cast<GtkAccelFlags>(0));
  return true;
}

// An item with its icon beside the text, at the toolkit's menu icon size.
GtkWidget* icon_item(const TrMenuItem& item) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* widget = gtk_image_menu_item_new_with_label(item.text);
  GBytes* bytes =
      g_bytes_new(item.icon, static_cast<gsize>(item.icon_width) * static_cast<gsize>(item.icon_height) * 4);
  GdkPixbuf* pixels = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, item.icon_width, item.icon_height,
                                                item.icon_width * 4);
  g_bytes_unref(bytes);
  int size = 16, unused = 16;
  gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &size, &unused);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixels, size, size, GDK_INTERP_BILINEAR);
  g_object_unref(pixels);
  gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), gtk_image_new_from_pixbuf(scaled));
  gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
  g_object_unref(scaled);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return widget;
}

void report_item(GtkWidget* widget, const char* id) {
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(on_item), g_strdup(id), [](gpointer data, GClosure*) { g_free(data); },
      GConnectFlags{});
}

}  // namespace

// Menu items for the list; a null group leaves shortcuts out (the tray).
bool fill_menu(GtkWidget* menu, const TrMenuItem* items, size_t count, GtkAccelGroup* group, char* err,
               size_t err_size) {
  for (size_t i = 0; i < count; ++i) {
    const TrMenuItem& item = items[i];
    GtkWidget* widget = nullptr;
    if (item.kind == TR_MENU_SEPARATOR) {
      widget = gtk_separator_menu_item_new();
    } else if (item.kind == TR_MENU_STANDARD) {
      const Standard* standard = nullptr;
      for (const auto& s : kStandard)
        if (item.id && std::strcmp(s.id, item.id) == 0) standard = &s;
      if (!standard) {
        std::snprintf(err, err_size, "no standard menu item %s", item.id ? item.id : "(none)");
        return false;
      }
      widget = item.text ? gtk_menu_item_new_with_label(item.text) : gtk_menu_item_new_with_mnemonic(standard->label);
      g_signal_connect(widget, "activate", G_CALLBACK(on_standard), const_cast<char*>(standard->id));
      if (group && standard->accelerator && !add_accelerator(widget, group, standard->accelerator, err, err_size)) {
        gtk_widget_destroy(widget);
        return false;
      }
    } else if ((item.kind == TR_MENU_ITEM || item.kind == TR_MENU_CHECK || item.kind == TR_MENU_SUBMENU) && item.text &&
               item.id) {
      if (item.kind == TR_MENU_CHECK) {
        widget = gtk_check_menu_item_new_with_label(item.text);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked != 0);
      } else if (item.icon && item.icon_width > 0 && item.icon_height > 0) {
        widget = icon_item(item);
      } else {
        widget = gtk_menu_item_new_with_label(item.text);
      }
      gtk_widget_set_sensitive(widget, item.enabled != 0);
      if (item.kind == TR_MENU_SUBMENU) {
        GtkWidget* submenu = gtk_menu_new();
        if (group) gtk_menu_set_accel_group(GTK_MENU(submenu), group);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        if (!fill_menu(submenu, item.items, item.count, group, err, err_size)) {
          gtk_widget_destroy(widget);
          return false;
        }
      } else {
        report_item(widget, item.id);
        if (group && item.accelerator && !add_accelerator(widget, group, item.accelerator, err, err_size)) {
          gtk_widget_destroy(widget);
          return false;
        }
      }
    } else {
      std::snprintf(err, err_size, "menu item %zu is incomplete", i);
      return false;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return true;
}

namespace {

GtkWidget* g_menubar = nullptr;
GtkAccelGroup* g_accel = nullptr;
unsigned long long g_menubar_generation = 0;

}  // namespace

int set_menu_bar(const TrMenuBar* bar, char* err, size_t err_size) noexcept {
  int rc = 0;
  bool ran = on_main([&] {
    if (!g_window || (g_menubar && bar->generation < g_menubar_generation)) return;
    GtkAccelGroup* group = gtk_accel_group_new();
    GtkWidget* menubar = gtk_menu_bar_new();
    if (!fill_menu(menubar, bar->items, bar->count, group, err, err_size)) {
      gtk_widget_destroy(menubar);
      g_object_unref(group);
      rc = 1;
      return;
    }
    g_about = AboutText{bar->app_name ? bar->app_name : "", bar->version ? bar->version : ""};
    g_menubar_generation = bar->generation;
    if (g_menubar) gtk_widget_destroy(g_menubar);
    if (g_accel) {
      gtk_window_remove_accel_group(GTK_WINDOW(g_window), g_accel);
      g_object_unref(g_accel);
    }
    g_accel = group;
    gtk_window_add_accel_group(GTK_WINDOW(g_window), group);
    g_menubar = menubar;
    gtk_box_pack_start(GTK_BOX(g_box), menubar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(g_box), menubar, 0);
    gtk_widget_show_all(menubar);
  });
  // The window takes in the new shortcuts when it is idle; a caller on another
  // thread returns once it has.
  if (ran && rc == 0) on_main([] {}, G_PRIORITY_DEFAULT_IDLE);
  if (!ran) {
    std::snprintf(err, err_size, "Tallowreach is closing");
    return 1;
  }
  return rc;
}

namespace {

GtkWidget* g_popup = nullptr;

}  // namespace

int popup_menu(const TrMenuItem* items, size_t count, int at, int x, int y, char* err, size_t err_size) noexcept {
  int rc = 0;
  bool ran = on_main([&] {
    GdkWindow* window = g_window ? gtk_widget_get_window(g_window) : nullptr;
    if (!window || !gtk_widget_get_visible(g_window)) {
      std::snprintf(err, err_size, "the main window is not shown");
      rc = 1;
      return;
    }
    GtkWidget* menu = gtk_menu_new();
    if (!fill_menu(menu, items, count, nullptr, err, err_size)) {
      gtk_widget_destroy(menu);
      rc = 1;
      return;
    }
    if (g_popup) gtk_widget_destroy(g_popup);
    g_popup = menu;
    gtk_menu_attach_to_widget(GTK_MENU(menu), g_window, nullptr);
    gtk_widget_show_all(menu);
    if (at) {
      const int scale = at == 2 ? gtk_widget_get_scale_factor(g_window) : 1;
      GdkRectangle point{x / scale, y / scale, 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(menu), window, &point, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    }
  });
  if (!ran) {
    std::snprintf(err, err_size, "Tallowreach is closing");
    return 1;
  }
  return rc;
}

}  // namespace tr_gtk
