#include "tr_core/base/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tr_core::runtime {

namespace {
thread_local Runtime* current_runtime = nullptr;

// Sets current_runtime for a scope and restores the previous value.
class CurrentScope {
 public:
  explicit CurrentScope(Runtime* rt) : previous_(current_runtime) { current_runtime = rt; }
  ~CurrentScope() { current_runtime = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Runtime* previous_;
};
}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::mutex mutex;
  bool started = false;
  bool stopped = false;
  std::vector<std::thread> workers;
  // The blocking work: jobs not yet taken, and the threads that wait for one.
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;
  std::condition_variable wake;
  std::vector<std::thread> blocking;
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->started && !impl_->stopped) {
    impl_->started = true;
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      impl_->workers.emplace_back([this] {
        CurrentScope scope(this);
        impl_->io.run();
      });
    }
  }
  return impl_->io;
}

void Runtime::block_on(const std::function<void()>& f) {
  CurrentScope scope(this);
  f();
}

void Runtime::spawn_blocking(std::function<void()> f) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return;
  impl_->jobs.push_back(std::move(f));
  // Every job not taken yet has an idle thread of its own, or a new one.
  if (impl_->idle >= impl_->jobs.size()) {
    impl_->wake.notify_one();
    return;
  }
  impl_->blocking.emplace_back([this] {
    CurrentScope scope(this);
    std::unique_lock held(impl_->mutex);
    while (true) {
      ++impl_->idle;
      impl_->wake.wait(held, [this] { return impl_->stopped || !impl_->jobs.empty(); });
      --impl_->idle;
      if (impl_->stopped) return;
      std::function<void()> job = std::move(impl_->jobs.front());
      impl_->jobs.pop_front();
      held.unlock();
      job();
      job = nullptr;
      held.lock();
    }
  });
}

void Runtime::shutdown() {
  std::vector<std::thread> workers;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->guard.reset();
    impl_->io.stop();
    workers.swap(impl_->workers);
    for (auto& t : impl_->blocking) workers.push_back(std::move(t));
    impl_->blocking.clear();
    dropped.swap(impl_->jobs);
    impl_->wake.notify_all();
  }
  for (auto& w : workers) w.join();
}

Runtime* Runtime::current() { return current_runtime; }

}  // namespace tr_core::runtime
