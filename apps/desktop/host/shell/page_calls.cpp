// Page calls: window.__TR__ in each web view, calls handed to the host and answered once, host events delivered
// to the page, and work other threads run on the main thread.
#include "gtk_shell.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>

namespace tr_gtk {

namespace {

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

}  // namespace

void answer(void* call, int ok, const char* json) noexcept {
  if (g_loop_ended) return;
  auto* a = new Answer{reinterpret_cast<std::uintptr_t>(call), ok != 0, json ? json : "null"};
  g_main_context_invoke(nullptr, do_answer, a);
}

namespace {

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

}  // namespace

// Runs the work on the main thread and waits for it; false when the event loop
// has ended, and then the work does not run. From another thread it runs at
// the priority (higher numbers later).
bool on_main(std::function<void()> work, int priority) {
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

namespace {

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

}  // namespace

void deliver(const char* batch) noexcept { g_main_context_invoke(nullptr, do_deliver, new Script{batch}); }

namespace {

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

}  // namespace

void deliver_to(const char* label, const char* batch) noexcept {
  g_main_context_invoke(nullptr, do_deliver_to, new LabelledScript{label ? label : "", batch ? batch : "[]"});
}

}  // namespace tr_gtk
