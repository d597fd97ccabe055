// The order of a folder's entries.
#include <algorithm>
#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/unicode.hpp"
#include "tr_session/workspace/workspace.hpp"

namespace tr_session::workspace {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Cuts the name into alternating runs of digits and other bytes: "a10b" gives "a", "10", "b". No
// run is empty, so compare_runs may call front(); an empty name gives no runs.
std::vector<std::string_view> runs(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= name.size(); ++i) {
    if (i == name.size() || is_digit(name[i]) != is_digit(name[start])) {
      out.push_back(name.substr(start, i - start));
      start = i;
    }
  }
  return out;
}

std::strong_ordering bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::strong_ordering compare_runs(std::string_view a, std::string_view b) {
  if (is_digit(a.front()) && is_digit(b.front())) {
    // Without leading zeros the longer run is the larger number, so digits of any length compare
    // without overflow: "007" becomes "7", shorter than "10". A run of zeros alone becomes empty
    // and sorts lowest.
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() <=> b.size();
    return bytes(a, b);
  }
  // Also reached when just one run is digits.
  return bytes(tr_core::unicode::lower(a), tr_core::unicode::lower(b));
}

}  // namespace

std::strong_ordering natural_cmp(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> ra = runs(a);
  const std::vector<std::string_view> rb = runs(b);
  const std::size_t common = std::min(ra.size(), rb.size());
  for (std::size_t i = 0; i < common; ++i) {
    const std::strong_ordering c = compare_runs(ra[i], rb[i]);
    if (c != std::strong_ordering::equal) return c;
  }
  if (ra.size() != rb.size()) return ra.size() <=> rb.size();
  // Names whose runs all tie, such as "a01" and "a1" or "A" and "a", are settled by their raw
  // bytes, so only identical names compare equal.
  return bytes(a, b);
}

std::strong_ordering entry_order(const Entry& a, const Entry& b) {
  // Folders come before everything else, whatever their names.
  if (a.dir != b.dir) return a.dir ? std::strong_ordering::less : std::strong_ordering::greater;
  return natural_cmp(a.name, b.name);
}

}  // namespace tr_session::workspace
