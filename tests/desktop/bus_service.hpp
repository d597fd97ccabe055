#pragma once
// A service on the session bus for desktop tests, as a desktop environment
// runs one: one object under a well-known name, served on a thread of its own
// with its own main loop until the service is destroyed.
#include <gio/gio.h>

#include <future>
#include <string>
#include <thread>

namespace tr_desktop_test {

class BusService {
 public:
  // `vtable` and `self` (handed to its callbacks) must outlive the service.
  // Throws when the bus, the object or the name cannot be had.
  BusService(const char* xml, const char* name, const char* path, const GDBusInterfaceVTable* vtable, void* self);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

 private:
  void serve(const char* xml, const char* name, const char* path, const GDBusInterfaceVTable* vtable, void* self,
             std::promise<std::string>& ready);

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
};

}  // namespace tr_desktop_test
