#pragma once
// A session's workspace: the entries of its folders and the order they are shown in.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tr_session::workspace {

// One entry of a folder listing.
struct Entry {
  std::string name;
  std::string path;
  bool dir = false;
  bool link = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // milliseconds since the epoch; 0 when unknown
  std::optional<std::string> git;
  bool changed = false;
  bool ignored = false;
};

// Natural order of names: runs of ASCII digits compare by value, other runs by their
// lower-case form; names equal that way compare byte by byte (file2 < file10, File < file).
std::strong_ordering natural_cmp(std::string_view a, std::string_view b);
// Folders first, then natural order of the names.
std::strong_ordering entry_order(const Entry& a, const Entry& b);

}  // namespace tr_session::workspace
