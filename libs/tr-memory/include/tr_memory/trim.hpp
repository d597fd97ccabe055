#pragma once
// Helpers of the token-saving rewrite of shell commands.
#include <cstddef>
#include <string>
#include <string_view>

namespace tr_memory::trim {

// At most n of the text's ASCII letters, digits, "_" and "-", in order.
std::string clean_id(std::string_view text, std::size_t n);

}  // namespace tr_memory::trim
