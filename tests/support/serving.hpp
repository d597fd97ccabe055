// An httplib server, bound beforehand, served on a thread of its own until the end of a scope.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include <httplib.h>

namespace tr_test {

// Stops and joins the server when it goes, an assertion's early return included. It starts only once the server
// listens: httplib loses a stop() that comes before its listen loop runs, and the join would wait for good.
class Serving {
 public:
  explicit Serving(httplib::Server& server) : server_(server), thread_([this] { listen(); }) {
    while (!server_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() {
    server_.stop();
    thread_.join();
  }

 private:
  void listen() {
    server_.listen_after_bind();
    ended_ = true;
  }

  httplib::Server& server_;
  std::atomic<bool> ended_ = false;
  std::thread thread_;
};

}  // namespace tr_test
