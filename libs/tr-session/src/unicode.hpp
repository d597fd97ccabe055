#pragma once
// Unicode case mapping for names compared without regard to case.
#include <string>
#include <string_view>

namespace tr_session::unicode {

// The full lower-case mapping: the simple one, and U+0130 to "i" with a combining dot, the
// one mapping that is longer than its character. Bytes that are not UTF-8 stay as they are.
std::string lower(std::string_view text);

}  // namespace tr_session::unicode
