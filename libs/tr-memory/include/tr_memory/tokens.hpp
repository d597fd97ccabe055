#pragma once
// Per-tab entries of the token usage report.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_memory/config.hpp"

namespace tr_memory::tokens {

// One tab's row: its ids and its usage figures as the report writes them (an object).
struct TabRow {
  std::string tab;
  std::string project;
  std::string day;
  nlohmann::json usage;
};

// The first n rows as objects: the usage figures plus "tab" (the first 8
// characters of the id), "project" and "day".
std::vector<nlohmann::json> tab_entries(const std::vector<TabRow>& rows, std::size_t n);

// Appends {"at", "mode", "usage"} as one line to "usage.jsonl" in the memory home,
// creating the folder when missing. Never fails: failures are dropped.
void log_summary_usage(const config::Config& settings, std::string_view mode, const nlohmann::json& usage);

}  // namespace tr_memory::tokens
