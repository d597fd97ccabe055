// Files dragged onto the main window's web view, told to the host as drag events.
#include "gtk_shell.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tr_gtk {

namespace {

// Files dragged over the web view, told to the host as they move. Each drag is
// its own drag context; the toolkit leaves the view just before a drop, so a
// leave is told only once it is clear that no drop followed.

class Drag {
 public:
  explicit Drag(GdkDragContext* context) : context_(GDK_DRAG_CONTEXT(g_object_ref(context))) {}
  ~Drag() { g_object_unref(context_); }
  Drag(const Drag&) = delete;
  Drag& operator=(const Drag&) = delete;

  // Held, so that no later drag's context can take its address.
  GdkDragContext* context() const { return context_; }

  bool entered = false;  // the enter was told
  bool ended = false;    // the drop or the leave was told: nothing more is
  std::vector<std::string> paths;
  int x = 0, y = 0;  // where the pointer last moved, in the view

 private:
  GdkDragContext* context_;
};
// The drag over the view now; one whose leave is still to be decided is also
// held by its idle callback.
std::shared_ptr<Drag> g_drag;

std::string drag_json(const Drag& drag, bool with_paths, int x, int y) {
  const int scale = g_view ? gtk_widget_get_scale_factor(g_view) : 1;
  std::string out = "{";
  if (with_paths) {
    out += "\"paths\":[";
    for (size_t i = 0; i < drag.paths.size(); ++i) out += (i ? "," : "") + json_text(drag.paths[i]);
    out += "],";
  }
  return out + "\"position\":{\"x\":" + std::to_string(x * scale) + ",\"y\":" + std::to_string(y * scale) + "}}";
}

void tell_host(const char* name, const std::string& json) {
  if (g_host.event) g_host.event(g_host.ctx, name, json.c_str());
}

void tell_leave(Drag& drag) {
  if (drag.entered && !drag.ended) tell_host("tallowreach://drag-leave", "null");
  drag.ended = true;
}

// The drag of the context, a new one when the context is new. A drag the new
// one replaces is over: its leave, when still owed, is told first.
Drag& drag_of(GdkDragContext* context) {
  if (!g_drag || g_drag->context() != context) {
    if (g_drag) tell_leave(*g_drag);
    g_drag = std::make_shared<Drag>(context);
  }
  return *g_drag;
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

// The data comes when the view asks for it, on a move, without a position of
// its own; data for a drag that another has replaced is late and left out.
void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint, gpointer) {
  if (!g_drag || g_drag->context() != context) return;
  Drag& drag = *g_drag;
  if (drag.entered || drag.ended) return;
  drag.paths = dropped_paths(data);
  if (drag.paths.empty()) return;
  drag.entered = true;
  tell_host("tallowreach://drag-enter", drag_json(drag, true, drag.x, drag.y));
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer) {
  Drag& drag = drag_of(context);
  drag.x = x;
  drag.y = y;
  if (drag.entered && !drag.ended) tell_host("tallowreach://drag-over", drag_json(drag, false, x, y));
  return FALSE;
}

// Runs once the toolkit is idle after a leave or a drop, for that drag only.
gboolean leave_unless_dropped(gpointer data) {
  const std::shared_ptr<Drag>& drag = *static_cast<std::shared_ptr<Drag>*>(data);
  tell_leave(*drag);
  if (g_drag == drag) g_drag.reset();
  return G_SOURCE_REMOVE;
}

void end_when_idle(const std::shared_ptr<Drag>& drag) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, leave_unless_dropped, new std::shared_ptr<Drag>(drag),
                  [](gpointer data) { delete static_cast<std::shared_ptr<Drag>*>(data); });
}

// A leave or a drop of a context that is not the current drag's has nothing left to tell.
void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer) {
  if (g_drag && g_drag->context() == context) end_when_idle(g_drag);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer) {
  if (!g_drag || g_drag->context() != context) return FALSE;
  if (g_drag->entered && !g_drag->ended) tell_host("tallowreach://drag-drop", drag_json(*g_drag, true, x, y));
  g_drag->ended = true;
  end_when_idle(g_drag);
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
