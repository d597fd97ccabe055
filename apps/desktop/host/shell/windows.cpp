// The main window's theme, focus, full screen, saved state, geometry and actions, and the other windows beside it.
#include "gtk_shell.hpp"

#include <algorithm>
#include <cstdio>

namespace tr_gtk {

int main_focused() noexcept { return g_focused.load(); }

namespace {

GtkCssProvider* g_background = nullptr;

struct Theme {
  int theme;
  bool has_background;
  GdkRGBA background;
};

gboolean do_theme(gpointer data) {
  auto* t = static_cast<Theme*>(data);
  if (g_window) {
    GtkSettings* settings = gtk_settings_get_default();
    if (t->theme == 0)
      gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    else
      g_object_set(settings, "gtk-application-prefer-dark-theme", t->theme == 2 ? TRUE : FALSE, nullptr);
    if (t->has_background) {
      if (!g_background) {
        g_background = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(g_window), GTK_STYLE_PROVIDER(g_background),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      }
      gchar* css = gdk_rgba_to_string(&t->background);
      std::string rule = std::string("* { background-color: ") + css + "; }";
      g_free(css);
      gtk_css_provider_load_from_data(g_background, rule.c_str(), -1, nullptr);
      webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(g_view), &t->background);
    }
  }
  delete t;
  return G_SOURCE_REMOVE;
}

}  // namespace

void apply_theme(int theme, const unsigned char* background) noexcept {
  auto* t = new Theme{theme, background != nullptr, {}};
  if (background)
    t->background = GdkRGBA{background[0] / 255.0, background[1] / 255.0, background[2] / 255.0, background[3] / 255.0};
  g_main_context_invoke(nullptr, do_theme, t);
}

namespace {

gboolean do_focus(gpointer) {
  if (g_window) gtk_window_present(GTK_WINDOW(g_window));
  return G_SOURCE_REMOVE;
}

}  // namespace

void focus_main() noexcept { g_main_context_invoke(nullptr, do_focus, nullptr); }

namespace {

gboolean do_fullscreen(gpointer on) {
  if (g_window) {
    if (on)
      gtk_window_fullscreen(GTK_WINDOW(g_window));
    else
      gtk_window_unfullscreen(GTK_WINDOW(g_window));
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void set_fullscreen(int on) noexcept {
  g_main_context_invoke(nullptr, do_fullscreen, on ? GINT_TO_POINTER(1) : nullptr);
}

void window_state(TrWindowState* out) noexcept {
  *out = TrWindowState{g_x, g_y, g_width, g_height, 0, 0, 1, 0};
  if (!g_window) return;
  if (GdkWindow* w = gtk_widget_get_window(g_window)) {
    auto state = gdk_window_get_state(w);
    out->maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) ? 1 : 0;
    out->fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) ? 1 : 0;
  }
  out->visible = gtk_widget_get_visible(g_window) ? 1 : 0;
  out->decorated = gtk_window_get_decorated(GTK_WINDOW(g_window)) ? 1 : 0;
}

void restore_window_state(const TrWindowState* s) noexcept {
  if (!g_window) return;
  gtk_window_set_decorated(GTK_WINDOW(g_window), s->decorated != 0);
  if (s->width > 0 && s->height > 0) gtk_window_resize(GTK_WINDOW(g_window), s->width, s->height);
  gtk_window_move(GTK_WINDOW(g_window), s->x, s->y);
  g_x = s->x;
  g_y = s->y;
  if (s->width > 0 && s->height > 0) {
    g_width = s->width;
    g_height = s->height;
  }
  if (s->maximized) gtk_window_maximize(GTK_WINDOW(g_window));
  if (s->fullscreen) gtk_window_fullscreen(GTK_WINDOW(g_window));
}

namespace {

// The main window's state.

void fill_info(TrWindowInfo* out) {
  *out = TrWindowInfo{};
  out->scale = 1;
  out->current_monitor = out->primary_monitor = -1;
  if (!g_window) return;
  GtkWindow* win = GTK_WINDOW(g_window);
  const int scale = gtk_widget_get_scale_factor(g_window);
  out->scale = scale;
  GdkWindow* w = gtk_widget_get_window(g_window);
  if (w) {
    int x = 0, y = 0;
    gdk_window_get_origin(w, &x, &y);
    out->inner_x = x * scale;
    out->inner_y = y * scale;
    out->inner_width = gdk_window_get_width(w) * scale;
    out->inner_height = gdk_window_get_height(w) * scale;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(w, &frame);
    out->outer_x = frame.x * scale;
    out->outer_y = frame.y * scale;
    out->outer_width = frame.width * scale;
    out->outer_height = frame.height * scale;
    auto state = gdk_window_get_state(w);
    out->maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) ? 1 : 0;
    out->minimized = (state & GDK_WINDOW_STATE_ICONIFIED) ? 1 : 0;
    out->fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) ? 1 : 0;
    out->always_on_top = (state & GDK_WINDOW_STATE_ABOVE) ? 1 : 0;
  }
  out->visible = gtk_widget_get_visible(g_window) ? 1 : 0;
  out->decorated = gtk_window_get_decorated(win) ? 1 : 0;
  out->resizable = gtk_window_get_resizable(win) ? 1 : 0;
  out->closable = gtk_window_get_deletable(win) ? 1 : 0;
  out->enabled = gtk_widget_is_sensitive(g_window) ? 1 : 0;
  out->focused = out->visible && gtk_window_is_active(win) ? 1 : 0;

  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme_name, nullptr);
  std::string theme = theme_name ? theme_name : "";
  g_free(theme_name);
  std::transform(theme.begin(), theme.end(), theme.begin(), [](char c) { return g_ascii_tolower(c); });
  out->dark = prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark") ? 1 : 0;

  if (g_view) {
    GtkAllocation view{};
    gtk_widget_get_allocation(g_view, &view);
    out->view_x = view.x * scale;
    out->view_y = view.y * scale;
    out->view_width = view.width * scale;
    out->view_height = view.height * scale;
  }

  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      out->cursor_x = x * scale;
      out->cursor_y = y * scale;
    }
  }
  GdkMonitor* current = w ? gdk_display_get_monitor_at_window(display, w) : nullptr;
  const int count = std::min(gdk_display_get_n_monitors(display), static_cast<int>(TR_MAX_MONITORS));
  for (int i = 0; i < count; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    TrMonitor& t = out->monitors[out->monitor_count++];
    const int s = gdk_monitor_get_scale_factor(m);
    GdkRectangle area{}, work{};
    gdk_monitor_get_geometry(m, &area);
    gdk_monitor_get_workarea(m, &work);
    t = TrMonitor{{0},        area.x * s, area.y * s,     area.width * s,  area.height * s,
                  work.x * s, work.y * s, work.width * s, work.height * s, static_cast<double>(s)};
    if (const char* model = gdk_monitor_get_model(m)) g_strlcpy(t.name, model, sizeof(t.name));
    if (m == current) out->current_monitor = i;
    if (gdk_monitor_is_primary(m)) out->primary_monitor = i;
  }
  // X servers without RandR's primary output: the first monitor is the main one.
  if (out->primary_monitor < 0 && out->monitor_count > 0) out->primary_monitor = 0;
}

}  // namespace

int window_info(TrWindowInfo* out) noexcept {
  *out = TrWindowInfo{};
  return on_main([out] { fill_info(out); }) ? 1 : 0;
}

namespace {

void act(int action) {
  if (!g_window) return;
  GtkWindow* win = GTK_WINDOW(g_window);
  if (action == TR_TOGGLE_MAXIMIZE) {
    if (!gtk_window_get_resizable(win)) return;
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
  } else if (action == TR_START_DRAGGING) {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer || !gtk_widget_get_visible(g_window)) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
  } else if (action == TR_TOGGLE_DEVTOOLS && g_view) {
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(g_view));
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(g_view));
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
  }
}

gboolean do_action(gpointer action) {
  act(GPOINTER_TO_INT(action));
  return G_SOURCE_REMOVE;
}

}  // namespace

void window_action(int action) noexcept { g_main_context_invoke(nullptr, do_action, GINT_TO_POINTER(action)); }

namespace {

// Other windows: created, closed and told of events on the main thread.

void on_extra_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  const auto* extra = static_cast<const Extra*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && g_host.window_event) g_host.window_event(g_host.ctx, extra->label.c_str(), 0);
}

void on_extra_destroy(GtkWidget*, gpointer data) {
  auto* extra = static_cast<Extra*>(data);
  // The view outlives this handler a little: nothing of it may reach the Extra once it is gone.
  g_signal_handlers_disconnect_by_data(extra->view, extra);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(extra->view)), extra);
  const std::string label = extra->label;
  g_extras.erase(label);
  if (g_host.window_event && !g_loop_ended) g_host.window_event(g_host.ctx, label.c_str(), 1);
}

}  // namespace

int open_window(const TrWindowConfig* window, int keep_above, char* err, size_t err_size) noexcept {
  int result = 0;
  const std::string label = window->label ? window->label : "";
  const bool ran = on_main([&] {
    if (auto it = g_extras.find(label); it != g_extras.end()) {
      gtk_widget_show(it->second->window);
      gtk_window_present(GTK_WINDOW(it->second->window));
      return;
    }
    auto extra = std::make_unique<Extra>();
    extra->label = label;
    GtkWidget* w = new_toplevel(window);
    gtk_window_set_keep_above(GTK_WINDOW(w), keep_above ? TRUE : FALSE);
    GtkWidget* view = webkit_web_view_new_with_context(webkit_web_context_get_default());
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    extra->window = w;
    extra->view = view;
    if (!add_page_calls(view, extra.get())) {
      gtk_widget_destroy(view);
      gtk_widget_destroy(w);
      std::snprintf(err, err_size, "cannot register the page's call handler");
      result = 1;
      return;
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_extra_load), extra.get());
    g_signal_connect(w, "destroy", G_CALLBACK(on_extra_destroy), extra.get());
    gtk_container_add(GTK_CONTAINER(w), view);
    g_extras[label] = std::move(extra);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), window->url);
    gtk_widget_show_all(w);
    gtk_window_present(GTK_WINDOW(w));
  });
  if (!ran) {
    std::snprintf(err, err_size, "the event loop has ended");
    return 1;
  }
  return result;
}

void close_window(const char* label) noexcept {
  const std::string name = label ? label : "";
  (void)on_main([&] {
    if (auto it = g_extras.find(name); it != g_extras.end()) gtk_widget_destroy(it->second->window);
  });
}

int window_exists(const char* label) noexcept {
  const std::string name = label ? label : "";
  int found = 0;
  (void)on_main([&] { found = g_extras.contains(name) ? 1 : 0; });
  return found;
}

}  // namespace tr_gtk
