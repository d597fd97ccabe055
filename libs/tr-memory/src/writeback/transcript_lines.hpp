#pragma once
// What the write-back steps share about a transcript: its lines and the per-session
// count of lines already handled.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_memory::writeback {

// An unsigned decimal with an optional "+"; anything else (or nothing) counts as 0.
std::uint64_t marker_value(const std::optional<std::string>& stored);

// Lines end at a line feed, a carriage return before it dropped; a final line
// feed starts no empty line.
std::vector<std::string_view> lines_of(std::string_view text);

}  // namespace tr_memory::writeback
