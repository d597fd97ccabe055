/*
 * Checks the order in which workspace entries are listed, in two layers. The first test compares
 * pairs of names through natural_cmp, in both directions; the second sorts a mixed list with
 * entry_order, which puts folders before files and then orders each group by name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <string>
#include <vector>

#include "tr_session/workspace/workspace.hpp"

namespace tr_session::workspace {
namespace {

// The ordering type has no text of its own, so a failed comparison would otherwise be hard to
// read.
const char* word(std::strong_ordering o) {
  return o == std::strong_ordering::less ? "less" : o == std::strong_ordering::greater ? "greater" : "equal";
}

TEST(NaturalOrder, NamesCompareByNumberValueThenCaseThenBytes) {
  struct Case {
    std::string a;
    std::string b;
    const char* expected;
  };
  // Runs of digits compare as numbers: "file2" precedes "file10" because 2 < 10, although "1"
  // sorts before "2" as a byte.
  const std::vector<Case> cases = {
      {"file2", "file10", "less"},
      {"a", "a1", "less"},
      {"alpha", "Zeta", "less"},
      {"File", "file", "less"},  // equal but for case: the bytes decide
      {"007", "7", "less"},      // equal by value: the bytes decide
      {"x01y", "x1y", "less"},
      {"same", "same", "equal"},
      {"", "a", "less"},
      {"a100000000000000000000000", "a99999999999999999999999", "greater"},  // past 64 bits
      {"v1.10.0", "v1.9.3", "greater"},
      {"Äpfel", "äpfel", "less"},
      {"äpfel", "Zoo", "greater"},    // lower case, then bytes: U+00E4 after "z"
      {"\xC4\xB0", "i", "greater"},   // U+0130 lowers to "i" and a combining dot
      {"a\xFF", "A\xFF", "greater"},  // bytes that are not UTF-8 stay as they are
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(word(natural_cmp(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must give the opposite answer; sorting relies on that.
    const char* reverse = std::string(c.expected) == "less"      ? "greater"
                          : std::string(c.expected) == "greater" ? "less"
                                                                 : "equal";
    EXPECT_STREQ(word(natural_cmp(c.b, c.a)), reverse) << c.b << " vs " << c.a;
  }
}

TEST(NaturalOrder, FoldersComeFirstAndNamesAscendNaturally) {
  auto entry = [](std::string name, bool dir) {
    Entry e;
    e.name = std::move(name);
    e.dir = dir;
    return e;
  };
  std::vector<Entry> entries = {entry("a.txt", false), entry("zeta", true),     entry("log10", false),
                                entry("Alpha", true),  entry("log2", false),    entry("dir10", true),
                                entry("dir2", true),   entry("Makefile", false)};
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return entry_order(a, b) < 0; });
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  // "Makefile" comes last because case is ignored at first; by bytes its capital would put it
  // ahead of "a.txt".
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "dir2", "dir10", "zeta", "a.txt", "log2", "log10", "Makefile"}));
}

}  // namespace
}  // namespace tr_session::workspace
