/*
 * Passes events from emit to any number of readers, each with its own queue, which next empties in
 * order. emit locks the reader list first and then one reader at a time; code that needs both
 * locks must keep that order.
 */
#include "page/events.hpp"

namespace tr_desktop_lib {

std::optional<Event> Events::Reader::next(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return lagged_ || !queue_.empty(); });
  // None means either a timeout or a lagged reader; lagged() tells them apart.
  if (lagged_ || queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

bool Events::Reader::lagged() {
  std::lock_guard<std::mutex> guard(mutex_);
  return lagged_;
}

std::shared_ptr<Events::Reader> Events::subscribe() {
  auto reader = std::make_shared<Reader>();
  std::lock_guard<std::mutex> guard(mutex_);
  readers_.push_back(reader);
  return reader;
}

void Events::unsubscribe(const std::shared_ptr<Reader>& reader) {
  std::lock_guard<std::mutex> guard(mutex_);
  readers_.remove(reader);
}

void Events::emit(const Event& event) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& r : readers_) {
    {
      std::lock_guard<std::mutex> reader_guard(r->mutex_);
      if (r->lagged_) continue;
      if (r->queue_.size() >= kMaxBehind) {
        // A reader this far behind loses its whole queue and gets nothing more, which bounds
        // memory and never makes emit wait for it.
        r->lagged_ = true;
        r->queue_.clear();
      } else {
        r->queue_.push_back(event);
      }
    }
    r->cv_.notify_all();
  }
}

}  // namespace tr_desktop_lib
