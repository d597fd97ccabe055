#pragma once
// The command-line tool's multi-threaded asynchronous runtime: one Asio
// io_context served by a pool of worker threads, with I/O and timers.
#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace tr_core::runtime {

class Runtime {
 public:
  // Starts one worker per hardware thread (at least two).
  Runtime();
  ~Runtime();  // shuts down: stops the io_context and joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();

  // Runs f on a worker thread and waits for it; an exception thrown by f is rethrown here.
  void block_on(std::function<void()> f);

  // Waits for running work, then stops the workers. Called by the destructor too.
  void shutdown();

  // The runtime whose worker is running the caller, or nullptr.
  static Runtime* current();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr_core::runtime
