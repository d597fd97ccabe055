#pragma once
// A lock that waiting holders queue on without occupying a thread: a holder is
// a function that runs once it has the lock and calls the release it is given.
#include <deque>
#include <functional>
#include <mutex>

namespace tr_desktop_lib {

class AsyncLock {
 public:
  using Release = std::function<void()>;
  // Runs `holder` when the lock is free, in the order of the calls: at once on
  // the calling thread when free now, else through `post` when its turn comes.
  using Holder = std::function<void(Release)>;
  explicit AsyncLock(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}

  void lock(Holder holder) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (held_) {
        waiting_.push_back(std::move(holder));
        return;
      }
      held_ = true;
    }
    holder([this] { release(); });
  }

 private:
  void release() {
    Holder next;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (waiting_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    post_([this, next = std::move(next)] { next([this] { release(); }); });
  }

  std::function<void(std::function<void()>)> post_;
  std::mutex mutex_;
  bool held_ = false;
  std::deque<Holder> waiting_;
};

}  // namespace tr_desktop_lib
