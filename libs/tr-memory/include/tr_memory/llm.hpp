#pragma once
// Reading model replies.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tr_memory::llm {

// The "text" strings of the content blocks, joined without separator.
std::string reply_text(const nlohmann::json& content);

}  // namespace tr_memory::llm
