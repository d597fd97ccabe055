#pragma once
// Base64 with the standard alphabet and canonical padding.
#include <optional>
#include <string>
#include <string_view>

namespace tr_core::base64 {

std::string encode(std::string_view bytes);
// Nothing when the text is not canonical standard Base64 as a whole.
std::optional<std::string> decode(std::string_view text);

}  // namespace tr_core::base64
