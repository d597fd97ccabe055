#pragma once
// The session command interface: one command by name with its JSON arguments, run on
// the manager. The page, paired phones and the desktop reach the tabs through it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_session/agents/chat.hpp"
#include "tr_session/manager/manager.hpp"

namespace tr_session::api {

// The command's reply; fails (tr_core::Error) with the command's error text, or
// "unknown session command `{}`".
nlohmann::json dispatch(Manager& manager, std::string_view name, const nlohmann::json& args);

// The text "path" of each element of the reply's "done" list, in order; elements without
// one are passed over, and a reply without a "done" list gives none.
std::vector<std::string> imported_paths(const nlohmann::json& reply);

// Argument readers. An absent key reads as null; arguments that are not an object
// read as null throughout. Each fails with "bad `{key}`", the reason as its cause.
std::string string_arg(const nlohmann::json& args, std::string_view key);
std::optional<std::string> optional_string_arg(const nlohmann::json& args, std::string_view key);
std::optional<std::string> optional_text_arg(const nlohmann::json& args, std::string_view key);
// Absent or null reads as false.
bool flag_arg(const nlohmann::json& args, std::string_view key);
std::vector<std::string> string_list_arg(const nlohmann::json& args, std::string_view key);
// Paths: as the string readers, and refused when they hold a NUL, where the system would
// end the path.
std::string path_arg(const nlohmann::json& args, std::string_view key);
std::optional<std::string> optional_path_arg(const nlohmann::json& args, std::string_view key);
std::vector<std::string> path_list_arg(const nlohmann::json& args, std::string_view key);
// A JSON integer from 0 to 65535; fractions and exponents are refused.
std::uint16_t number_arg(const nlohmann::json& args, std::string_view key);
// "allow", "allow_session" or "deny".
chat::Decision decision_arg(const nlohmann::json& args, std::string_view key);
// The on-conflict policy, passed on unchanged; absent or null reads as "ask".
std::string on_conflict_arg(const nlohmann::json& args, std::string_view key);

}  // namespace tr_session::api
