/*
 * Checks, repairs, trims, splits and escapes byte strings, mostly read as UTF-8. Validation,
 * repair, Unicode trimming and printable rest on two private helpers: sequence_length tells
 * whether a valid sequence starts at a position, and decode_at turns it into a code point, so
 * decode_at may run only after a non-zero length. Functions that return string_view point into the
 * caller's text, which must outlive the result; those that return std::string make a copy. Nothing
 * here keeps state between calls.
 */
#include "tr_core/base/text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <utf8proc.h>

#include "tr_core/base/unicode.hpp"

namespace tr_core::text {

namespace {

// The high bit of each of eight bytes: set in none of them when all eight are ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The eight bytes from s[i], in memory order.
std::uint64_t word_at(std::string_view s, size_t i) {
  // The caller must make sure that i + 8 is within the string. Copying with memcpy allows any
  // alignment.
  std::uint64_t w = 0;
  std::memcpy(&w, s.data() + i, 8);
  return w;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Needs i to be inside the string.
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // Bytes left from i on; each branch compares it before reading further, so a sequence cut off by
  // the end gives 0 and is not read past.
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Reached by stray continuation bytes (80 to BF) and by C0, C1 and F5 to FF, which start no
  // valid sequence.
  return 0;
}

// Trusts len to come from sequence_length and checks nothing itself. The bytes E2 82 AC with len 3
// give 0x2000 | 0x80 | 0x2C = U+20AC.
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Fast path for plain ASCII. Here i is at the start of a character, so skipping eight ASCII
    // bytes cannot split one; a single high bit sends the block to the check below, one sequence
    // at a time.
    if (i + 8 <= s.size() && (word_at(s, i) & kHighBits) == 0) {
      i += 8;
      continue;
    }
    size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = sequence_length(s, i);
    // The bytes E2 82 41 give one U+FFFD and then "A": 82 is swallowed together with E2, and 41
    // starts afresh. The replacement takes three bytes, so the result can outgrow the reserved
    // size.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal invalid prefix: one byte, plus following continuation bytes of a truncated sequence.
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && sequence_length(s, i) == 0) ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// A newline ends a line and does not start another: "a\n" gives one line, "a\r\n\nb" gives "a", ""
// and "b", and empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // A last line without a newline is kept as it is, even with a carriage return at its end.
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // Cannot fail, because the search above has already found a character to keep.
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Invalid bytes count as visible text, so trimming stops at them and never drops them.
std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = sequence_length(s, begin);
    if (len == 0 || !unicode::is_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  // A visible ASCII character last is never white space nor part of a longer character.
  if (begin < s.size() && s.back() > ' ' && s.back() < '\x7f') return s.substr(begin);
  // Walks forward because a sequence is recognised from its first byte. For "a b " the mark
  // last_non_space moves to 1 after "a" and to 3 after "b", and the final space is cut. Text of
  // white space alone leaves begin at the end and gives an empty view.
  size_t end = begin;
  size_t last_non_space = begin;
  while (end < s.size()) {
    size_t len = sequence_length(s, end);
    // An invalid byte is stepped over singly and, by the test below, counts as text.
    if (len == 0) len = 1;
    bool space = sequence_length(s, end) != 0 && unicode::is_space(decode_at(s, end, len));
    end += len;
    if (!space) last_non_space = end;
  }
  return s.substr(begin, last_non_space - begin);
}

// Works byte by byte. Bytes from 0x80 up pass unchanged, so UTF-8 characters stay whole and
// invalid bytes are not repaired.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

// Picks the shortest form by range; U+00E9 becomes C3 A9. The value is not checked, so the caller
// must pass a real code point: a surrogate or a number above U+10FFFF would be written as invalid
// UTF-8.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Goes by Unicode general category, so digits and letters of other scripts count, while combining
// marks, punctuation and symbols do not.
bool letter_or_number(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Reads exactly n ASCII digits at pos, with no sign or space allowed. On failure value is left
// untouched. Keep n at nine or less, so that the number fits a 32-bit int.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  // Written as a subtraction because pos + n could wrap around for a huge n.
  if (pos > s.size() || n > s.size() - pos) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  value = v;
  return true;
}

// Escapes control characters other than newline and tab, and deals with invalid bytes. Quotes and
// backslashes pass unchanged in both forms, so this does not turn plain text into a JSON string.
std::string printable(std::string_view s, Escapes form) {
  const bool json = form == Escapes::json;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = sequence_length(s, i);
    // A byte that lands here is 0x80 or higher, since ASCII is always a valid sequence. In the
    // text form 9B becomes \x9b, while FF is passed on as it is.
    if (len == 0) {
      // A byte of no valid sequence: JSON cannot carry it; as text only C1's range is harmful.
      if (json)
        out += "\\ufffd";
      else if (c <= 0x9f)
        out += fmt::format("\\x{:02x}", c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    const uint32_t cp = decode_at(s, i, len);
    const bool control = (cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7f && cp <= 0x9f);
    if (!control)
      out.append(s.substr(i, len));
    else if (json || cp >= 0x80)
      out += fmt::format("\\u{:04x}", cp);
    else
      out += fmt::format("\\x{:02x}", cp);
    i += len;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  size_t i = 0;
  // Eight bytes at a time: 0x20 added to each byte from 'A' to 'Z'.
  for (; i + 8 <= out.size(); i += 8) {
    const std::uint64_t w = word_at(out, i);
    // With the high bits cleared, a byte is at most 0x7f and the sums below at most 0xbe, so
    // nothing carries into the next byte. Each byte is handled alone, which makes the result
    // independent of byte order.
    const std::uint64_t low = w & ~kHighBits;
    // 'A' is 0x41, and 0x41 + 0x3f = 0x80 just sets the high bit; '@' stops at 0x7f.
    const std::uint64_t from_a = low + 0x3f3f3f3f3f3f3f3full;  // high bit: at least 'A'
    // 'Z' is 0x5a, and 0x5a + 0x25 = 0x7f leaves the high bit clear; '[' reaches 0x80.
    const std::uint64_t past_z = low + 0x2525252525252525ull;  // high bit: past 'Z'
    // The term ~w drops bytes that had their high bit set, so parts of UTF-8 characters are not
    // changed.
    const std::uint64_t upper = from_a & ~past_z & ~w & kHighBits;
    // The mark 0x80 shifted right by two is 0x20, the bit that separates the cases. Capitals have
    // it clear, so an OR is enough: 0x41 becomes 0x61.
    const std::uint64_t lowered = w | (upper >> 2);
    std::memcpy(out.data() + i, &lowered, 8);
  }
  // Handles the last bytes, seven at most, one by one.
  for (; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

namespace {
// Returns -1 for anything that is not a hexadecimal digit, which percent_decode tests for.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A malformed escape such as "%zz"
// is copied as it stands, and "+" is not turned into a space. The result may hold any bytes, NUL
// and invalid UTF-8 included.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text; a "%4" at the end is copied literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own step passes the third character of the escape.
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

namespace {

std::string line_of(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  // The carriage return is dropped only when a newline followed the line, which is the case when
  // line is shorter than text.
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// Folds a message and its indented detail lines into one line: "cannot load x:\n  no file\n  gave
// up" becomes "cannot load x: no file; gave up".
std::string error_line(std::string_view text) {
  std::string line = line_of(text);
  for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    const std::string_view rest = text.substr(nl + 1);
    // The first line not indented by two spaces ends the message; what follows it is ignored.
    if (!rest.starts_with("  ")) break;
    const std::string part = line_of(rest.substr(2));
    // Skipped before the separator is added, so a blank detail line leaves no stray "; ".
    if (part.empty()) continue;
    line += line.ends_with(':') ? " " : "; ";
    line += part;
  }
  return line;
}

}  // namespace tr_core::text
