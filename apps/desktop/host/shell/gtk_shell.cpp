// The window shell on GTK 3 and WebKitGTK 4.1.
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell.h"

// The tray's 44 x 44 black-on-transparent PNG: kTrayIcon.
#include "tray_icon.inc"

// The executable carries its own C++ runtime and this module uses the system's:
// what either side calls of the other is noexcept, so no exception crosses.
namespace {

constexpr const char* kScheme = "tallowreach";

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
TrShellHost g_host{};
GtkWidget* g_window = nullptr;
GtkWidget* g_box = nullptr;
GtkWidget* g_view = nullptr;
std::string g_csp;
std::atomic<int> g_focused{0};
// The normal (not maximised, not full-screen) size and position, kept as the
// window is configured so that a hidden or maximised window still has them.
int g_x = 0, g_y = 0, g_width = 0, g_height = 0;
GtkCssProvider* g_background = nullptr;
std::string g_label;

// Page calls: the handler the page posts to, and the script that gives the
// page window.__TR__.invoke(name, args). Arguments go as JSON text, or null for
// raw bytes; the answer comes back as [ok, value].
constexpr const char* kCallHandler = "tallowreach";
constexpr const char* kCallScript = R"((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tallowreach;
  if (!channel || window.__TR__) return;
  const text = (e) => String(e && e.message !== undefined ? e.message : e);
  const invoke = (name, args) => {
    let body;
    try {
      if (typeof name !== "string") throw new TypeError("a command name is text");
      const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      body = {name, args: bytes ? null : (JSON.stringify(args === undefined ? {} : args) ?? "null")};
    } catch (e) {
      return Promise.reject(text(e));
    }
    return channel.postMessage(body).then(
        ([ok, value]) => ok ? value : Promise.reject(value),
        (e) => Promise.reject(text(e)));
  };
  // Handlers of the page's listeners, by an id never reused; the host names
  // them when it delivers events.
  const callbacks = new Map();
  let last = 0;
  const callback = (fn) => {
    if (typeof fn !== "function") throw new TypeError("a handler is a function");
    callbacks.set(++last, fn);
    return last;
  };
  const uncallback = (id) => { callbacks.delete(id); };
  // The batch comes as JSON text and is read here: text that is not a JSON
  // array delivers nothing.
  const deliver = (text) => {
    let batch;
    try {
      batch = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!Array.isArray(batch)) return;
    for (const [id, event] of batch) {
      const fn = callbacks.get(id);
      if (!fn) continue;
      try {
        fn(event);
      } catch (e) {
        console.error(e);
      }
    }
  };
  // Registers fn for the event; resolves with the function that removes it.
  const listen = (event, fn, target) => {
    const handler = callback(fn);
    return invoke("plugin:event|listen", {event, target: target ?? {kind: "Any"}, handler}).then(
        (eventId) => () => {
          uncallback(handler);
          return invoke("plugin:event|unlisten", {event, eventId});
        },
        (e) => {
          uncallback(handler);
          return Promise.reject(e);
        });
  };
  Object.defineProperty(window, "__TR__", {value: Object.freeze({invoke, callback, uncallback, listen, deliver})});
})();)";

// A call waiting for the host's answer. WebKit serialises a reply's value in
// the context the call's message came in (its shared one), so the value is
// built there: a value of another context is read under the wrong lock and
// atom table, which corrupts both virtual machines. The context is held until
// the answer, since WebKit drops its own reference when it goes idle.
struct PendingCall {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};
// Calls waiting for the host's answer, by a number never reused; main thread.
std::map<std::uintptr_t, PendingCall> g_calls;
std::uintptr_t g_last_call = 0;
std::atomic<bool> g_loop_ended{false};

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

// Sends [ok, value] to the page, built in the context of the call's message; a
// value that is not JSON becomes a failure.
void reply_to(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const char* json) {
  JSCValue* value = jsc_value_new_from_json(context, json);
  if (!value || jsc_context_get_exception(context)) {
    jsc_context_clear_exception(context);
    if (value) g_object_unref(value);
    ok = false;
    value = jsc_value_new_string(context, "the host's answer is not JSON");
  }
  JSCValue* pair = jsc_value_new_array(context, G_TYPE_BOOLEAN, ok ? TRUE : FALSE, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  webkit_script_message_reply_return_value(reply, pair);
  g_object_unref(pair);
  g_object_unref(value);
}

void settle_call(PendingCall call, bool ok, const char* json) {
  reply_to(call.reply, call.context, ok, json);
  webkit_script_message_reply_unref(call.reply);
  g_object_unref(call.context);
}

// The text of a property, or nothing when it is missing or not text.
bool text_property(JSCValue* object, const char* key, std::string& out, bool& is_null) {
  JSCValue* v = jsc_value_object_get_property(object, key);
  bool found = v && jsc_value_is_string(v);
  is_null = v && jsc_value_is_null(v);
  if (found) {
    gchar* t = jsc_value_to_string(v);
    out = t;
    g_free(t);
  }
  if (v) g_object_unref(v);
  return found;
}

// A window of its own beside the main one; main thread.
struct Extra {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
};
std::map<std::string, std::unique_ptr<Extra>> g_extras;

// Page calls of the main view come without data, those of another window's view with its Extra.
gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  const auto* extra = static_cast<const Extra*>(data);
  GtkWidget* from = extra ? extra->view : g_view;
  const std::string& label = extra ? extra->label : g_label;
  std::string name, args;
  bool name_null = false, bytes = false;
  JSCContext* context = jsc_value_get_context(message);
  bool readable = jsc_value_is_object(message) && text_property(message, "name", name, name_null);
  if (readable && !text_property(message, "args", args, bytes) && !bytes) readable = false;
  if (!readable) {
    reply_to(reply, context, false, "\"a page call carries a command name and its arguments\"");
    return TRUE;
  }
  if (!g_host.invoke) {
    reply_to(reply, context, false, "\"no host answers page calls\"");
    return TRUE;
  }
  const char* uri = from ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(from)) : nullptr;
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
  int local = scheme && std::strcmp(scheme, kScheme) == 0 ? 1 : 0;
  std::uintptr_t id = ++g_last_call;
  g_calls[id] = PendingCall{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  g_host.invoke(g_host.ctx, label.c_str(), local, name.c_str(), bytes ? nullptr : args.c_str(),
                reinterpret_cast<void*>(id));  // NOLINT(performance-no-int-to-ptr): a number, not an address
  return TRUE;
}

struct Answer {
  std::uintptr_t id;
  bool ok;
  std::string json;
};

gboolean do_answer(gpointer data) {
  auto* a = static_cast<Answer*>(data);
  if (auto it = g_calls.find(a->id); it != g_calls.end()) {
    PendingCall call = it->second;
    g_calls.erase(it);
    settle_call(call, a->ok, a->json.c_str());
  }
  delete a;
  return G_SOURCE_REMOVE;
}

void answer(void* call, int ok, const char* json) noexcept {
  if (g_loop_ended) return;
  auto* a = new Answer{reinterpret_cast<std::uintptr_t>(call), ok != 0, json ? json : "null"};
  g_main_context_invoke(nullptr, do_answer, a);
}

// Work another thread waits for on the main thread: 0 waiting, 1 done,
// 2 dropped because the event loop ended first.
struct Job {
  std::function<void()> work;
  std::mutex mutex;
  std::condition_variable cv;
  int state = 0;
};
std::mutex g_jobs_mutex;
std::list<std::shared_ptr<Job>> g_jobs;  // posted, not yet run

void settle(const std::shared_ptr<Job>& job, int state) {
  {
    std::lock_guard lock(job->mutex);
    job->state = state;
  }
  job->cv.notify_all();
}

gboolean run_job(gpointer data) {
  auto* posted = static_cast<std::shared_ptr<Job>*>(data);
  std::shared_ptr<Job> job = std::move(*posted);
  delete posted;
  {
    std::lock_guard lock(g_jobs_mutex);
    auto it = std::find(g_jobs.begin(), g_jobs.end(), job);
    if (it == g_jobs.end()) return G_SOURCE_REMOVE;
    g_jobs.erase(it);
  }
  job->work();
  settle(job, 1);
  return G_SOURCE_REMOVE;
}

// Runs the work on the main thread and waits for it; false when the event loop
// has ended, and then the work does not run. From another thread it runs at
// the priority (higher numbers later).
bool on_main(std::function<void()> work, int priority = G_PRIORITY_DEFAULT) {
  if (g_main_context_is_owner(g_main_context_default())) {
    if (g_loop_ended) return false;
    work();
    return true;
  }
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  {
    std::lock_guard lock(g_jobs_mutex);
    if (g_loop_ended) return false;
    g_jobs.push_back(job);
  }
  g_idle_add_full(priority, run_job, new std::shared_ptr<Job>(job), nullptr);
  std::unique_lock lock(job->mutex);
  job->cv.wait(lock, [&] { return job->state != 0; });
  return job->state == 1;
}

// Calls the host has not answered when the loop ends are refused, and work
// waiting for the main thread is dropped.
void refuse_waiting_calls() {
  {
    std::lock_guard lock(g_jobs_mutex);
    g_loop_ended = true;
    for (auto& job : g_jobs) settle(job, 2);
    g_jobs.clear();
  }
  auto calls = std::move(g_calls);
  g_calls.clear();
  for (auto& [id, call] : calls) settle_call(call, false, "\"Tallowreach is closing\"");
}

// Files dragged over the web view, told to the host as they move. The toolkit
// leaves the view just before a drop, so a leave is told only once it is
// clear that no drop followed.

struct Drag {
  bool entered = false, dropped = false;
  std::vector<std::string> paths;
  int x = 0, y = 0;  // where the pointer last moved, in the view
};
Drag g_drag;

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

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

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED && g_host.page_loaded) g_host.page_loaded(g_host.ctx);
}

gboolean run_setup(gpointer) {
  if (g_host.setup) g_host.setup(g_host.ctx);
  return G_SOURCE_REMOVE;
}

// The page's window.__TR__ in the view, its calls going to on_call with the data.
bool add_page_calls(GtkWidget* view, Extra* data) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kCallHandler, nullptr))
    return false;
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kCallHandler).c_str(),
                   G_CALLBACK(on_call), data);
  WebKitUserScript* script = webkit_user_script_new(kCallScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return true;
}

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
  g_signal_connect(g_view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
  g_signal_connect(g_view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(g_view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(g_view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  gtk_box_pack_end(GTK_BOX(g_box), g_view, TRUE, TRUE, 0);
  gtk_widget_show(g_view);
  gtk_widget_realize(g_window);  // the top-level exists, hidden until the host shows it
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(g_view), window->url);
  return 0;
}

// Replies the loop queued on the session bus (the tray menu's answer to the
// click that quit) are written before the process ends, not dropped with it.
void flush_session_bus() {
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;  // never start a bus just to flush it
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

void run() noexcept {
  g_idle_add_full(G_PRIORITY_HIGH, run_setup, nullptr, nullptr);
  gtk_main();
  refuse_waiting_calls();
  flush_session_bus();
}

gboolean do_show(gpointer) {
  if (g_window) {
    gtk_widget_show(g_window);
    gtk_window_deiconify(GTK_WINDOW(g_window));
    gtk_window_present(GTK_WINDOW(g_window));
  }
  return G_SOURCE_REMOVE;
}

void show_main() noexcept { g_main_context_invoke(nullptr, do_show, nullptr); }

gboolean do_quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void quit() noexcept { g_main_context_invoke(nullptr, do_quit, nullptr); }

struct Script {
  std::string text;
};

// The batch is JSON text from the host; the page gets it as a string and reads
// it there, so that it never becomes script.
gboolean do_deliver(gpointer data) noexcept {
  auto* e = static_cast<Script*>(data);
  if (g_view) {
    std::string script = "window.__TR__ && window.__TR__.deliver(" + json_text(e->text) + ");";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(g_view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  delete e;
  return G_SOURCE_REMOVE;
}

void deliver(const char* batch) noexcept { g_main_context_invoke(nullptr, do_deliver, new Script{batch}); }

// Menus: the application menu, the trays' menus and pop-ups, each rebuilt
// whole from the host's description on every change. Items of the toolkit's
// own kinds act here and are not reported to the host.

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

bool add_accelerator(GtkWidget* item, GtkAccelGroup* group, const char* accelerator, char* err, size_t err_size) {
  guint key = 0;
  auto mods = static_cast<GdkModifierType>(0);
  gtk_accelerator_parse(accelerator, &key, &mods);
  if (key == 0) {
    std::snprintf(err, err_size, "the shortcut %s does not read", accelerator);
    return false;
  }
  // The toolkit matches Shift with a key that has no case (a digit, a comma)
  // to the key without Shift as well, so Control+Shift+1 would take the
  // terminal's Control+1: such shortcuts are only shown, and the page's own
  // keyboard table acts on them.
  if ((mods & GDK_SHIFT_MASK) && gdk_keyval_to_lower(key) == gdk_keyval_to_upper(key)) {
    if (auto* label = GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item)))) gtk_accel_label_set_accel(label, key, mods);
    return true;
  }
  gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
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

GtkWidget* g_menubar = nullptr;
GtkAccelGroup* g_accel = nullptr;
unsigned long long g_menubar_generation = 0;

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

GtkWidget* g_popup = nullptr;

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

int main_focused() noexcept { return g_focused.load(); }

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

void apply_theme(int theme, const unsigned char* background) noexcept {
  auto* t = new Theme{theme, background != nullptr, {}};
  if (background)
    t->background = GdkRGBA{background[0] / 255.0, background[1] / 255.0, background[2] / 255.0, background[3] / 255.0};
  g_main_context_invoke(nullptr, do_theme, t);
}

gboolean do_focus(gpointer) {
  if (g_window) gtk_window_present(GTK_WINDOW(g_window));
  return G_SOURCE_REMOVE;
}

void focus_main() noexcept { g_main_context_invoke(nullptr, do_focus, nullptr); }

gboolean do_fullscreen(gpointer on) {
  if (g_window) {
    if (on)
      gtk_window_fullscreen(GTK_WINDOW(g_window));
    else
      gtk_window_unfullscreen(GTK_WINDOW(g_window));
  }
  return G_SOURCE_REMOVE;
}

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

int window_info(TrWindowInfo* out) noexcept {
  *out = TrWindowInfo{};
  return on_main([out] { fill_info(out); }) ? 1 : 0;
}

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

void window_action(int action) noexcept { g_main_context_invoke(nullptr, do_action, GINT_TO_POINTER(action)); }

// The file manager's ShowItems over the session bus.
int show_in_folder(const char* path, char* err, size_t err_size) noexcept {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path, nullptr, &error);
  GDBusConnection* bus = uri ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
  GVariant* reply = nullptr;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  }
  if (reply) g_variant_unref(reply);
  if (bus) g_object_unref(bus);
  g_free(uri);
  if (!error) return 0;
  std::snprintf(err, err_size, "%s", error->message);
  g_error_free(error);
  return 1;
}

int decode_image(const unsigned char* data, size_t size, unsigned char** rgba, int* width, int* height, char* err,
                 size_t err_size) noexcept {
  *rgba = nullptr;
  *width = *height = 0;
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool read = gdk_pixbuf_loader_write(loader, data, size, &error);
  bool closed = gdk_pixbuf_loader_close(loader, read ? &error : nullptr);
  GdkPixbuf* decoded = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GdkPixbuf* pixels = decoded ? gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0) : nullptr;
  g_object_unref(loader);
  if (!pixels) {
    std::snprintf(err, err_size, "%s", error ? error->message : "the image does not decode");
    if (error) g_error_free(error);
    return 1;
  }
  const int w = gdk_pixbuf_get_width(pixels), h = gdk_pixbuf_get_height(pixels);
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* src = gdk_pixbuf_read_pixels(pixels);
  auto* out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(w) * static_cast<size_t>(h) * 4));
  if (!out) {
    g_object_unref(pixels);
    std::snprintf(err, err_size, "the image of %d x %d pixels does not fit in memory", w, h);
    return 1;
  }
  for (int row = 0; row < h; ++row)
    std::memcpy(out + static_cast<size_t>(row) * static_cast<size_t>(w) * 4, src + static_cast<size_t>(row) * stride,
                static_cast<size_t>(w) * 4);
  g_object_unref(pixels);
  *rgba = out;
  *width = w;
  *height = h;
  return 0;
}

void free_image(unsigned char* rgba) noexcept { std::free(rgba); }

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

struct LabelledScript {
  std::string label, text;
};

gboolean do_deliver_to(gpointer data) noexcept {
  auto* e = static_cast<LabelledScript*>(data);
  if (auto it = g_extras.find(e->label); it != g_extras.end()) {
    std::string script = "window.__TR__ && window.__TR__.deliver(" + json_text(e->text) + ");";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(it->second->view), script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  delete e;
  return G_SOURCE_REMOVE;
}

void deliver_to(const char* label, const char* batch) noexcept {
  g_main_context_invoke(nullptr, do_deliver_to, new LabelledScript{label ? label : "", batch ? batch : "[]"});
}

const TrShell kShell{TR_SHELL_ABI,  build,          run,           show_main,
                     quit,          deliver,        set_menu_bar,  set_tray,
                     remove_tray,   popup_menu,     main_focused,  apply_theme,
                     focus_main,    set_fullscreen, window_state,  restore_window_state,
                     answer,        window_info,    window_action, show_in_folder,
                     decode_image,  free_image,     open_window,   close_window,
                     window_exists, deliver_to};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TrShell* tr_shell(void) { return &kShell; }
