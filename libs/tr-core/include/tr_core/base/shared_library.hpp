#pragma once
// An outside shared library opened by its soname when first needed, for the
// libraries only a few commands use: starting the program does not pay for
// loading them and their dependencies.
#include <mutex>
#include <optional>
#include <string>

#include "tr_core/base/error.hpp"

namespace tr_core::shared_library {

class Library {
 public:
  // Opens the library; it stays loaded for the life of the process. Fails with
  // "cannot load <name> (<soname>)" and the dynamic loader's reason.
  static Library open(std::string name, std::string soname);

  // The address of a function of the library; fails the same way when it has none.
  void* symbol(const char* name) const;

  template <typename F>
  void bind(F*& out, const char* name) const {
    out = reinterpret_cast<F*>(symbol(name));
  }

 private:
  Library(std::string name, std::string soname, void* handle);
  std::string name_;
  std::string soname_;
  void* handle_;
};

// A table of a library's functions, filled by `load` on the first call and
// kept for the process. A failure to load is kept too: every later call throws
// it again without trying anew. Each call site (each `load` lambda) has a
// table of its own.
template <typename Api, typename Load>
const Api& load_once(Load load) {
  static Api api{};
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [&] {
    try {
      load(api);
    } catch (const Error& e) {
      failure = e;
    }
  });
  if (failure) throw *failure;
  return api;
}

}  // namespace tr_core::shared_library
