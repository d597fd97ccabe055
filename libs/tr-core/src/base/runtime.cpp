#include "tr_core/base/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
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
  // The blocking work: jobs not yet taken, its threads, how many of them wait for a job, and
  // those that ended after waiting kIdle for one, still to be joined.
  std::deque<std::function<void()>> jobs;
  std::list<std::thread> blocking;
  std::size_t idle = 0;
  std::condition_variable wake;
  std::vector<std::thread> ended;
};

namespace {
constexpr auto kIdle = std::chrono::seconds(5);
}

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
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    ended.swap(impl_->ended);
    impl_->jobs.push_back(std::move(f));
    // Every job not taken yet has an idle thread of its own, or a new one.
    if (impl_->idle >= impl_->jobs.size()) {
      impl_->wake.notify_one();
    } else {
      // The new thread reads its place in the list only under the lock, once it is set.
      auto self = impl_->blocking.emplace(impl_->blocking.end());
      *self = std::thread([this, self] {
        CurrentScope scope(this);
        std::unique_lock held(impl_->mutex);
        while (true) {
          ++impl_->idle;
          const bool woken =
              impl_->wake.wait_for(held, kIdle, [this] { return impl_->stopped || !impl_->jobs.empty(); });
          --impl_->idle;
          if (impl_->stopped) return;
          if (!woken) {
            impl_->ended.push_back(std::move(*self));
            impl_->blocking.erase(self);
            return;
          }
          std::function<void()> job = std::move(impl_->jobs.front());
          impl_->jobs.pop_front();
          held.unlock();
          job();
          job = nullptr;
          held.lock();
        }
      });
    }
  }
  for (auto& t : ended) t.join();
}

void Runtime::shutdown() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->guard.reset();
    impl_->io.stop();
    threads.swap(impl_->workers);
    for (auto& t : impl_->blocking) threads.push_back(std::move(t));
    impl_->blocking.clear();
    for (auto& t : impl_->ended) threads.push_back(std::move(t));
    impl_->ended.clear();
    dropped.swap(impl_->jobs);
    impl_->wake.notify_all();
  }
  for (auto& t : threads) t.join();
}

Runtime* Runtime::current() { return current_runtime; }

}  // namespace tr_core::runtime
