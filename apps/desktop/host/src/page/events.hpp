#pragma once
// Host-to-page events fanned out to readers (the test bridge's /events): each
// reader gets every event in emit order; one that falls more than kMaxBehind
// events behind is marked lagged and gets nothing more.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tr_desktop_lib {

struct Event {
  std::string name;
  std::string json;  // the payload as compact JSON
};

class Events {
 public:
  static constexpr std::size_t kMaxBehind = 1024;

  class Reader {
   public:
    // The next event, waiting at most `limit`; nothing on time-out.
    // `lagged()` tells whether the reader fell behind and is done.
    std::optional<Event> next(std::chrono::milliseconds limit);
    bool lagged();

   private:
    friend class Events;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> queue_;
    bool lagged_ = false;
  };

  std::shared_ptr<Reader> subscribe();
  void unsubscribe(const std::shared_ptr<Reader>& reader);
  void emit(const Event& event);

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<Reader>> readers_;
};

}  // namespace tr_desktop_lib
