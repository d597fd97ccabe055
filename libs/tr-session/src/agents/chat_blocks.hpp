#pragma once
// The content blocks of Claude Code's messages as chat items; shared by the streamed output
// and the transcripts.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_session/agents/chat.hpp"

namespace tr_session::chat {

// The text and tool_use items of an assistant message's content blocks, in block order.
void append_assistant_blocks(const nlohmann::json& content, std::vector<ChatItem>& out);
// The tool_result items among the elements of a message's content list, in list order.
std::vector<ChatItem> tool_result_items(const nlohmann::json& elements);
// The tool names of a result line's permission denials, in list order.
std::vector<std::string> denied_tool_names(const nlohmann::json& elements);
// message.content of a line or record; null when it has none.
const nlohmann::json& message_content(const nlohmann::json& record);

}  // namespace tr_session::chat
