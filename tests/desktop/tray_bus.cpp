/*
 * Plays the desktop panel's part on the session bus, so that a test can see and use a tray icon
 * without a real panel. GDBus delivers incoming calls to static callbacks, which get the Watcher
 * back through the user-data pointer and share its item list with the test under one mutex. The
 * pair that a registration leaves there is the address for what follows: its properties, its menu,
 * a click. Those outgoing requests each block in call for one reply, and menu_text turns a fetched
 * menu into a line that is easy to compare.
 */
#include "tray_bus.hpp"

#include <gtest/gtest.h>

namespace tr_desktop_test {

namespace {

// The types declared here bind the callbacks: on_call unpacks one string, and on_get has to return
// as, b or i to match the property asked for.
constexpr const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

}  // namespace

// The slots are method call, property read and property write. The last is null because each
// property above is read-only.
const GDBusInterfaceVTable Watcher::kVtable{Watcher::on_call, Watcher::on_get, nullptr, {}};

Watcher::Watcher() : service_(kXml, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", &kVtable, this) {}

size_t Watcher::count() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::optional<std::pair<std::string, std::string>> Watcher::item(size_t i) {
  std::lock_guard lock(mutex_);
  // The check and the copy happen under one lock, so a test may poll for an index that has not
  // registered yet, and what it gets stays valid when the vector grows.
  if (i >= items_.size()) return std::nullopt;
  return items_[i];
}

void Watcher::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* given = nullptr;
    // "&s" lends a pointer into params, so nothing is freed here, and the text is copied into the
    // pair while params is still alive. From sender ":1.7", "/Tray" gives (":1.7", "/Tray"), while
    // "org.example.Tray" gives ("org.example.Tray", "/StatusNotifierItem").
    g_variant_get(params, "(&s)", &given);
    // Items name either their object path (on the caller's connection) or a bus name.
    std::pair<std::string, std::string> item =
        given[0] == '/' ? std::make_pair(std::string(sender), given) : std::make_pair(given, "/StatusNotifierItem");
    auto* w = static_cast<Watcher*>(self);
    std::lock_guard lock(w->mutex_);
    // Items keep their order of registration, and one that registers twice is listed twice.
    w->items_.push_back(item);
  }
  // Each call has to be answered or its caller waits until it times out, so a host's registration
  // is also acknowledged though nothing is recorded. Null stands for an empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* Watcher::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer self) {
  std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  auto* w = static_cast<Watcher*>(self);
  std::lock_guard lock(w->mutex_);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  // Bus name and path are joined without a separator, as the path brings its own slash: ":1.7" and
  // "/Tray" become ":1.7/Tray".
  for (const auto& [bus, path] : w->items_) g_variant_builder_add(&b, "s", (bus + path).c_str());
  return g_variant_builder_end(&b);
}

GVariant* call(const std::string& bus, const std::string& path, const char* interface, const char* method,
               GVariant* params, std::string& error) {
  GError* e = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  // A null reply type accepts whatever the method returns, and the wait ends after 10000 ms.
  // Without a connection the call is skipped, so e holds at most one error, from whichever step
  // failed.
  GVariant* reply = conn ? g_dbus_connection_call_sync(conn, bus.c_str(), path.c_str(), interface, method, params,
                                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e)
                         : nullptr;
  if (e) {
    error = e->message;
    g_error_free(e);
  }
  // The session connection is shared within the process, so this drops only the reference taken
  // above. The reply belongs to the caller, who must unref it.
  if (conn) g_object_unref(conn);
  return reply;
}

std::string item_property(const std::pair<std::string, std::string>& item, const char* name) {
  std::string error;
  GVariant* reply = call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), error);
  if (!reply) return "error: " + error;
  GVariant* inner = nullptr;
  // Get wraps the value in a variant. This unpacks it into a new reference, released separately
  // from the reply.
  g_variant_get(reply, "(v)", &inner);
  std::string out =
      g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
          ? g_variant_get_string(inner, nullptr)
          : "not a text";
  g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

namespace {

// Each child is a variant around (id, properties, children), so it is unboxed before its three
// fields are read. The recursion ends at an entry whose children array is empty.
std::vector<MenuEntry> entries_of(GVariant* children) {
  std::vector<MenuEntry> out;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = g_variant_get_child_value(child, 1);
    GVariant* nested = g_variant_get_child_value(child, 2);
    g_variant_get_child(child, 0, "i", &entry.id);
    const gchar* text = nullptr;
    // A lookup that finds no key of the right type leaves its target alone, so an entry that omits
    // a property keeps the defaults of MenuEntry.
    gboolean flag = TRUE;
    gint32 state = -1;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    // Only check marks count: a radio entry keeps -1, and a check mark that sends no state reads
    // as 0, off.
    if (g_variant_lookup(props, "toggle-type", "&s", &text) && std::string(text) == "checkmark")
      entry.toggle = g_variant_lookup(props, "toggle-state", "i", &state) ? state : 0;
    if (GVariant* icon = g_variant_lookup_value(props, "icon-data", G_VARIANT_TYPE("ay"))) {
      entry.icon = g_variant_n_children(icon) > 0;
      g_variant_unref(icon);
    }
    entry.children = entries_of(nested);
    gboolean visible = TRUE;
    // A hidden entry is dropped together with its submenu, and one without the property counts as
    // visible. The references below are released either way.
    if (!g_variant_lookup(props, "visible", "b", &visible) || visible) out.push_back(entry);
    g_variant_unref(nested);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  return out;
}

}  // namespace

std::vector<MenuEntry> menu_layout(const std::string& bus, const std::string& path) {
  std::string error;
  // The request starts at the root, id 0, with depth -1 for the whole tree, and an empty list of
  // names asks for all properties.
  const gchar* none[] = {nullptr};
  GVariant* reply =
      call(bus, path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none), error);
  EXPECT_TRUE(reply) << error;
  if (!reply) return {};
  // Child 0 of the reply is the layout's revision. The root node is child 1, and only its children
  // are returned, not the root itself.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuEntry> out = entries_of(children);
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

// "Open", a separator and a disabled, checked "Sync" give "Open,-,Sync![x]". A submenu "More"
// holding "A" gives "More>(A)".
std::string menu_text(const std::vector<MenuEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ",";
    if (e.type == "separator") {
      out += "-";
      continue;
    }
    out += e.label;
    if (!e.enabled) out += "!";
    if (e.toggle >= 0) out += e.toggle ? "[x]" : "[ ]";
    if (e.icon) out += "*";
    if (!e.children.empty()) out += ">(" + menu_text(e.children) + ")";
  }
  return out;
}

void click(const std::string& bus, const std::string& path, int id) {
  std::string error;
  GVariant* reply = call(bus, path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
  // ASSERT_TRUE returns from this function only, so the calling test carries on after a failure
  // unless it checks for one.
  ASSERT_TRUE(reply) << error;
  g_variant_unref(reply);
}

}  // namespace tr_desktop_test
