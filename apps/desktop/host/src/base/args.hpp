#pragma once
// Reading a page call's named arguments, with the shell's texts for arguments
// that cannot be read.
#include <optional>
#include <string>
#include <string_view>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"

namespace tr_desktop_lib::args {

// "invalid args `{key}` for command `{command}`: {reason}".
tr_core::Error bad_arg(std::string_view command, std::string_view key, const std::string& reason);

// "null", "a boolean", "a string", "a sequence", "a map" or "a number".
std::string_view kind_name(const tr_core::json::Value& v);

// The value under the key; fails for a bytes payload (no args) and an absent key.
const tr_core::json::Value& arg(std::string_view command, const std::optional<tr_core::json::Value>& args,
                                std::string_view key);

std::string text_arg(std::string_view command, const std::optional<tr_core::json::Value>& args, std::string_view key);

bool flag_arg(std::string_view command, const std::optional<tr_core::json::Value>& args, std::string_view key);

// Nothing when the key is absent or null; fails when it is not text.
std::optional<std::string> optional_text_arg(std::string_view command, const std::optional<tr_core::json::Value>& args,
                                             std::string_view key);

}  // namespace tr_desktop_lib::args
