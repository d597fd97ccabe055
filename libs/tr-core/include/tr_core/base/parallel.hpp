#pragma once
// Splitting one call's work over the cores: a process-wide pool of worker
// threads, started on first parallel use and kept for the life of the process.
// The pool never runs more threads than there are free cores: every thread that
// runs a section counts as one core in use, and a section gets helpers only for
// the cores left, at most its share (cores / threads running sections) when
// several threads run sections at once. A section that gets no helper runs on
// its calling thread alone, so nested sections never wait for a worker.
#include <cstddef>
#include <type_traits>
#include <utility>

namespace tr_core::parallel {

// The cores this process may run on: the processors of its affinity mask, at
// most std::thread::hardware_concurrency(), at least 1. Read once.
std::size_t cores();

// Counts the calling thread as one core in use for as long as it lives, however
// many sections it runs one after another (a thread outside a Busy counts only
// while inside a section). Nested ones have no further effect.
class Busy {
 public:
  Busy();
  ~Busy();
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  bool outer_;
};

// Caps the threads of the sections the calling thread starts, and of those
// nested in them, at n (1 runs them all on the calling thread), for as long as
// it lives.
class Limit {
 public:
  explicit Limit(std::size_t n);
  ~Limit();
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;

 private:
  std::size_t saved_;
};

namespace detail {
// The cores as the system tells them now; cores() keeps the first answer.
std::size_t count_cores();
using Body = void (*)(void* context, std::size_t begin, std::size_t end);
void run(std::size_t n, std::size_t grain, Body body, void* context);
}  // namespace detail

// One section: body(begin, end) for the chunks [0, grain), [grain, 2 grain), ...
// of [0, n), on the calling thread and on the helpers it gets; returns when
// every chunk has run, each exactly once. When a body throws, chunks not yet
// started are skipped and the first exception is rethrown here once the
// started ones have finished.
template <class F>
void for_each(std::size_t n, std::size_t grain, F&& body) {
  using Fn = std::remove_reference_t<F>;
  detail::run(
      n, grain, [](void* context, std::size_t begin, std::size_t end) { (*static_cast<Fn*>(context))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace tr_core::parallel
