#pragma once
// Antigravity's conversation files.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tr_session::antigravity {

// <home>/.gemini/<variant>/brain/<id>/.system_generated/logs/transcript.jsonl: the first
// variant that has it, else the "antigravity-cli" one; nothing for an unsafe id or no home.
std::optional<std::filesystem::path> transcript_path(std::string_view id);
// The body of one transcript step: its lines without the leading "Created At: " and
// "Completed At: " lines. Views into `text`.
std::vector<std::string_view> step_body_lines(std::string_view text);

}  // namespace tr_session::antigravity
