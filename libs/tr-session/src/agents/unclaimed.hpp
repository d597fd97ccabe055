#pragma once
// Telling which saved session an agent program has just started.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tr_session::agents {

// The id of the item changed last (`when`) at or after `since` whose id is not in `claimed`; among equal times the
// later in the list.
template <class Item, class When>
std::optional<std::string> newest_unclaimed(const std::vector<Item>& items, When Item::*when, const When& since,
                                            const std::vector<std::string>& claimed) {
  const Item* best = nullptr;
  for (const Item& item : items) {
    if (item.*when < since || std::find(claimed.begin(), claimed.end(), item.id) != claimed.end()) continue;
    if (!best || item.*when >= best->*when) best = &item;
  }
  if (!best) return std::nullopt;
  return best->id;
}

}  // namespace tr_session::agents
