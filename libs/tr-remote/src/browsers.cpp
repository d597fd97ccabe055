// The registry of remote browsers: attachments, call numbers, answers and time limits.
#include "tr_remote/browsers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <vector>

#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"

namespace tr_remote::browsers {

namespace detail {

struct CallQueue {
  std::mutex mutex;
  std::condition_variable_any arrived;
  std::deque<Value> calls;
  bool sender = true;
  bool receiver = true;
};

}  // namespace detail

namespace {

constexpr std::size_t kMaxName = 80;
constexpr std::chrono::seconds kDefaultLimit{60};
constexpr std::uint64_t kMaxLimit = 600;

bool same_ascii_case(std::string_view a, std::string_view b) {
  return tr_core::text::ascii_lower(a) == tr_core::text::ascii_lower(b);
}

Value failure(const std::exception& e) { return Value{{"error", tr_core::Error::from(e).chain(": ")}, {"ok", false}}; }

}  // namespace

std::optional<Value> CallReceiver::recv(const std::stop_token& stop) {
  std::unique_lock lock(queue_->mutex);
  if (!queue_->arrived.wait(lock, stop, [&] { return !queue_->calls.empty() || !queue_->sender; })) return std::nullopt;
  if (queue_->calls.empty()) return std::nullopt;
  Value call = std::move(queue_->calls.front());
  queue_->calls.pop_front();
  return call;
}

CallReceiver::~CallReceiver() {
  if (!queue_) return;
  std::lock_guard hold(queue_->mutex);
  queue_->receiver = false;
  queue_->calls.clear();
}

bool CallSender::send(Value call) const {
  std::lock_guard hold(queue_->mutex);
  if (!queue_->receiver) return false;
  queue_->calls.push_back(std::move(call));
  queue_->arrived.notify_all();
  return true;
}

CallSender& CallSender::operator=(CallSender&& other) noexcept {
  CallSender gone(std::move(*this));
  queue_ = std::move(other.queue_);
  return *this;
}

CallSender::~CallSender() {
  if (!queue_) return;
  std::lock_guard hold(queue_->mutex);
  queue_->sender = false;
  queue_->arrived.notify_all();
}

std::pair<CallSender, CallReceiver> call_channel() {
  auto queue = std::make_shared<detail::CallQueue>();
  return {CallSender(queue), CallReceiver(queue)};
}

std::string pick(const Browsers& browsers, std::optional<std::string_view> wanted) {
  if (wanted) {
    wanted = tr_core::text::trim_unicode(*wanted);
    if (wanted->empty()) wanted.reset();
  }
  if (wanted) {
    if (browsers.find(*wanted) != browsers.end()) return std::string(*wanted);
    std::vector<std::string> named;
    for (const auto& [id, browser] : browsers) {
      if (same_ascii_case(browser.name, *wanted)) named.push_back(id);
    }
    if (named.size() == 1) return named.front();
    if (named.empty()) tr_core::fail("no connected browser is called `{}`", *wanted);
    tr_core::fail("several browsers are called `{}`; use its id", *wanted);
  }
  if (browsers.size() == 1) return browsers.begin()->first;
  if (browsers.empty()) {
    tr_core::fail(
        "no browser is connected. Install the Tallowreach extension in the browser, and pair it with the code from "
        "Tallowreach → Settings → Phone");
  }
  tr_core::fail("{} browsers are connected; say which with `browser` (see `list`)", browsers.size());
}

std::optional<std::uint64_t> whole_number(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::chrono::seconds call_limit(const Value& timeout_secs) {
  const auto n = whole_number(timeout_secs);
  if (!n) return kDefaultLimit;
  return std::chrono::seconds(std::clamp<std::uint64_t>(*n, 1, kMaxLimit));
}

std::shared_ptr<RemoteBrowsers> RemoteBrowsers::create() { return std::make_shared<RemoteBrowsers>(); }

std::pair<std::uint64_t, CallReceiver> RemoteBrowsers::attach(std::string_view id, std::string_view label,
                                                              Value description) {
  auto [calls, receiver] = call_channel();
  const std::uint64_t token = take_number();
  const std::string name(tr_core::unicode::first_chars(tr_core::text::trim_unicode(label), kMaxName));
  Attached replaced{name, std::move(description), std::move(calls), token};
  {
    std::lock_guard hold(mutex_);
    auto [it, fresh] = state_.browsers.try_emplace(std::string(id), std::move(replaced));
    // The entry it replaces goes after the lock is released: its calls end there.
    if (!fresh) std::swap(it->second, replaced);
  }
  return {token, std::move(receiver)};
}

void RemoteBrowsers::detach(std::string_view id, std::uint64_t token) {
  std::lock_guard hold(mutex_);
  const auto it = state_.browsers.find(id);
  if (it == state_.browsers.end() || it->second.token != token) return;
  state_.browsers.erase(it);
  for (auto call = state_.pending.begin(); call != state_.pending.end();) {
    if (call->second.browser == id) {
      call->second.reply.set_value(tr_core::Error("the browser disconnected"));
      call = state_.pending.erase(call);
    } else {
      ++call;
    }
  }
}

void RemoteBrowsers::answer(std::string_view id, std::uint64_t call, Answer answer) {
  std::lock_guard hold(mutex_);
  const auto it = state_.pending.find(call);
  if (it == state_.pending.end() || it->second.browser != id) tr_core::fail("no such action waiting");
  it->second.reply.set_value(std::move(answer));
  state_.pending.erase(it);
}

Value RemoteBrowsers::list() const {
  std::vector<Value> entries;
  {
    std::lock_guard hold(mutex_);
    for (const auto& [id, browser] : state_.browsers) {
      Value entry = browser.description.is_object() ? browser.description : Value::object();
      entry["id"] = id;
      entry["name"] = browser.name;
      entries.push_back(std::move(entry));
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Value& a, const Value& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  return Value(std::move(entries));
}

RemoteBrowsers::Locked RemoteBrowsers::lock() { return Locked{std::unique_lock(mutex_), state_}; }

Value RemoteBrowsers::call(const Value& request) {
  const std::string action = tr_core::json::text_member(request, "action").value_or("");
  if (action == "list") return Value{{"ok", true}, {"value", {{"browsers", list()}}}};
  const auto wanted = tr_core::json::text_member(request, "browser");
  const bool has_args = request.is_object() && request.contains("args");
  const Value args = has_args ? request["args"] : Value::object();
  const auto limit = call_limit(tr_core::json::member(request, "timeout_secs"));

  std::string browser;
  std::uint64_t number = 0;
  std::future<Answer> reply;
  {
    auto held = lock();
    try {
      browser = pick(held.state.browsers, wanted);
    } catch (const std::exception& e) {
      return failure(e);
    }
    number = take_number();
    std::promise<Answer> promise;
    reply = promise.get_future();
    Value message{{"action", action}, {"args", args}, {"call", number}, {"type", "browser_call"}};
    if (!held.state.browsers.at(browser).calls.send(std::move(message))) {
      return failure(tr_core::Error("the browser disconnected"));
    }
    held.state.pending.emplace(number, Pending{browser, std::move(promise)});
  }

  if (reply.wait_for(limit) != std::future_status::ready) {
    {
      std::lock_guard hold(mutex_);
      state_.pending.erase(number);
    }
    return failure(
        tr_core::Error(fmt::format("the browser ({}) didn't finish `{}` in {}s", browser, action, limit.count())));
  }
  try {
    Answer answer = reply.get();
    if (auto* value = std::get_if<Value>(&answer)) return Value{{"ok", true}, {"value", std::move(*value)}};
    return failure(std::get<tr_core::Error>(answer));
  } catch (const std::future_error&) {
    return failure(tr_core::Error("the browser disconnected"));
  }
}

}  // namespace tr_remote::browsers
