/*
 * Picks usable values out of loosely shaped JSON, skipping what does not fit instead of failing.
 */
#include "tr_session/kiro.hpp"

#include "tr_core/legacy.hpp"

namespace tr_session::kiro {

// The views point into the strings held by elements, so that JSON must outlive them and stay
// unchanged while they are used.
std::vector<std::string_view> text_pieces(const nlohmann::json& elements) {
  std::vector<std::string_view> pieces;
  if (!elements.is_array()) return pieces;
  for (const auto& element : elements) {
    if (!element.is_object()) continue;
    auto text = element.find("text");
    if (text != element.end() && text->is_string()) pieces.emplace_back(text->get_ref<const std::string&>());
  }
  return pieces;
}

std::vector<std::string> legacy_env_keys(const nlohmann::json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (tr_core::legacy::new_env_name(it.key())) keys.push_back(it.key());
  }
  return keys;
}

}  // namespace tr_session::kiro
