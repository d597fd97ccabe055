#pragma once
// Keeps a secret out of text that came back from a service before it is shown.
#include <string>
#include <string_view>

#include "tr_core/base/error.hpp"

namespace tr_core::redact {

inline constexpr std::string_view kMark = "[redacted]";

// The text with every occurrence of the secret replaced by "[redacted]". Letters
// match in either case, and each character of the secret may also appear
// JSON-escaped ("\u0041", "\/") or percent-encoded ("%41"), in any mix.
// An empty secret leaves the text as it is.
std::string text(std::string_view text, std::string_view secret);

// The error with its message and every cause passed through text().
Error error(const Error& e, std::string_view secret);

}  // namespace tr_core::redact
