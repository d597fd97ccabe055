// Files dragged onto the main window's web view, told to the host as drag events.
#include "gtk_shell.hpp"

#include <vector>

namespace tr_gtk {

namespace {

// Files dragged over the web view, told to the host as they move. The toolkit
// leaves the view just before a drop, so a leave is told only once it is
// clear that no drop followed.

struct Drag {
  bool entered = false, dropped = false;
  std::vector<std::string> paths;
  int x = 0, y = 0;  // where the pointer last moved, in the view
};
Drag g_drag;

std::string drag_json(bool with_paths, int x, int y) {
  const int scale = g_view ? gtk_widget_get_scale_factor(g_view) : 1;
  std::string out = "{";
  if (with_paths) {
    out += "\"paths\":[";
    for (size_t i = 0; i < g_drag.paths.size(); ++i) out += (i ? "," : "") + json_text(g_drag.paths[i]);
    out += "],";
  }
  return out + "\"position\":{\"x\":" + std::to_string(x * scale) + ",\"y\":" + std::to_string(y * scale) + "}}";
}

void tell_host(const char* name, const std::string& json) {
  if (g_host.event) g_host.event(g_host.ctx, name, json.c_str());
}

// Dropped files as paths; other links and names that are not UTF-8 are left out.
std::vector<std::string> dropped_paths(GtkSelectionData* data) {
  std::vector<std::string> out;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path && g_utf8_validate(path, -1, nullptr)) out.emplace_back(path);
    g_free(path);
  }
  g_strfreev(uris);
  return out;
}

// The data comes when the view asks for it, without a position of its own.
void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer) {
  if (g_drag.entered) return;
  g_drag.paths = dropped_paths(data);
  if (g_drag.paths.empty()) return;
  g_drag.entered = true;
  tell_host("tallowreach://drag-enter", drag_json(true, g_drag.x, g_drag.y));
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer) {
  g_drag.x = x;
  g_drag.y = y;
  if (g_drag.entered) tell_host("tallowreach://drag-over", drag_json(false, x, y));
  return FALSE;
}

gboolean leave_unless_dropped(gpointer) {
  if (g_drag.entered && !g_drag.dropped) tell_host("tallowreach://drag-leave", "null");
  g_drag = Drag{};
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer) { g_idle_add(leave_unless_dropped, nullptr); }

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer) {
  if (g_drag.entered && !g_drag.dropped) tell_host("tallowreach://drag-drop", drag_json(true, x, y));
  g_drag.dropped = true;
  g_idle_add(leave_unless_dropped, nullptr);
  return FALSE;
}

}  // namespace

void connect_drag_drop(GtkWidget* view) {
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
}

}  // namespace tr_gtk
