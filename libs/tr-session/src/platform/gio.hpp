#pragma once
// The GIO functions this library uses, from GIO opened by its soname on first use (the
// program links no GLib): D-Bus calls that pass descriptors.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace tr_session::gio {

struct Api {
  // D-Bus
  decltype(&g_dbus_address_get_for_bus_sync) dbus_address_get_for_bus_sync;
  decltype(&g_dbus_connection_new_for_address_sync) dbus_connection_new_for_address_sync;
  decltype(&g_dbus_connection_call_with_unix_fd_list_sync) dbus_connection_call_with_unix_fd_list_sync;
  decltype(&g_dbus_connection_close_sync) dbus_connection_close_sync;
  decltype(&g_unix_fd_list_get_length) unix_fd_list_get_length;
  decltype(&g_unix_fd_list_get) unix_fd_list_get;
  decltype(&g_cancellable_new) cancellable_new;
  decltype(&g_cancellable_cancel) cancellable_cancel;
  // GVariant, GObject and GLib
  decltype(&g_variant_new) variant_new;
  decltype(&g_variant_get) variant_get;
  decltype(&g_variant_unref) variant_unref;
  decltype(&g_object_unref) object_unref;
  decltype(&g_error_free) error_free;
  decltype(&g_free) free;
};

// The table, loaded once for the process; fails (tr_core::Error) with "cannot load …" and
// the loader's reason, then the same way on every later call.
const Api& api();

}  // namespace tr_session::gio
