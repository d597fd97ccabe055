#pragma once
// Text pieces the credential finder looks at around separators.
#include <string_view>

namespace tr_memory::secrets {

// The identifier ending right before a separator (blanks and quotes skipped).
std::string_view key_before(std::string_view before);
// The text up to the first white space or quote.
std::string_view header_value(std::string_view after);
// The text up to the first white space, quote, comma, semicolon or ampersand.
std::string_view assigned_value(std::string_view after);

}  // namespace tr_memory::secrets
