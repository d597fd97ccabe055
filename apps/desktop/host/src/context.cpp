#include "context.hpp"

#include <pthread.h>

#include <iostream>

namespace tr_desktop_lib {

namespace {

void* build(void* out) {
  try {
    static_cast<std::optional<Context>*>(out)->emplace();
  } catch (const std::exception& e) {
    std::cerr << "the generated context failed during creation: " << e.what() << "\n";
  }
  return nullptr;
}

}  // namespace

std::optional<Context> build_context_on_thread() {
  std::optional<Context> out;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build, &out);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  return out;
}

TrWindowConfig to_shell_window(const Context& context) {
  const WindowConfig& w = context.window;
  return TrWindowConfig{w.label.c_str(), w.title.c_str(), w.url.c_str(), w.width,
                        w.height,        w.min_width,     w.min_height,  w.csp.c_str()};
}

}  // namespace tr_desktop_lib
