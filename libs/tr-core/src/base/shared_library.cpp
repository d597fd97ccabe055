/*
 * Loads shared libraries at run time and looks up their symbols, turning a failure of either step
 * into an Error with the loader's own reason.
 */
#include "tr_core/base/shared_library.hpp"

#include <dlfcn.h>

#include "tr_core/base/error.hpp"

namespace tr_core::shared_library {

namespace {

[[noreturn]] void cannot_load(const std::string& name, const std::string& soname) {
  // Fetched before anything else, since another loader call could replace the message; it may be
  // null.
  const char* reason = ::dlerror();
  throw Error(fmt::format("cannot load {} ({})", name, soname), {reason ? reason : "unknown reason"});
}

}  // namespace

Library::Library(std::string name, std::string soname, void* handle)
    : name_(std::move(name)), soname_(std::move(soname)), handle_(handle) {}

Library Library::open(std::string name, std::string soname) {
  // Never closed: libraries such as GLib cannot be unloaded safely.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  // Both names are still intact here; the return below moves them away.
  if (!handle) cannot_load(name, soname);
  return Library(std::move(name), std::move(soname), handle);
}

void* Library::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  // The cleared dlerror state above ensures that the reason reported belongs to this lookup.
  if (!address) cannot_load(name_, soname_);
  return address;
}

}  // namespace tr_core::shared_library
