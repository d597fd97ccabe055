/*
 * Shows a system notification through functions looked up in shared libraries at run time. show
 * first gets the loaded function table, then takes a process-wide lock to create, show and release
 * one notification. Failures leave as tr_core::Error.
 */
#include "notify/os_notify.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include "tr_core/base/error.hpp"
#include "tr_core/base/shared_library.hpp"

namespace tr_desktop_lib::os_notify {

namespace {

namespace shared_library = tr_core::shared_library;

constexpr const char* kAppName = "Tallowreach";

// libnotify and the GLib functions used with it, loaded on first use.
struct Notify {
  // decltype takes each signature from the library's header without referring to the function
  // itself, so the program needs no link to the library.
  decltype(&notify_init) init;
  decltype(&notify_notification_new) notification_new;
  decltype(&notify_notification_show) notification_show;
  decltype(&g_object_unref) object_unref;
  decltype(&g_error_free) error_free;
};

const Notify& libnotify() {
  return shared_library::load_once<Notify>([](Notify& api) {
    const auto lib = shared_library::Library::open("libnotify", "libnotify.so.4");
    lib.bind(api.init, "notify_init");
    lib.bind(api.notification_new, "notify_notification_new");
    lib.bind(api.notification_show, "notify_notification_show");
    shared_library::Library::open("GObject", "libgobject-2.0.so.0").bind(api.object_unref, "g_object_unref");
    shared_library::Library::open("GLib", "libglib-2.0.so.0").bind(api.error_free, "g_error_free");
    // libnotify must be initialised before a notification is made; doing it in the loader puts it
    // ahead of every use of the table.
    if (!api.init(kAppName)) throw tr_core::Error("cannot start libnotify");
  });
}

// libnotify's proxy to the server is shared by the process: one notification at a time.
std::mutex showing;

}  // namespace

void show(const std::string& title, const std::string& text) {
  const Notify& api = libnotify();
  std::lock_guard<std::mutex> guard(showing);
  NotifyNotification* n = api.notification_new(title.c_str(), text.c_str(), nullptr);
  if (!n) throw tr_core::Error("cannot make a notification");
  // GLib expects an error pointer to be null before the call that may fill it.
  GError* err = nullptr;
  gboolean shown = api.notification_show(n, &err);
  // Released before the result is examined, so the failing path does not leak the notification.
  api.object_unref(n);
  if (!shown) {
    // The message is copied because freeing the error frees its text as well.
    std::string why = err && err->message ? err->message : "unknown reason";
    if (err) api.error_free(err);
    throw tr_core::Error("the notification was not shown", {why});
  }
}

}  // namespace tr_desktop_lib::os_notify
