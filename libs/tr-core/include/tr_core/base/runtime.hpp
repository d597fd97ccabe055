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
  // Workers start on the first call to io(): one per hardware thread (at least two).
  Runtime();
  ~Runtime();  // shuts down: stops the io_context and joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();

  // Runs f on the calling thread as part of this runtime (current() returns it meanwhile); an exception thrown by
  // f propagates. Starts no thread by itself.
  void block_on(const std::function<void()>& f);

  // Runs f on a thread for work that blocks (running a program, reading files, waiting for a
  // lock or an answer), so that no call waits for another: an idle such thread takes it, else a
  // new one starts; one idle for a few seconds ends. current() returns this runtime there.
  // Dropped once shut down.
  void spawn_blocking(std::function<void()> f);

  // Stops the io_context, drops the blocking work not begun and joins every thread, after the
  // blocking work under way ends; later calls start none. Called by the destructor too.
  void shutdown();

  // The runtime whose worker or block_on is running the caller, or nullptr.
  static Runtime* current();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr_core::runtime
