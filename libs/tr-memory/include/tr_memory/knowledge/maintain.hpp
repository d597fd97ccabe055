#pragma once
// The upkeep of the ledger: near-duplicate and stale marks, topics and the
// patterns worth writing down, guidance the user never typed and old research;
// with the text rules it shares with the knowledge summary and the recall.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tr_core/home.hpp"
#include "tr_memory/ledger/episode.hpp"

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::maintain {

// ---- the upkeep ----

// A topic that keeps coming back across sessions: its label and the full texts
// of its first three learnings.
struct Suggestion {
  std::string label;
  std::vector<std::string> texts;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

struct Report {
  std::vector<Suggestion> suggestions;
  std::uint64_t learnings = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t stale = 0;
  std::uint64_t topics = 0;
  std::uint64_t old_research = 0;
  std::uint64_t guidance_retired = 0;
  friend bool operator==(const Report&, const Report&) = default;
};

// Research fetched this many days ago or more is retired.
inline constexpr std::int64_t kOldResearchDays = 180;

// One pass of upkeep: indexes what is not indexed, gives every learning its
// learned event, rewrites "episode_meta" (duplicate, stale and topic marks),
// retires guidance the user never typed and research fetched long ago. No
// learning is deleted. The first error ends the run; what was written stays.
Report run(ledger::Ledger& ledger, const tr_core::UserFolders& user);

// Checks the kept guidance of each session against its transcript, once per
// learning ("said_checked:" marks); retires the guidance that shows up in the
// user's prompts only inside blocks the harness injected. Gives how many were
// retired. `sessions` maps learning uuids to their session ids; `user`'s folders hold the transcripts.
std::uint64_t check_said(ledger::Ledger& ledger, const tr_core::UserFolders& user,
                         const std::vector<Episode>& learnings,
                         const std::unordered_map<std::string, std::string>& sessions);

// ---- text rules ----

using WordSet = std::unordered_set<std::string>;

extern const std::array<std::string_view, 90> STOPWORDS;
extern const std::array<std::string_view, 21> CODE_EXTS;

// The distinct lower-cased words of a text: runs of letters, digits, "_" and
// "-" without "_" or "-" at their ends, of 3 bytes or more, beginning with a
// letter, less than a third digits, and not stop words.
WordSet words(std::string_view text);

// The text up to the end of its twelfth word, within the text before its first
// line feed, full stop or colon; empty when that holds no word.
std::string_view lead_phrase(std::string_view text);

// The file references in a text, in order, repeats kept.
std::vector<std::string> mentioned_paths(std::string_view text);

// The text after the token's last full stop is one of CODE_EXTS.
bool has_code_ext(std::string_view token);

// The paths holding "/" whose first component exists in `folder`, in order.
std::vector<std::string> anchored_paths(std::vector<std::string> paths, const std::filesystem::path& folder);

// The words of the text joined by one blank each.
std::string squash_spaces(std::string_view text);

// The texts of the user's messages in a transcript, in order.
std::vector<std::string> user_texts(std::string_view transcript);

// ---- topic lookups ----

using Learnings = std::unordered_map<std::string, Episode>;

// The word set of each learning's full text, by id.
std::unordered_map<std::string, WordSet> word_sets(const std::vector<std::string>& ids, const Learnings& learnings);
// The ids' word sets, in id order (pointers into `sets`).
std::vector<const WordSet*> sets_of(const std::vector<std::string>& ids,
                                    const std::unordered_map<std::string, WordSet>& sets);
// The ids' full texts, in id order.
std::vector<std::string> texts_of(const std::vector<std::string>& ids, const Learnings& learnings);
// The word sets of the ids' lead phrases, in id order.
std::vector<WordSet> lead_words_of(const std::vector<std::string>& ids, const Learnings& learnings);

// The label of a topic: its three best words by score and rarity, joined by
// " · "; empty when no word is in at least two members' sets (one for a topic
// of one). `frequency` counts the topic learnings holding each word, out of `total`.
std::string keywords(const std::unordered_map<std::string, double>& scores, const std::vector<const WordSet*>& members,
                     const std::unordered_map<std::string, std::size_t>& frequency, std::size_t total);

// ---- list rules ----

// Weight descending (total order), equal weights by word ascending; stable.
void sort_keywords(std::vector<std::pair<std::string, double>>& keywords);

// The pairs whose two texts differ.
std::unordered_map<std::string, std::string> differing_pairs(std::map<std::string, std::string> pairs);

// The pairs, in order, whose text is in the set.
template <typename V>
std::vector<std::pair<std::string, V>> keep_listed(std::vector<std::pair<std::string, V>> pairs,
                                                   const std::unordered_set<std::string>& listed) {
  std::vector<std::pair<std::string, V>> out;
  for (auto& p : pairs)
    if (listed.contains(p.first)) out.push_back(std::move(p));
  return out;
}

}  // namespace tr_memory::maintain
