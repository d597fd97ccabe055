// The live feed of test runs: the replay buffer and its subscribers.
#include <algorithm>

#include "tr_remote/server.hpp"

namespace tr_remote::server {

namespace {

bool has_type(const Value& event, std::string_view type) {
  const Value& t = tr_core::json::member(event, "type");
  return t.is_string() && t.get_ref<const std::string&>() == type;
}

}  // namespace

LiveFeed::LiveFeed() : channel_(tr_core::broadcast::channel<Value>(kCapacity)) {}

void LiveFeed::publish(const Value& event) {
  std::lock_guard hold(mutex_);
  if (has_type(event, "saved")) {
    saved_ = true;
  } else if (has_type(event, "frame")) {
    const Value& run = tr_core::json::member(event, "run_id");
    std::erase_if(buffer_, [&](const Held& held) {
      if (!has_type(held.event, "frame") || tr_core::json::member(held.event, "run_id") != run) return false;
      bytes_ -= held.bytes;
      return true;
    });
  } else if (has_type(event, "run_start") && saved_) {
    buffer_.clear();
    bytes_ = 0;
    saved_ = false;
  }
  const std::size_t size = tr_core::json::write(event).size();
  buffer_.push_back(Held{event, size, has_type(event, "run_start")});
  bytes_ += size;
  while (bytes_ > kMaxReplayBytes && !buffer_.empty()) {
    auto oldest = std::find_if(buffer_.begin(), buffer_.end(), [](const Held& held) { return !held.run_start; });
    if (oldest == buffer_.end()) oldest = buffer_.begin();
    bytes_ -= oldest->bytes;
    buffer_.erase(oldest);
  }
  channel_.send(event);
}

std::vector<Value> LiveFeed::replay() const {
  std::lock_guard hold(mutex_);
  std::vector<Value> events;
  events.reserve(buffer_.size());
  for (const auto& held : buffer_) events.push_back(held.event);
  return events;
}

tr_core::broadcast::Receiver<Value> LiveFeed::subscribe() const { return channel_.subscribe(); }

}  // namespace tr_remote::server
