#pragma once
// Values a long-lived process parses again and again (the memory service reads the same
// learnings for request after request), kept by the exact text they were parsed from.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tr_memory::kept_parse {

inline constexpr std::size_t kLimit = 4096;

// What `parse` gives for `text`, the same value again for the same text: at most kLimit
// values are kept, all dropped at once when one more would pass it. A parse that throws
// keeps nothing. `Tag` gives each kind of value its own store.
template <class Tag, class T, class Parse>
T parsed(std::string_view text, Parse parse) {
  static std::mutex lock;
  static std::unordered_map<std::string, T> values;
  std::string key(text);
  {
    const std::lock_guard hold(lock);
    if (const auto it = values.find(key); it != values.end()) return it->second;
  }
  T value = parse(text);
  const std::lock_guard hold(lock);
  if (values.size() >= kLimit) values.clear();
  values.emplace(std::move(key), value);
  return value;
}

}  // namespace tr_memory::kept_parse
