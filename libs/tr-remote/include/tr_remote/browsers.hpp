#pragma once
// The browsers that paired devices offer to this computer, and the calls that
// wait for their answers. The session server attaches, answers and detaches;
// the live socket's "remote_browser" requests go through `call`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"

namespace tr_remote::browsers {

using tr_core::json::Value;

namespace detail {
struct CallQueue;
}

// The receiving side of a browser's calls (an unbounded queue). Dropping it closes the queue, so that sends fail.
class CallReceiver {
 public:
  // The next call, waiting for one; nothing once the sending side is gone and every call was taken, or once a stop
  // is requested.
  std::optional<Value> recv(const std::stop_token& stop = {});

  explicit CallReceiver(std::shared_ptr<detail::CallQueue> queue) : queue_(std::move(queue)) {}
  CallReceiver(CallReceiver&&) noexcept = default;
  CallReceiver& operator=(CallReceiver&&) = delete;
  CallReceiver(const CallReceiver&) = delete;
  CallReceiver& operator=(const CallReceiver&) = delete;
  ~CallReceiver();

 private:
  std::shared_ptr<detail::CallQueue> queue_;
};

// The sending side; dropping it ends the receiver once it has taken every call.
class CallSender {
 public:
  // False when the receiving side is gone.
  bool send(Value call) const;

  explicit CallSender(std::shared_ptr<detail::CallQueue> queue) : queue_(std::move(queue)) {}
  CallSender(CallSender&&) noexcept = default;
  CallSender& operator=(CallSender&&) noexcept;
  CallSender(const CallSender&) = delete;
  CallSender& operator=(const CallSender&) = delete;
  ~CallSender();

 private:
  std::shared_ptr<detail::CallQueue> queue_;
};

std::pair<CallSender, CallReceiver> call_channel();

// What a browser answered: a value, or its error.
using Answer = std::variant<Value, tr_core::Error>;

struct Attached {
  std::string name;   // trimmed, at most 80 characters
  Value description;  // {"agent", "features"} from the session server
  CallSender calls;
  std::uint64_t token = 0;
};

struct Pending {
  std::string browser;
  std::promise<Answer> reply;
};

using Browsers = std::map<std::string, Attached, std::less<>>;

// The id of the browser a call goes to: the wanted id, else the one whose name matches without regard to ASCII
// case, else (none wanted) the only one attached. Called with the state locked.
std::string pick(const Browsers& browsers, std::optional<std::string_view> wanted);

// A JSON integer that is not negative (no fraction or exponent); nothing for any other value.
std::optional<std::uint64_t> whole_number(const Value& v);

// The time limit of a call from its "timeout_secs": a non-negative integer raised to 1 and cut to 600, else 60.
std::chrono::seconds call_limit(const Value& timeout_secs);

class RemoteBrowsers {
 public:
  struct State {
    Browsers browsers;
    std::map<std::uint64_t, Pending> pending;
  };
  // The state under its held mutex.
  struct Locked {
    std::unique_lock<std::mutex> guard;
    State& state;
  };

  static std::shared_ptr<RemoteBrowsers> create();

  // Attaches the device's browser, replacing one it attached before; the token and the receiving side of its calls.
  std::pair<std::uint64_t, CallReceiver> attach(std::string_view id, std::string_view label, Value description);
  // Removes the attachment with that token and fails its waiting calls with "the browser disconnected".
  void detach(std::string_view id, std::uint64_t token);
  // Completes the call sent to this browser; "no such action waiting" for any other.
  void answer(std::string_view id, std::uint64_t call, Answer answer);
  // Every attached browser's description with "id" and "name", sorted by name.
  Value list() const;
  Locked lock();

  // Serves a request {"action", "browser", "args", "timeout_secs"}: {"ok": true, "value": V} or
  // {"error": E, "ok": false}. Waits for the answer, the browser's departure or the time limit.
  Value call(const Value& request);

 private:
  std::uint64_t take_number() { return next_.fetch_add(1); }
  mutable std::mutex mutex_;
  State state_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace tr_remote::browsers
