/*
 * Finds a key name by scanning back over the text before a value, and the value by scanning
 * forward; the views returned point into the caller's text.
 */
#include "tr_memory/secrets.hpp"

#include "unicode.hpp"

namespace tr_memory::secrets {

namespace {

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The text up to the first white space or one of the stop bytes.
std::string_view until(std::string_view s, std::string_view stops) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = unicode::decode(s, i);
    // The test below 0x80 keeps the cast from cutting a larger code point down to a stop byte:
    // U+0122 would become 0x22, a double quote.
    if (unicode::is_space(d.cp) || (d.cp < 0x80 && stops.find(static_cast<char>(d.cp)) != std::string_view::npos))
      return s.substr(0, i);
    i += d.len;
  }
  return s;
}

}  // namespace

std::string_view key_before(std::string_view before) {
  std::size_t end = before.size();
  while (end > 0 && (before[end - 1] == ' ' || before[end - 1] == '"' || before[end - 1] == '\'')) --end;
  std::size_t start = end;
  while (start > 0 && ident_char(before[start - 1])) --start;
  return before.substr(start, end - start);
}

std::string_view header_value(std::string_view after) { return until(after, "\"'"); }

std::string_view assigned_value(std::string_view after) { return until(after, "\"',;&"); }

}  // namespace tr_memory::secrets
