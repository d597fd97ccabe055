#pragma once
// The recall digest: facts of the memory graph, the project's learnings and
// earlier web research as one short text, and the small rules it keeps
// (repeated lines dropped, guidance first, research not placed twice).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/search/research.hpp"

namespace tr_memory::config {
struct Config;
}
namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::recall {

// The trimmed, non-empty lines that say nothing already kept or known.
std::vector<std::string> distinct_lines(const std::vector<std::string>& candidates, std::span<const std::string> known);

// Learnings whose text begins with "User guidance: " first; stable.
void guidance_first(std::vector<std::pair<Episode, bool>>& items);

// The hits whose learning id is in neither list.
std::vector<research::Hit> research_not_placed(std::vector<research::Hit> hits, std::span<const std::string> exclude,
                                               std::span<const std::string> placed);

// One candidate line of a digest.
struct Item {
  std::string text;  // without the bullet
  bool dropped = false;
  // 0 graph facts, 1 learnings, 2 research proven for this task, 3 other research.
  std::uint8_t section = 1;
  // Lower is dropped first when the digest is too long.
  std::uint8_t priority = 1;
};

// Where a digest's graph facts came from.
enum class GraphState : std::uint8_t {
  Live,        // the graph answered within the budget
  Cached,      // the graph failed or was too slow; the cache file was read
  LedgerOnly,  // the graph failed and no cache file could be read
  Local,       // the memory graph feature is off
};

struct Digest {
  std::string text;
  // The graph facts shown, then per line the text of each learning and the
  // learning id of each research record; passed back as the next exclusions.
  std::vector<std::string> shown;
  GraphState graph = GraphState::Local;
};

// The longest digest text, in characters.
inline constexpr std::size_t kMaxDigest = 1800;

// Line feeds become blanks; longer than max characters, the first max - 1
// with trailing white space removed, then "…".
std::string clip(std::string_view text, std::size_t max);

// Appends "- <text>\n" per text.
void bullet_lines(std::span<const std::string> texts, std::string& out);

// The digest text from the items not dropped.
std::string render(std::string_view project, std::string_view graph_note, bool continuation,
                   std::span<const Item> items, bool shortened);

// The memory graph's facts for the query; none when the graph failed or did
// not answer within the recall budget.
std::optional<std::vector<std::string>> graph_facts(const config::Config& config, std::string_view query);

// The file that keeps the last graph facts of a project and mode.
std::filesystem::path cache_path(const config::Config& config, std::string_view project, std::string_view mode);

// The digest for a query, recording what it served. A non-empty exclude makes
// it a continuation. Fails only when the project's recent learnings cannot be
// read; every other failure leaves its part out.
Digest digest_for(const config::Config& config, ledger::Ledger& ledger, std::string_view project,
                  std::string_view query, std::string_view mode, std::span<const std::string> exclude,
                  const std::optional<std::string>& session);

// digest_for without a session.
Digest digest(const config::Config& config, ledger::Ledger& ledger, std::string_view project, std::string_view query,
              std::string_view mode, std::span<const std::string> exclude);

}  // namespace tr_memory::recall
