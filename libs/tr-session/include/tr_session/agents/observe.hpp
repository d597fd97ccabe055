#pragma once
// Lessons from a turn: a shell command that failed and a later command of the same kind
// that worked.
#include <string>
#include <string_view>
#include <vector>

#include "tr_session/agents/chat.hpp"

namespace tr_session::observe {

// The lessons of the items, in the order found, without repeats.
std::vector<std::string> lessons(const std::vector<chat::ChatItem>& items);
// The note that goes ahead of the next message; `lessons` is not empty.
std::string offer(const std::vector<std::string>& lessons);
// "program first-argument" of the command's first real segment.
std::string command_key(std::string_view command);

}  // namespace tr_session::observe
