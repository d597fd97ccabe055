#pragma once
// A multi-producer, multi-consumer broadcast channel of bounded room: every
// receiver gets every value sent after it subscribed, in send order. The
// channel keeps the newest `capacity` values; a receiver that falls further
// behind loses the oldest ones and is told how many it missed. A value sent
// while no receiver exists is dropped.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

namespace tr_core::broadcast {

// The receiver fell behind: this many values were lost before the next one it gets.
struct Lagged {
  std::uint64_t missed;
};
// Every sender is gone and the receiver has read everything.
struct Closed {};

template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct State {
  explicit State(std::size_t room) : capacity(room == 0 ? 1 : room) {}
  std::mutex mutex;
  std::condition_variable_any arrived;  // waits also end on a stop request
  const std::size_t capacity;
  std::deque<T> values;     // the newest values, at most `capacity`
  std::uint64_t first = 0;  // sequence number of values.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t next() const { return first + values.size(); }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (--state_->senders == 0) state_->arrived.notify_all();
  }

  // Sends to every current receiver; false (the value dropped) when there is none.
  bool send(T value) const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (state_->receivers == 0) return false;
    state_->values.push_back(std::move(value));
    if (state_->values.size() > state_->capacity) {
      state_->values.pop_front();
      ++state_->first;
    }
    state_->arrived.notify_all();
    return true;
  }

  // A receiver that gets the values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->receivers;
  }

 private:
  template <typename U>
  friend Sender<U> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) { add(); }
  void add() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  using Item = std::variant<T, Lagged, Closed>;

  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard<std::mutex> guard(state_->mutex);
    --state_->receivers;
  }

  // The next value, waiting for one; Lagged once after values were lost,
  // Closed when nothing more can come.
  Item recv() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->arrived.wait(lock, [&] { return next_ < state_->next() || state_->senders == 0; });
    return take();
  }

  // Like recv, but nothing once a stop is requested.
  std::optional<Item> recv(const std::stop_token& stop) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->arrived.wait(lock, stop, [&] { return next_ < state_->next() || state_->senders == 0; })) {
      return std::nullopt;
    }
    return take();
  }

  // Like recv, but nothing when no value is waiting and a sender still exists.
  std::optional<Item> try_recv() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (next_ >= state_->next() && state_->senders != 0) return std::nullopt;
    return take();
  }

 private:
  friend class Sender<T>;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    ++state_->receivers;
    next_ = state_->next();
  }

  // Called with the lock held.
  Item take() {
    if (next_ < state_->first) {
      Lagged lagged{state_->first - next_};
      next_ = state_->first;
      return lagged;
    }
    if (next_ < state_->next()) return state_->values[static_cast<std::size_t>(next_++ - state_->first)];
    return Closed{};
  }

  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t next_ = 0;
};

// A new channel keeping the newest `capacity` values; more senders and the
// receivers are made from the one returned.
template <typename T>
Sender<T> channel(std::size_t capacity) {
  return Sender<T>(std::make_shared<detail::State<T>>(capacity));
}

}  // namespace tr_core::broadcast
