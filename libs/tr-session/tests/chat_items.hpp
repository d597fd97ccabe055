#pragma once
// Chat items as one JSON array of their written forms, for comparing whole results.
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_session/agents/chat.hpp"

namespace tr_session::chat {

inline nlohmann::json items_json(const std::vector<ChatItem>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace tr_session::chat
