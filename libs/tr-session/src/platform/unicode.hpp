#pragma once
// Unicode case mapping for names compared without regard to case, and white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace tr_session::unicode {

// The full lower-case mapping: the simple one, and U+0130 to "i" with a combining dot, the
// one mapping that is longer than its character. Bytes that are not UTF-8 stay as they are.
std::string lower(std::string_view text);

// Byte length of the Unicode white-space character (White_Space) at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i);

}  // namespace tr_session::unicode
