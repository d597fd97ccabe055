// What the shell does for the host beyond its windows: the file manager's folder view and image decoding.
#include "gtk_shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tr_gtk {

// The file manager's ShowItems over the session bus.
int show_in_folder(const char* path, char* err, size_t err_size) noexcept {
  GError* error = nullptr;
  // One error serves all three steps: each runs only when the one before it succeeded, so it is
  // set at most once and alone decides the result below.
  gchar* uri = g_filename_to_uri(path, nullptr, &error);
  GDBusConnection* bus = uri ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
  GVariant* reply = nullptr;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    // In the format, ^as takes the null-terminated array of URIs and s the empty startup id. The
    // call blocks its thread until the reply or the default timeout (-1).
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
  // A loader must be closed before its last unref, even after a failed write; the error is then
  // already set and must not be passed again.
  bool closed = gdk_pixbuf_loader_close(loader, read ? &error : nullptr);
  GdkPixbuf* decoded = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the decoded image, so this new RGBA copy is what outlives it. FALSE turns no
  // colour transparent.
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
  // Widening before multiplying avoids int overflow: 30000 x 30000 x 4 is 3.6 billion bytes.
  auto* out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(w) * static_cast<size_t>(h) * 4));
  if (!out) {
    g_object_unref(pixels);
    std::snprintf(err, err_size, "the image of %d x %d pixels does not fit in memory", w, h);
    return 1;
  }
  // Source rows may be padded to the stride. At width 3, output row 1 starts at byte 12, source
  // row 1 at stride.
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

}  // namespace tr_gtk
