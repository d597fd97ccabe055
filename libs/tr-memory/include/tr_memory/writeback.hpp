#pragma once
// Recording single learnings and relating them to the ones already kept, the
// word-overlap tests of write-back (whether two texts say the same thing, whether
// a learning or procedure is already kept), and turning an agent's transcript into
// learnings with the summary model.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tr_memory/config.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/search.hpp"

namespace tr_memory::writeback {

// The why text of a supersession made when a learning is recorded.
inline constexpr std::string_view kReplacedWhenRecorded = "replaced by a newer learning when it was recorded";

// Records one learning and returns the one that now holds this knowledge: an
// earlier learning saying exactly the same (same space, kind, project and full
// text; for private guidance, the guidance already kept) is returned and
// nothing is written. A failed learning needs a why; a team learning that
// looks like it holds a secret is refused (logged and counted in the meta
// counter "shares_refused"). Nothing is inserted when it fails. A procedure,
// when given, travels with the new learning.
Episode record(const config::Config& settings, ledger::Ledger& ledger, Space space, Kind kind,
               std::optional<std::string> project, std::string_view text, Reason reason,
               const std::optional<std::string>& session_id = std::nullopt,
               std::optional<procedure::Procedure> procedure = std::nullopt);

// Up to `limit` kept learnings close to the learning (its project's when it has
// one, both spaces), reranked ones only; never the learning itself or older ones.
std::vector<search::Hit> similar(ledger::Ledger& ledger, const Episode& episode, std::size_t limit,
                                 const search::Scorer& scorer = search::installed_reranker);

// Logs that the learning with id `replaced` is superseded by `by`, with the
// reason; nothing when both are the same. Fails with "no learning with id {}".
void supersede(ledger::Ledger& ledger, std::string_view replaced, const Episode& by, std::string_view why);

// The first stored learning with the same space, kind, project and full text.
std::optional<Episode> same_as(std::vector<Episode> stored, const Episode& episode);

// The hits in order without the learning `uuid`, older hits and hits the
// reranker did not score (or scored below 0 or not a number); at most n.
std::vector<search::Hit> similar_hits(std::vector<search::Hit> hits, std::string_view uuid, std::size_t n);

using WordSet = std::unordered_set<std::string>;

// Distinct lower-cased runs of alphanumeric characters.
WordSet word_set(std::string_view text);
// Words of s that t also holds.
std::size_t shared_words(const WordSet& s, const WordSet& t);
// Words of s that t does not hold.
std::size_t unshared_words(const WordSet& s, const WordSet& t);

// Jaccard index of the two word sets at 0.8 or more (two empty sets are the same).
bool same_text(std::string_view a, std::string_view b);

// A learning of either list (first, then second) whose text is the same as `text`.
bool known_text(std::span<const Episode> first, std::span<const Episode> second, std::string_view text);

// A learning with the same failed command and steps, or the same text (of a
// learning with no procedure or one for the same failed command).
bool known_procedure(std::span<const Episode> first, std::span<const Episode> second, std::string_view failed,
                     const std::vector<std::string>& steps, std::string_view text);

// Records the procedures of the session's transcript lines not scanned yet
// (the turn under way at the last scan is read again) as private learnings of
// the project, skipping repeats of kept ones, then moves the session's marker
// "procedures:<session id>" to the transcript's line count. Returns the
// learnings recorded. On a failure the ones recorded stay and the marker stays.
std::vector<Episode> keep_procedures(const config::Config& settings, ledger::Ledger& ledger,
                                     std::string_view session_id, std::string_view transcript,
                                     std::string_view project);

// Score descending (total order); stable.
void sort_by_score(std::vector<std::pair<float, Episode>>& scored);

// "- " and the full text of each of the first n learnings.
std::vector<std::string> bullet_lines(const std::vector<std::pair<float, Episode>>& scored, std::size_t n);

// Each learning with the cosine of its stored vector (by uuid) and the query; 0 for a
// learning without one. Input order.
std::vector<std::pair<float, Episode>> scored_by_vector(
    std::vector<Episode> episodes, const std::unordered_map<std::string, std::vector<float>>& vectors,
    std::span<const float> query);

// ---- summaries of transcripts ----

// The new tool uses that make a finished turn worth a summary.
inline constexpr std::uint64_t kTurnToolUses = 4;

// What the summary model is told to do with a part of a transcript.
extern const std::string_view kSummaryInstructions;

// The text unchanged when it has at most n characters, else its first n and "…".
std::string truncate_chars(std::string_view text, std::size_t n);

// The transcript lines after the session's marker "summarised:<session id>" (views into
// `transcript`), and the transcript's line count, which the marker moves to once they
// are handled.
struct Unsummarised {
  std::vector<std::string_view> lines;
  std::uint64_t total = 0;
};
Unsummarised unsummarised_lines(const ledger::Ledger& ledger, std::string_view session_id, std::string_view transcript);

// Whether the transcript text holds a correction, standing guidance typed by the user
// or a web lookup.
bool has_candidates(std::string_view transcript);

// The transcript as "USER: ", "AGENT: ", "TOOL ERROR: " and "TOOL <name>: <input>" lines,
// each text cut short; at most the last 40000 bytes.
std::string condense(std::string_view transcript);

// Whether the unsummarised part holds at least `min_tool_uses` tool uses and has
// candidates. Writes nothing.
bool needs_summary(const ledger::Ledger& ledger, std::string_view session_id, std::string_view transcript,
                   std::uint64_t min_tool_uses);

// Summarises the session's transcript lines not summarised yet into at most six private
// learnings of the folder's project and returns them (ones found already kept too). Runs
// under "summary.lock" in the memory home, one summary at a time across processes. Nothing
// without a summary model. The marker moves only once the lines were judged or recorded;
// on any failure it stays, so the lines are offered again.
std::vector<Episode> summarise_new(const config::Config& settings, ledger::Ledger& ledger, std::string_view session_id,
                                   const std::filesystem::path& transcript, const std::filesystem::path& folder,
                                   std::uint64_t min_tool_uses);

// Writes back one queued session (at least one tool use) and marks its write-back done;
// nothing when it is done already. A failure leaves the session pending.
std::vector<Episode> summarise_session(const config::Config& settings, ledger::Ledger& ledger,
                                       std::string_view session_id, const std::filesystem::path& transcript,
                                       const std::filesystem::path& folder);

}  // namespace tr_memory::writeback
