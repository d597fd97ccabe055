#pragma once
// What the write-back steps share about a transcript (split into lines with
// tr_core::text::split_lines): the per-session count of lines already handled.
#include <cstdint>
#include <optional>
#include <string>

namespace tr_memory::writeback {

// An unsigned decimal with an optional "+"; anything else (or nothing) counts as 0.
std::uint64_t marker_value(const std::optional<std::string>& stored);

}  // namespace tr_memory::writeback
