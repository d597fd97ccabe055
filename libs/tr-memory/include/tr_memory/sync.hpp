#pragma once
// Team memory sync: one exchange of team learnings with the team memory service,
// what it reports, and the object formats and keys it shares with teammates.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_memory/config.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"

namespace tr_memory::sync {

struct Report {
  std::uint64_t listed = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t new_episodes = 0;
  std::uint64_t known = 0;
  std::optional<std::string> bootstrap;
  std::vector<std::string> pushed;
  std::uint64_t queued = 0;
  std::optional<std::string> snapshot;
  std::vector<std::string> offline;

  // One line: the counts, then the optional parts joined with "; ".
  std::string summary() const;
};

inline constexpr std::string_view kNotConfigured =
    "team sync not configured (TR_TEAM_ID, TR_MEMORY_WORKER_URL, TR_MEMORY_TOKEN)";

// One exchange: a new batch, then a pull at the start of a session, the push of the
// waiting batches, and a snapshot when due at its end. Never fails: each failed step
// is a line of `offline`.
Report run(const config::Config& settings, ledger::Ledger& ledger, bool session_ending);

// "team/{team}/".
std::string team_prefix(std::string_view team);
// "YYYY-MM-DD-{id}.jsonl" with today's UTC date.
std::string object_name(std::string_view id);

struct KeyParts {
  std::string kind;
  std::string author;
  friend bool operator==(const KeyParts&, const KeyParts&) = default;
};
// "{prefix}{kind}/{author}/{name}.jsonl", the name without "/"; none otherwise.
std::optional<KeyParts> parse_key(std::string_view prefix, std::string_view key);

// One compact JSON line per learning; fails with "refusing to upload {space} episode
// {uuid}" for a learning outside the team space.
std::string encode(std::span<const Episode> episodes);

struct Decoded {
  std::vector<Episode> episodes;
  std::uint64_t skipped = 0;
};
// The team learnings of JSON lines that read, are valid and (when given) have the author;
// blank lines are passed over, every other line left out is counted as skipped.
Decoded decode(std::string_view text, std::optional<std::string_view> author = std::nullopt);
// Stores decoded learnings as pulled ones; the new ones count as new, the others and the
// skipped lines as known.
void take_in(ledger::Ledger& ledger, const Decoded& decoded, Report& report);

// Bytes that are valid UTF-8 become text; others become absent.
std::vector<std::pair<std::string, std::optional<std::string>>> text_or_none(
    std::vector<std::pair<std::string, std::optional<std::string>>> pairs);

}  // namespace tr_memory::sync
