#pragma once
// Pieces of Kiro's conversation and profile files.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tr_session::kiro {

// The "text" strings of a user message's content elements, in order; views into `elements`.
std::vector<std::string_view> text_pieces(const nlohmann::json& elements);
// The keys of `object` that are former environment variable names, in key order.
std::vector<std::string> legacy_env_keys(const nlohmann::json& object);

}  // namespace tr_session::kiro
