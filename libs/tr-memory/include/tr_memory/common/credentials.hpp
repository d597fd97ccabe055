#pragma once
// The credential finder: whether a text looks like it holds a secret, and of
// which kind. Pure functions over text; the matched value is never copied out.
#include <optional>
#include <string_view>

namespace tr_memory::credentials {

// The kind name of the first rule that fires ("GitHub token", "JWT",
// "private key", "authorization header", "credential" ...), or none.
std::optional<std::string_view> find(std::string_view text);

// A variable reference, template marker, masked value or example text
// ("$TOKEN", "<token>", "****", "your-key", "example123"). Takes a non-empty value.
bool looks_like_placeholder(std::string_view value);

// The identifier ending right before a separator (blanks and quotes skipped).
std::string_view key_before(std::string_view before);
// The text up to the first white space or quote.
std::string_view header_value(std::string_view after);
// The text up to the first white space, quote, comma, semicolon or ampersand.
std::string_view assigned_value(std::string_view after);

}  // namespace tr_memory::credentials
