// The order of a folder's entries.
#include <algorithm>
#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

#include "tr_session/workspace.hpp"

namespace tr_session::workspace {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits a name into maximal runs of digits and of other bytes: "a10b" gives "a", "10", "b". The
// parts are views into `name`, which must outlive them. No run is empty, and an empty name gives
// no runs.
std::vector<std::string_view> runs(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // `i` goes one past the last byte so that the final run is pushed too.
  for (std::size_t i = 1; i <= name.size(); ++i) {
    if (i == name.size() || is_digit(name[i]) != is_digit(name[start])) {
      out.push_back(name.substr(start, i - start));
      start = i;
    }
  }
  return out;
}

void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// The full lower-case mapping: the simple one, and U+0130 to "i" with a combining dot, the
// one mapping that is longer than its character. Bytes that are not UTF-8 stay as they are.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that can't be decoded is copied alone, so the loop moves on by at least one byte each
    // time.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    if (cp == 0x130) {
      out += "i\xCC\x87";
    } else {
      append_utf8(out, utf8proc_tolower(cp));
    }
    p += n;
    left -= n;
  }
  return out;
}

std::strong_ordering bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Numbers are compared as text, so no length overflows. Needs non-empty runs because of front().
std::strong_ordering compare_runs(std::string_view a, std::string_view b) {
  if (is_digit(a.front()) && is_digit(b.front())) {
    // A run of zeros only gives npos here; min cuts that to the size, so "000" becomes empty and
    // equals "0".
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() <=> b.size();
    return bytes(a, b);
  }
  return bytes(lower(a), lower(b));
}

}  // namespace

// The first differing run decides: "file2" sorts before "file10" because "2" has fewer digits than
// "10".
std::strong_ordering natural_cmp(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> ra = runs(a);
  const std::vector<std::string_view> rb = runs(b);
  const std::size_t common = std::min(ra.size(), rb.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::strong_ordering c = compare_runs(ra[i], rb[i]);
    if (c != std::strong_ordering::equal) return c;
  }
  if (ra.size() != rb.size()) return ra.size() <=> rb.size();
  // "A" and "a", or "01" and "1", tie run by run; the raw bytes settle it, so only identical names
  // are equal.
  return bytes(a, b);
}

std::strong_ordering entry_order(const Entry& a, const Entry& b) {
  // Folders come before everything else, whatever the names.
  if (a.dir != b.dir) return a.dir ? std::strong_ordering::less : std::strong_ordering::greater;
  return natural_cmp(a.name, b.name);
}

}  // namespace tr_session::workspace
