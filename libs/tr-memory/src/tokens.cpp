/*
 * Builds one JSON entry per tab row, for at most n rows and in their order; a usage that is not an
 * object is replaced by an empty one.
 */
#include "tr_memory/tokens.hpp"

#include "unicode.hpp"

namespace tr_memory::tokens {

std::vector<nlohmann::json> tab_entries(const std::vector<TabRow>& rows, std::size_t n) {
  std::vector<nlohmann::json> out;
  for (std::size_t i = 0; i < rows.size() && i < n; ++i) {
    const auto& row = rows[i];
    nlohmann::json entry = row.usage.is_object() ? row.usage : nlohmann::json::object();
    std::size_t end = 0;
    // Moves on by whole decoded characters, so the cut falls between them.
    for (std::size_t k = 0; k < 8 && end < row.tab.size(); ++k) end += unicode::decode(row.tab, end).len;
    entry["tab"] = row.tab.substr(0, end);
    entry["project"] = row.project;
    entry["day"] = row.day;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tr_memory::tokens
