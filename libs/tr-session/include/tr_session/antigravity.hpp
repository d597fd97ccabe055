#pragma once
// Antigravity's conversation files.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tr_session/chat.hpp"

namespace tr_session::antigravity {

// <home>/.gemini/<variant>/brain/<id>/.system_generated/logs/transcript.jsonl: the first
// variant that has it, else the "antigravity-cli" one; nothing for an unsafe id or no home.
std::optional<std::filesystem::path> transcript_path(std::string_view id);
// The body of one transcript step: its lines without the leading "Created At: " and
// "Completed At: " lines. Views into `text`.
std::vector<std::string_view> step_body_lines(std::string_view text);

// The part of a "USER_INPUT" step's content that holds the user's request: inside
// <USER_REQUEST>, else before <ADDITIONAL_METADATA>, else all of it. A view into `content`.
std::string_view user_request(std::string_view content);
// The chat items of a transcript's text (whole, or a tail cut at a line start), in order;
// lines that cannot be read are passed over.
std::vector<chat::ChatItem> parse_transcript(std::string_view text);

}  // namespace tr_session::antigravity
