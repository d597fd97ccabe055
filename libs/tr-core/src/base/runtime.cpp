#include "tr_core/base/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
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

void Runtime::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->guard.reset();
    impl_->io.stop();
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

Runtime* Runtime::current() { return current_runtime; }

}  // namespace tr_core::runtime
