/*
 * Joins the text of an answer's content blocks in order, passing over blocks without one; anything
 * but an array gives empty text.
 */
#include "tr_memory/llm.hpp"

#include <nlohmann/json.hpp>

namespace tr_memory::llm {

std::string reply_text(const nlohmann::json& content) {
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    auto it = block.find("text");
    if (it != block.end() && it->is_string()) out += it->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace tr_memory::llm
