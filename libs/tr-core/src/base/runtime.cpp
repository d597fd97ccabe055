#include "tr_core/base/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace tr_core::runtime {

namespace {
thread_local Runtime* current_runtime = nullptr;
}

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::vector<std::thread> workers;
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    impl_->workers.emplace_back([this] {
      current_runtime = this;
      impl_->io.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::block_on(std::function<void()> f) {
  std::packaged_task<void()> task(std::move(f));
  auto done = task.get_future();
  asio::post(impl_->io, [&task] { task(); });
  done.get();
}

void Runtime::shutdown() {
  if (impl_->workers.empty()) return;
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& w : impl_->workers)
    if (w.joinable()) w.join();
  impl_->workers.clear();
}

Runtime* Runtime::current() { return current_runtime; }

}  // namespace tr_core::runtime
