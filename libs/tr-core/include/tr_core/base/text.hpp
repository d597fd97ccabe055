#pragma once
// Small text helpers shared across the system.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The lines of the text, split at line feeds, each without a carriage return before its line feed;
// a final line feed ends the last line and starts none.
std::vector<std::string_view> split_lines(std::string_view text);

// Reads exactly n ASCII digits at pos as a number into value; false (value
// untouched) when the text is too short or a character is not a digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value);

// Appends the UTF-8 encoding of a code point (the caller passes a valid one).
void append_utf8(std::string& out, char32_t cp);

// True for letters and numbers of any script (Unicode categories L* and N*).
bool letter_or_number(char32_t cp);

// A text as messages repeat a caller's word, name or id: in double quotes,
// with quotes, backslashes and control characters escaped by a backslash.
std::string debug_quote(std::string_view s);

// How `printable` writes the characters it escapes.
enum class Escapes {
  // Human-readable output: C0 controls other than line feed and tab, DEL, and stray
  // bytes 0x80-0x9F that belong to no valid UTF-8 sequence become "\x1b" (two
  // lower-case hex digits); C1 controls (U+0080-U+009F, valid UTF-8) become "\u009b".
  text,
  // JSON text as the writer makes it (control characters only inside strings, line
  // feeds between tokens): the same characters become JSON escapes ("\u001b",
  // "\u009b"), which read back as the same text; stray bytes become "\ufffd".
  json,
};

// Text from the store or from outside, made safe to print on a terminal: nothing
// it holds can move the cursor, change modes or talk to the terminal (OSC 52 and
// the like). Line feeds, tabs, backslashes and all other characters stay as they
// are, so "\x1b" in the output may also be those four characters typed.
std::string printable(std::string_view s, Escapes form = Escapes::text);

// "%XX" decoded to its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

// An error on one line: its first line and the indented lines that list its parts (one
// per model tried), joined by "; " (by a space after a line that ends with ":").
std::string error_line(std::string_view text);

}  // namespace tr_core::text
