#pragma once
// Splitting one call's work over the cores: a process-wide pool of worker
// threads, started on first parallel use and kept for the life of the process.
// The pool never runs more threads than there are free cores: every thread that
// runs a section counts as one core in use, and a section gets helpers only for
// the cores left, at most its share (cores / threads running sections) when
// several threads run sections at once. A section that gets no helper runs on
// its calling thread alone, so nested sections never wait for a worker. Idle
// workers sleep until a section asks for them.
#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace tr_core::parallel {

namespace detail {
struct Claims;
}

// The cores this process may run on: the processors of its affinity mask, at
// most std::thread::hardware_concurrency(), at least 1. Read once.
std::size_t cores();

// The most threads a section the calling thread starts may run on: cores(),
// or fewer under a Limit.
std::size_t cap();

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

// Caps at n (1 runs everything on the calling thread), for as long as it
// lives, the threads at work at once in the sections the calling thread starts
// and in all those nested in them, the calling thread included: the helpers of
// nested sections share the n of the outermost section. A Limit made inside
// another one's sections holds its own n within the outer one's.
class Limit {
 public:
  explicit Limit(std::size_t n);
  ~Limit();
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;

 private:
  friend struct detail::Claims;
  std::size_t cap_;
  std::atomic<std::size_t> used_{1};
  Limit* outer_;
};

namespace detail {
// The cores as the system tells them now; cores() keeps the first answer.
std::size_t count_cores();
using Body = void (*)(void* context, std::size_t begin, std::size_t end);
void run(std::size_t n, std::size_t grain, Body body, void* context);
using StepChunks = std::size_t (*)(void* context, std::size_t step);
using StepBody = void (*)(void* context, std::size_t step, std::size_t chunk);
void run_steps(std::size_t steps, std::size_t threads, StepChunks chunks, StepBody body, void* context);
using ChainBody = void (*)(void* context, std::size_t chain, std::size_t link);
void run_chains(std::size_t count, std::size_t links, std::size_t threads, ChainBody body, void* context);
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

// One section of `count` steps that run one after another, on the calling
// thread and on up to threads - 1 helpers: step s is body(s, c) for every chunk
// c < chunks(s), and no chunk of a step starts before every chunk of the steps
// before it has finished. The threads take chunks as they come; a helper that
// arrives late joins at the step then running, and the calling thread alone
// runs them all when no helper comes. A thread that finds no chunk left waits
// for the step to end, a few microseconds at most spinning, then asleep. When a
// body throws, the steps not yet started are skipped and the first exception is
// rethrown here.
template <class Chunks, class Body>
void steps(std::size_t count, std::size_t threads, Chunks&& chunks, Body&& body) {
  struct Context {
    std::remove_reference_t<Chunks>* chunks;
    std::remove_reference_t<Body>* body;
  } context{&chunks, &body};
  detail::run_steps(
      count, threads,
      [](void* c, std::size_t step) -> std::size_t { return (*static_cast<Context*>(c)->chunks)(step); },
      [](void* c, std::size_t step, std::size_t chunk) { (*static_cast<Context*>(c)->body)(step, chunk); }, &context);
}

// One section of `count` chains of `links` links each, on the calling thread
// and on up to threads - 1 helpers (at most one a chain): link j of chain c is
// body(c, j), and it starts once link j - 1 of the same chain has finished.
// A thread takes the next link of a chain that has none running, of the chain
// furthest behind (the first one, of several as far): the first link of every
// chain, then the second of every chain, and so on, while no link is held up,
// and a chain held up by a slow link waits alone while the threads run the
// others past it. A thread that finds no link it may take waits for one, up
// to 2 ms spinning while the section runs, then asleep. When a body throws,
// the links not yet started are skipped and the first exception is rethrown
// here.
template <class Body>
void chains(std::size_t count, std::size_t links, std::size_t threads, Body&& body) {
  using Fn = std::remove_reference_t<Body>;
  detail::run_chains(
      count, links, threads,
      [](void* context, std::size_t chain, std::size_t link) { (*static_cast<Fn*>(context))(chain, link); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace tr_core::parallel
