/*
 * Serves one D-Bus object under a well-known name from a thread of its own. The constructor starts
 * serve() and waits on a promise for the outcome: an empty string means the object and the name
 * are in place, any other text is thrown as an error. The destructor stops the main loop and joins
 * the thread.
 */
#include "bus_service.hpp"

#include <stdexcept>

namespace tr_desktop_test {

BusService::BusService(const char* xml, const char* name, const char* path, const GDBusInterfaceVTable* vtable,
                       void* self) {
  std::promise<std::string> ready;
  auto started = ready.get_future();
  // The pointers are copied, not the text: name is read again for ReleaseName, so it must stay
  // valid until the service is gone.
  thread_ = std::thread([=, this, &ready] { serve(xml, name, path, vtable, self, ready); });
  std::string error = started.get();
  // A constructor that throws gets no destructor call, and destroying a joinable std::thread ends
  // the program, so the thread is joined here first.
  if (!error.empty()) {
    thread_.join();
    throw std::runtime_error(error);
  }
}

BusService::~BusService() {
  g_main_loop_quit(loop_);
  thread_.join();
}

void BusService::serve(const char* xml, const char* name, const char* path, const GDBusInterfaceVTable* vtable,
                       void* self, std::promise<std::string>& ready) {
  GMainContext* context = g_main_context_new();
  // GIO dispatches an object's method calls in the context that is the thread's default at
  // registration, so this comes before it.
  g_main_context_push_thread_default(context);
  loop_ = g_main_loop_new(context, FALSE);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(xml, &error) : nullptr;
  guint object =
      node ? g_dbus_connection_register_object(bus, path, node->interfaces[0], vtable, self, nullptr, &error) : 0;
  GVariant* owned =
      object ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
             : nullptr;
  guint32 reply = 0;
  if (owned) g_variant_get(owned, "(u)", &reply);
  if (!owned || reply != 1) {  // 1: the primary owner; anything else means another has the name
    ready.set_value(error ? error->message : owned ? std::string("the name ") + name + " is taken" : "no session bus");
    if (error) g_error_free(error);
    if (owned) g_variant_unref(owned);
  } else {
    g_variant_unref(owned);
    ready.set_value("");
    g_main_loop_run(loop_);
    // The bus connection is shared by the process: the name goes with the service.
    g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "ReleaseName", g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                nullptr);
  }
  if (object) g_dbus_connection_unregister_object(bus, object);
  if (node) g_dbus_node_info_unref(node);
  if (bus) g_object_unref(bus);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace tr_desktop_test
