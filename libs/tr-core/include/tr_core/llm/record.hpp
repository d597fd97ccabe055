#pragma once
// Reading a record whose wrong values are reported before its missing keys.
#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "tr_core/base/json.hpp"

namespace tr_core::llm::detail {

// Calls read_one(key) for each field. From an object: first the keys present, in
// key order (the order of the value tree), then the absent ones in declaration
// order, so a required one fails there as missing. From a list: in declaration order.
template <class F>
void read_fields(json::Fields& fields, std::span<const std::string_view> names, F&& read_one) {
  if (fields.is_list()) {
    for (auto k : names) read_one(k);
    return;
  }
  std::vector<std::string_view> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  for (auto k : sorted)
    if (fields.has(k)) read_one(k);
  for (auto k : names)
    if (!fields.has(k)) read_one(k);
}

}  // namespace tr_core::llm::detail
