#pragma once
// Background threads of the session library.
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace tr_session {

// Runs f on a detached thread; a thread that cannot be started ends the program.
template <class F>
void detached(F&& f) {
  try {
    std::thread(std::forward<F>(f)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace tr_session
