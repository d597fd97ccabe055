#pragma once
// Small text helpers shared across the system.
#include <cstddef>
#include <string>
#include <string_view>

namespace tr_core::text {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view s);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// The text with ASCII capital letters made small; other bytes as they are.
std::string ascii_lower(std::string_view s);

// Trims ASCII white space (blank, tab, line feed, carriage return, form feed, vertical tab).
std::string_view trim_ascii(std::string_view s);

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view s);

// Reads exactly n ASCII digits at pos as a number into value; false (value
// untouched) when the text is too short or a character is not a digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value);

// Appends the UTF-8 encoding of a code point (the caller passes a valid one).
void append_utf8(std::string& out, char32_t cp);

// A text as messages repeat a caller's word, name or id: in double quotes,
// with quotes, backslashes and control characters escaped by a backslash.
std::string debug_quote(std::string_view s);

}  // namespace tr_core::text
