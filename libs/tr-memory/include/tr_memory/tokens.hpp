#pragma once
// The token usage report: context tokens, cache hits and hook refusals per day and per tab,
// read from Claude Code's transcripts and the memory's own log of summary calls
// ("usage.jsonl" in the memory home).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/time.hpp"
#include "tr_core/home.hpp"

namespace tr_memory::config {
struct Config;
}

namespace tr_memory::tokens {

namespace fs = std::filesystem;

// Counters of one day, tab or report; every field is a sum, so tallies add field by field.
struct Tally {
  std::uint64_t requests = 0;           // model requests with a non-zero context
  std::uint64_t subagent_requests = 0;  // those made in subagent transcripts
  std::uint64_t prompts = 0;            // prompts the user typed
  std::uint64_t context = 0;            // input + cache creation + cache read
  std::uint64_t cache_read = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t misses = 0;       // requests reading under half their context from the cache
  std::uint64_t cold_misses = 0;  // misses that were the first request of their transcript
  std::uint64_t idle_misses = 0;  // other misses after more than 300 s without a request
  std::uint64_t skipped = 0;      // web lookups answered from earlier research
  std::uint64_t denied = 0;       // other tool calls a hook refused
  std::uint64_t retried = 0;      // refused calls made again, identically
  std::uint64_t summaries = 0;    // the memory's own summary calls
  std::uint64_t summary_tokens = 0;
  std::uint64_t active_secs = 0;  // gaps of 1 to 300 s between entries of main transcripts

  Tally& operator+=(const Tally& other);
  bool operator==(const Tally&) const = default;
};

// Tallies by local calendar day ("%Y-%m-%d", or "unknown"), ascending.
using Days = std::map<std::string, Tally>;

// One tab: a Claude Code session with its subagents.
struct Tab {
  std::string session;
  std::string project;  // the transcript's folder under the projects folder
  std::string day;      // the earliest day it was active
  Tally tally;
};

struct Report {
  std::vector<Tab> tabs;  // largest context first; equal contexts by session id
  Days days;
  Tally total;
};

// Requests that found the cache warm after a pause that would have emptied a five-minute cache.
struct DaySaving {
  std::uint64_t warm_hits = 0;
  std::uint64_t saved_tokens = 0;     // cache-read tokens of the warm hits
  std::uint64_t one_hour_tokens = 0;  // one-hour cache-creation tokens
  bool operator==(const DaySaving&) const = default;
};

struct CacheSavings {
  std::map<std::string, DaySaving> days;
  std::uint64_t warm_hits = 0;
  std::uint64_t saved_tokens = 0;
  std::uint64_t one_hour_tokens = 0;
};

// "projects" in Claude's folder; none without one.
std::optional<fs::path> projects_dir(const tr_core::UserFolders& user);

// Appends every "*.jsonl" file in `dir` and its subfolders, in listing order; folders and
// entries that cannot be read are passed over.
void transcripts(const fs::path& dir, std::vector<fs::path>& out);

// One transcript's tallies by day.
Days tally_transcript(std::string_view text, bool subagent);

// The summary calls logged in a "usage.jsonl"; a missing file gives none.
Days tally_summaries(const fs::path& path);

// Appends one summary call to "usage.jsonl" in the memory home. Never fails.
void log_summary_usage(const config::Config& settings, std::string_view mode, const nlohmann::json& usage);

// The report over the transcripts under `projects` for which `keep` holds, and the summary
// calls of the given "usage.jsonl" files.
Report report_where(const fs::path& projects, const std::vector<fs::path>& usage_files,
                    const std::function<bool(const fs::path&)>& keep);

// One transcript's warm cache hits by day.
std::map<std::string, DaySaving> cache_saving(std::string_view text);

// The warm cache hits of the transcripts of the given sessions.
CacheSavings cache_savings(const fs::path& projects, const std::set<std::string>& sessions);

// The text table, with the `tabs` largest tabs.
std::string render(const Report& report, std::size_t tabs);

// The desktop's object: "total", "today", "days" and the first `tabs` "tabs".
nlohmann::json to_json(const Report& report, std::size_t tabs);

nlohmann::json tally_json(const Tally& tally);

// One line of the text table (without its line feed).
std::string row(std::string_view label, const Tally& tally);

// The local calendar day of a UTC time, "%Y-%m-%d".
std::string local_day(tr_core::time::Time t);

// Whether a transcript entry is a prompt the user typed.
bool is_typed_prompt(const nlohmann::json& entry);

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

}  // namespace tr_memory::tokens
