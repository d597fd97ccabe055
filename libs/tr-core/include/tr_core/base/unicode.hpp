#pragma once
// Unicode helpers: code point iteration, the alphanumeric and white-space
// tests, and full lower-casing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/text.hpp"

namespace tr_core::unicode {

// One decoded character: the code point (U+FFFD for an invalid byte) and its byte length.
struct Decoded {
  char32_t cp;
  std::size_t len;
};

// Decodes the character at byte offset i; an invalid sequence gives U+FFFD of length 1.
Decoded decode(std::string_view s, std::size_t i);

using tr_core::text::append_utf8;

// Alphabetic or numeric (Nd, Nl, No) in the Unicode sense.
bool is_alnum(char32_t cp);

// A letter (general category L) or a letter number (Nl).
bool is_alpha(char32_t cp);

// Unicode white space (the White_Space property).
bool is_space(char32_t cp);

// Byte length of the white-space character at s[i], or 0 (also past the end).
std::size_t space_at(std::string_view s, std::size_t i);

// Full Unicode lower-casing (İ gives i + U+0307, a word-final Σ gives ς).
std::string lower(std::string_view s);

// Lower case with each right single quotation mark written as a plain apostrophe.
std::string folded(std::string_view s);

// The runs of characters between Unicode white space.
std::vector<std::string_view> words(std::string_view s);

// Lower-cases the ASCII letters A to Z only.
using tr_core::text::ascii_lower;

// Number of Unicode scalar values (an invalid byte counts as one).
std::size_t char_count(std::string_view s);

// The first n characters, never splitting one; the whole text when shorter.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace tr_core::unicode
