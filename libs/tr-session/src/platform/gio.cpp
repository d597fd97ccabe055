#include "platform/gio.hpp"

#include "tr_core/base/shared_library.hpp"

namespace tr_session::gio {

const Api& api() {
  return tr_core::shared_library::load_once<Api>([](Api& api) {
    using tr_core::shared_library::Library;
    const auto gio = Library::open("GIO", "libgio-2.0.so.0");
    gio.bind(api.dbus_address_get_for_bus_sync, "g_dbus_address_get_for_bus_sync");
    gio.bind(api.dbus_connection_new_for_address_sync, "g_dbus_connection_new_for_address_sync");
    gio.bind(api.dbus_connection_call_with_unix_fd_list_sync, "g_dbus_connection_call_with_unix_fd_list_sync");
    gio.bind(api.dbus_connection_close_sync, "g_dbus_connection_close_sync");
    gio.bind(api.unix_fd_list_get_length, "g_unix_fd_list_get_length");
    gio.bind(api.unix_fd_list_get, "g_unix_fd_list_get");
    gio.bind(api.cancellable_new, "g_cancellable_new");
    gio.bind(api.cancellable_cancel, "g_cancellable_cancel");
    const auto gobject = Library::open("GObject", "libgobject-2.0.so.0");
    gobject.bind(api.object_unref, "g_object_unref");
    const auto glib = Library::open("GLib", "libglib-2.0.so.0");
    glib.bind(api.variant_new, "g_variant_new");
    glib.bind(api.variant_get, "g_variant_get");
    glib.bind(api.variant_unref, "g_variant_unref");
    glib.bind(api.error_free, "g_error_free");
    glib.bind(api.free, "g_free");
  });
}

}  // namespace tr_session::gio
