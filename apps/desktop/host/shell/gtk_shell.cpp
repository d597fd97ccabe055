// The window shell on GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "shell.h"

// The executable carries its own C++ runtime and this module uses the system's:
// what either side calls of the other is noexcept, so no exception crosses.
namespace {

constexpr const char* kScheme = "tallowreach";
TrShellHost g_host{};
GtkWidget* g_window = nullptr;
GtkWidget* g_view = nullptr;

void serve_page(WebKitURISchemeRequest* request, gpointer) noexcept {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string p = path && *path == '/' ? path + 1 : "";
  const char* data = nullptr;
  size_t size = 0;
  const char* mime = nullptr;
  if (g_host.page_file && g_host.page_file(g_host.ctx, p.c_str(), &data, &size, &mime)) {
    GInputStream* body = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
    webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(size), mime);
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

gboolean run_setup(gpointer) {
  if (g_host.setup) g_host.setup(g_host.ctx);
  return G_SOURCE_REMOVE;
}

int build(const TrShellHost* host, const TrWindowConfig* window, char* err, size_t err_size) noexcept {
  g_host = *host;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::snprintf(err, err_size, "cannot open the display");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_page, nullptr, nullptr);

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), window->title);
  gtk_widget_set_name(g_window, window->label);
  gtk_window_set_default_size(GTK_WINDOW(g_window), window->width, window->height);
  GdkGeometry limits{};
  limits.min_width = window->min_width;
  limits.min_height = window->min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(g_window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  g_signal_connect(g_window, "delete-event", G_CALLBACK(on_delete), nullptr);

  g_view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(g_window), g_view);
  gtk_widget_show(g_view);
  gtk_widget_realize(g_window);  // the top-level exists, hidden until the host shows it
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(g_view), window->url);
  return 0;
}

void run() {
  g_idle_add_full(G_PRIORITY_HIGH, run_setup, nullptr, nullptr);
  gtk_main();
}

gboolean do_show(gpointer) {
  if (g_window) {
    gtk_widget_show(g_window);
    gtk_window_deiconify(GTK_WINDOW(g_window));
    gtk_window_present(GTK_WINDOW(g_window));
  }
  return G_SOURCE_REMOVE;
}

void show_main() { g_main_context_invoke(nullptr, do_show, nullptr); }

gboolean do_quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void quit() { g_main_context_invoke(nullptr, do_quit, nullptr); }

struct Emit {
  std::string script;
};

gboolean do_emit(gpointer data) noexcept {
  auto* e = static_cast<Emit*>(data);
  if (g_view)
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(g_view), e->script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  delete e;
  return G_SOURCE_REMOVE;
}

// Event names are letters, digits, "-" and "_"; the payload is JSON text.
void emit(const char* name, const char* json) noexcept {
  for (const char* c = name; *c; ++c)
    if (!g_ascii_isalnum(*c) && *c != '-' && *c != '_') return;
  auto* e = new Emit{std::string("window.dispatchEvent(new CustomEvent(\"") + name + "\", {detail: " + json + "}));"};
  g_main_context_invoke(nullptr, do_emit, e);
}

const TrShell kShell{TR_SHELL_ABI, build, run, show_main, quit, emit};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TrShell* tr_shell(void) { return &kShell; }
