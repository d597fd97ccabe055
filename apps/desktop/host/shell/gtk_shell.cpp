// The window shell on GTK 3 and WebKitGTK 4.1: the main window and its web view, their start and the event
// loop, and the table of functions the host calls.
#include "gtk_shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tr_gtk {

namespace {

// A variable of the environment set for one scope, unless the user set it; what
// the user set is left as it is. Used while the process has no threads of its own.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name), ours_(std::getenv(name) == nullptr) {
    if (ours_) ::setenv(name, value, 0);
  }
  ~ScopedEnv() {
    if (ours_) ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool ours_;
};

// The page's security policy, sent with every HTML file of the program's own scheme.
std::string g_csp;

void release_page_file(gpointer handle) noexcept {
  if (g_host.page_release) g_host.page_release(g_host.ctx, handle);
}

void serve_page(WebKitURISchemeRequest* request, gpointer) noexcept {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string p = path && *path == '/' ? path + 1 : "";
  const char* data = nullptr;
  size_t size = 0;
  const char* mime = nullptr;
  void* handle = nullptr;
  if (g_host.page_file && g_host.page_file(g_host.ctx, p.c_str(), &data, &size, &mime, &handle)) {
    // The host's copy goes back to it when the web view has read the stream.
    GBytes* bytes = g_bytes_new_with_free_func(data, size, release_page_file, handle);
    GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, mime);
    if (!g_csp.empty() && std::strncmp(mime, "text/html", 9) == 0) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", g_csp.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
    return;
  }
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no file %s in this build", p.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Closing the main window hides it; the application keeps running.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;
}

void track_focus(GObject*, GParamSpec*, gpointer) {
  g_focused = g_window && gtk_widget_get_visible(g_window) && gtk_window_is_active(GTK_WINDOW(g_window)) ? 1 : 0;
}

bool maximized_or_fullscreen() {
  GdkWindow* w = gtk_widget_get_window(g_window);
  if (!w) return false;
  auto state = gdk_window_get_state(w);
  return (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer) {
  if (!maximized_or_fullscreen()) {
    gtk_window_get_size(GTK_WINDOW(g_window), &g_width, &g_height);
    gtk_window_get_position(GTK_WINDOW(g_window), &g_x, &g_y);
  }
  return FALSE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED && g_host.page_loaded) g_host.page_loaded(g_host.ctx);
}

gboolean run_setup(gpointer) {
  if (g_host.setup) g_host.setup(g_host.ctx);
  return G_SOURCE_REMOVE;
}

}  // namespace

// A top-level window with the configured title, name, default and minimum size.
GtkWidget* new_toplevel(const TrWindowConfig* window) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), window->title);
  gtk_widget_set_name(w, window->label);
  gtk_window_set_default_size(GTK_WINDOW(w), window->width, window->height);
  GdkGeometry limits{};  // NOLINT(bugprone-invalid-enum-default-initialization): no gravity hint is given
  limits.min_width = window->min_width;
  limits.min_height = window->min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &limits, GDK_HINT_MIN_SIZE);
  return w;
}

int build(const TrShellHost* host, const TrWindowConfig* window, char* err, size_t err_size) noexcept {
  g_host = *host;
  g_label = window->label ? window->label : "";
  g_csp = window->csp ? window->csp : "";
  // The window draws with cairo and the page paints on the processor: neither GTK
  // nor the web view's process here needs GL, whose software driver alone maps
  // about 25 MB (LLVM). Both settings are read once, here, and not handed on to
  // the web process (which paints through EGL) or to the programs of the tabs.
  bool display = false;
  {
    const ScopedEnv gl("GDK_GL", "disable");
    display = gtk_init_check(nullptr, nullptr) != 0;
  }
  if (!display) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland))
      std::snprintf(err, err_size, "no display was found (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    else
      std::snprintf(err, err_size, "no display was found (the display %s cannot be opened)",
                    x11 && *x11 ? x11 : wayland);
    return TR_BUILD_NO_DISPLAY;
  }
  WebKitWebContext* context = nullptr;
  {
    const ScopedEnv egl("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/no-egl-vendor.json");
    context = webkit_web_context_get_default();
  }
  webkit_web_context_register_uri_scheme(context, kScheme, serve_page, nullptr, nullptr);

  g_window = new_toplevel(window);
  g_signal_connect(g_window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(g_window, "notify::is-active", G_CALLBACK(track_focus), nullptr);
  g_signal_connect(g_window, "notify::visible", G_CALLBACK(track_focus), nullptr);
  g_signal_connect(g_window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_width = window->width;
  g_height = window->height;

  g_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(g_window), g_box);
  gtk_widget_show(g_box);
  g_view = webkit_web_view_new_with_context(context);
  // The page is the document and a few 2D canvases, painted on the processor:
  // the web process then keeps no GL compositing surfaces, which took about
  // 100 MB with the software renderer.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(g_view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (!add_page_calls(g_view, nullptr)) {
    std::snprintf(err, err_size, "cannot register the page's call handler");
    return 1;
  }
  g_signal_connect(g_view, "load-changed", G_CALLBACK(on_load), nullptr);
  connect_drag_drop(g_view);
  gtk_box_pack_end(GTK_BOX(g_box), g_view, TRUE, TRUE, 0);
  gtk_widget_show(g_view);
  gtk_widget_realize(g_window);  // the top-level exists, hidden until the host shows it
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(g_view), window->url);
  return 0;
}

namespace {

// Replies the loop queued on the session bus (the tray menu's answer to the
// click that quit) are written before the process ends, not dropped with it.
void flush_session_bus() {
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;  // never start a bus just to flush it
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

void run() noexcept {
  g_idle_add_full(G_PRIORITY_HIGH, run_setup, nullptr, nullptr);
  gtk_main();
  refuse_waiting_calls();
  flush_session_bus();
}

namespace {

gboolean do_show(gpointer) {
  if (g_window) {
    gtk_widget_show(g_window);
    gtk_window_deiconify(GTK_WINDOW(g_window));
    gtk_window_present(GTK_WINDOW(g_window));
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void show_main() noexcept { g_main_context_invoke(nullptr, do_show, nullptr); }

namespace {

gboolean do_quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

void quit() noexcept { g_main_context_invoke(nullptr, do_quit, nullptr); }

namespace {

const TrShell kShell{TR_SHELL_ABI,  build,          run,           show_main,
                     quit,          deliver,        set_menu_bar,  set_tray,
                     remove_tray,   popup_menu,     main_focused,  apply_theme,
                     focus_main,    set_fullscreen, window_state,  restore_window_state,
                     answer,        window_info,    window_action, show_in_folder,
                     decode_image,  free_image,     open_window,   close_window,
                     window_exists, deliver_to};

}  // namespace

}  // namespace tr_gtk

extern "C" __attribute__((visibility("default"))) const TrShell* tr_shell(void) { return &tr_gtk::kShell; }
