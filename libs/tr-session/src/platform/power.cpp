// Keep-awake as a sleep inhibitor of logind's, asked for over the system bus the way
// `systemd-inhibit` does. logind hands back one end of a pipe; holding that descriptor
// holds the lock.
#include "tr_session/platform/power.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/gio.hpp"

namespace tr_session::power {

namespace {

// Suspending and the automatic suspend of an idle computer are both held off.
constexpr const char* kWhat = "sleep:idle";
constexpr const char* kWho = "Tallowreach";
constexpr const char* kWhy = "A paired phone is connected";

// Connecting and asking together may take this long before the try is given up.
constexpr std::chrono::milliseconds kBudget{3000};

// Cancels a GIO call at the deadline unless it is destroyed first.
class Deadline {
 public:
  Deadline(const gio::Api& api, GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, &api, cancellable, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) api.cancellable_cancel(cancellable);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

void drop(const gio::Api& api, GError*& error) {
  if (error) api.error_free(error);
  error = nullptr;
}

// Asks logind on the system bus for the lock; the descriptor (close-on-exec), or -1 when the
// bus or logind does not answer or refuses. A connection of its own, closed again at once:
// the lock lives in the descriptor, not in the connection.
int inhibit(const gio::Api& api, GCancellable* cancellable) {
  GError* error = nullptr;
  gchar* address = api.dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, &error);
  drop(api, error);
  if (!address) return -1;
  GDBusConnection* bus = api.dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error);
  api.free(address);
  drop(api, error);
  if (!bus) return -1;

  int fd = -1;
  GUnixFDList* fds = nullptr;
  GVariant* reply = api.dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      api.variant_new("(ssss)", kWhat, kWho, kWhy, "block"), reinterpret_cast<const GVariantType*>("(h)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kBudget.count()), nullptr, &fds, cancellable, &error);
  drop(api, error);
  if (reply) {
    gint32 index = -1;
    api.variant_get(reply, "(h)", &index);
    if (fds && index >= 0 && index < api.unix_fd_list_get_length(fds)) {
      fd = api.unix_fd_list_get(fds, index, &error);
      drop(api, error);
    }
    api.variant_unref(reply);
  }
  if (fds) api.object_unref(fds);
  api.dbus_connection_close_sync(bus, nullptr, nullptr);
  api.object_unref(bus);
  // Children never inherit it, or the lock would outlive its release.
  if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

int take_lock() {
  try {
    const gio::Api& api = gio::api();
    GCancellable* cancellable = api.cancellable_new();
    int fd = -1;
    try {
      Deadline deadline(api, cancellable, kBudget);
      fd = inhibit(api, cancellable);
    } catch (...) {
    }
    api.object_unref(cancellable);
    return fd;
  } catch (...) {
    return -1;
  }
}

}  // namespace

KeepAwake::~KeepAwake() { set(false); }

void KeepAwake::set(bool on) noexcept {
  std::lock_guard lock(mu_);
  if (on == (fd_ >= 0)) return;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  fd_ = take_lock();
}

bool KeepAwake::on() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

}  // namespace tr_session::power
