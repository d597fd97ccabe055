#pragma once
// What a caller asks a language model for and what one backend answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/json.hpp"

namespace tr_core::llm {

// What a model call is for; steers the backend order and the Claude model.
enum class Purpose : std::uint8_t { plan, reflect, classify, summarize, test_plan, visual_check };

// "plan", "reflect", "classify", "summarize", "test_plan", "visual_check".
std::string_view to_string(Purpose purpose);

// Who produced an answer. `cache` marks a plan reused from a stored template;
// no backend answers to it.
enum class BackendKind : std::uint8_t { local, claude, cache };

// "local", "claude", "cache".
std::string_view to_string(BackendKind kind);

struct Request {
  Purpose purpose = Purpose::plan;
  std::string system;
  std::string prompt;
  std::vector<std::string> images;  // PNG screenshots as standard base64; only Claude gets them
  json::Value schema;               // the JSON Schema the answer must follow
  std::uint32_t max_tokens = 0;
};

struct Reply {
  json::Value value;  // the parsed answer
  std::string model;  // the model that answered
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
};

// The JSON value in a model's reply text: the part after the last "</think>",
// trimmed, without a surrounding Markdown code fence. Throws tr_core::Error
// "model output is not valid JSON: {}" with the reader's message.
json::Value parse_json_text(std::string_view text);

}  // namespace tr_core::llm
