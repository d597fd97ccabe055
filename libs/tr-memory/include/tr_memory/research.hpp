#pragma once
// Web research kept for reuse: the record as the learning log carries it, its
// freshness, search hits over it and the small rules that pick among them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tr_core/base/error.hpp"
#include "tr_core/base/time.hpp"

namespace tr_memory::research {

using Time = tr_core::time::Time;
inline Time now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The research reuse setting (TR_RESEARCH_REUSE).
class ReuseMode {
 public:
  enum Value : std::uint8_t { off, offer, skip, automatic };
  constexpr ReuseMode(Value v) : v_(v) {}  // NOLINT: a mode is its value
  constexpr operator Value() const { return v_; }
  std::string_view name() const;
  // Absent or blank gives auto; "off", "offer", "skip" after trimming and
  // lower-casing ASCII; anything else auto.
  static ReuseMode parse(std::optional<std::string_view> text);

 private:
  Value v_;
};

struct Research {
  std::string id;
  std::string session;
  std::optional<std::string> project;
  std::string question;
  std::vector<std::string> queries;
  std::vector<std::string> sources;
  std::string conclusion;
  std::string created_at;
  std::optional<std::string> fetched_at;
  // The id of the record's learned event; not part of the JSON form, empty
  // when read from JSON or not stored yet.
  std::string learning;

  // fetched_at, else created_at, each only when it reads as RFC 3339 and lies
  // no more than 600 seconds after now.
  std::optional<Time> fetched(Time now = research::now()) const;
  // Fetched less than 30 days (in whole seconds) before now.
  bool is_fresh(Time now = research::now()) const;
  // The fetch time as YYYY-MM-DD in UTC, or "unknown date".
  std::string date(Time now = research::now()) const;
  // Whole days since the fetch time; the largest value when there is none.
  std::int64_t age_days(Time now = research::now()) const;
  // "Earlier research (date) on "question":" with the conclusion cut to `max`
  // characters and the first 6 sources.
  std::string offer_text_max(std::size_t max, Time now = research::now()) const;
  std::string offer_text(Time now = research::now()) const { return offer_text_max(1500, now); }
  // What the record is embedded as: question, queries and the conclusion's start.
  std::string embedding_text() const;

  friend bool operator==(const Research&, const Research&) = default;
};

struct Hit {
  Research research;                    // with its learning id
  std::optional<std::string> replaced;  // note on the older record this one superseded
  std::uint64_t local_proofs = 0;       // grades given on this machine, of any verdict
  float score = 0;
  bool teammate = false;   // made on another machine and never graded here
  std::uint8_t level = 1;  // trust level

  // Level 2 or more, proven here, not from a teammate, and fresh.
  bool trusted(Time now = research::now()) const;
  // "L<level>, <how it was proven><, how old>".
  std::string trust_label(Time now = research::now()) const;
};

struct ResearchStats {
  std::uint64_t records = 0;
  std::uint64_t answers = 0;
  std::uint64_t offers = 0;
  std::uint64_t skips = 0;
  std::uint64_t searched_again = 0;
  friend bool operator==(const ResearchStats&, const ResearchStats&) = default;
};

// False when the first 300 characters of the conclusion admit that nothing was found.
bool is_conclusive(std::string_view conclusion);

// Fresh hits first, then score descending (total order); stable.
void sort_fresh_first(std::vector<Hit>& hits, Time now = research::now());
// Trusted hits first, then score descending (total order); stable.
void sort_trusted_first(std::vector<Hit>& hits, Time now = research::now());

// (record, score) of the hits whose research is fresh, in order.
std::vector<std::pair<Research, float>> fresh_hits(std::vector<Hit> hits, Time now = research::now());

// One research turn found in a transcript.
struct Candidate {
  std::string question;
  std::vector<std::string> queries;
  std::vector<std::string> sources;
  std::string conclusion;
};

// The first candidate with a query or a source and a conclusive conclusion of
// at least 80 characters.
std::optional<Candidate> first_conclusive(std::vector<Candidate> candidates);

}  // namespace tr_memory::research

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::research {

// Every record of the older "research" table, by created_at then id.
std::vector<Research> from_table(const ledger::Ledger& ledger);

}  // namespace tr_memory::research

namespace tr_memory::learnlog {
struct Event;
struct State;
}  // namespace tr_memory::learnlog

namespace tr_memory::research {

// The learning ids whose learned learning is a research record.
std::unordered_set<std::string> research_learnings(const std::map<std::string, learnlog::State>& states);
// The current records of folded states (neither superseded nor retired, the
// first of each question and conclusion), in learning-id order, each with its
// learning id. Reads nothing and embeds nothing.
std::vector<Research> current_records(const std::map<std::string, learnlog::State>& states);
// A served event of that session with mode "answer".
bool answered_in_session(std::span<const learnlog::Event> events, std::string_view session);
// The first learned event.
std::optional<learnlog::Event> learned_event(std::vector<learnlog::Event> events);

}  // namespace tr_memory::research

namespace tr_memory::learnlog {
class Grade;
}

namespace tr_memory::research {

// ---- the store over the learning log ----

// The current records (stored, neither superseded nor retired, one per question
// and conclusion) with their vectors; a record without a vector is embedded once.
std::vector<std::pair<Research, std::vector<float>>> current(ledger::Ledger& ledger);
// Records like the text: a stored query inside the text scores 1, others by
// cosine; 0.02 more in the same project. Fresh hits first, then by score.
std::vector<Hit> search(ledger::Ledger& ledger, std::string_view text, const std::optional<std::string>& project,
                        float min_score, std::size_t limit);
// The fresh search results, in search order.
std::vector<std::pair<Research, float>> find(ledger::Ledger& ledger, std::string_view text,
                                             const std::optional<std::string>& project, float min_score,
                                             std::size_t limit);
// Stores the records not stored yet and marks the older ones they answer anew
// as superseded; returns how many were stored.
std::uint64_t store(ledger::Ledger& ledger, const std::vector<Research>& records);
// Grades a learning (research or not) with the scope of its learned event.
void grade(ledger::Ledger& ledger, std::string_view learning, learnlog::Grade grade, std::string_view signal,
           const std::optional<std::string>& session);
// Records that a learning was served in a mode, with the query's first 400 characters.
void record_use(ledger::Ledger& ledger, std::string_view learning, const std::optional<std::string>& session,
                std::string_view query, std::string_view mode);
// Brings an older ledger's research in and embeds records without a vector
// first, then counts as stats_of does.
ResearchStats stats(ledger::Ledger& ledger);
// The statistics of folded states and the events they were folded from.
ResearchStats stats_of(const std::map<std::string, learnlog::State>& states, std::span<const learnlog::Event> events);

// ---- capture from transcripts ----

// The lookup key of one tool call ({"tool_name", "tool_input"}), or none when the
// call looks nothing up on the web.
std::optional<std::string> lookup_of(const nlohmann::json& call);
// The research records of a Claude-form transcript, one per user turn that
// looked something up and reached a sure answer. Never fails.
std::vector<Research> extract(std::string_view transcript, std::string_view session,
                              const std::optional<std::string>& project);
// Reads, extracts and stores a transcript's research; returns how many were stored.
std::uint64_t capture(ledger::Ledger& ledger, const std::filesystem::path& transcript, std::string_view session,
                      const std::optional<std::string>& project);

// ---- reuse before a web lookup ----

// The user asked for a fresh lookup rather than saved notes.
bool asks_fresh(std::string_view prompt);
// The latest offer or stop of this lookup in this session: (learning, was a stop).
std::optional<std::pair<std::string, bool>> last_use(const ledger::Ledger& ledger, std::string_view session,
                                                     std::string_view key);
// After a stop, grades the stopped research partial because it was looked up again.
void mark_searched_again(ledger::Ledger& ledger, std::string_view session, std::string_view key);
// The learning was shown in this session's recall digest.
bool answered_in_session(const ledger::Ledger& ledger, std::string_view session, std::string_view learning);
// The PreToolUse reply for a web lookup: earlier research as context, or the
// lookup stopped with the stored answer; none to let the call run untouched.
std::optional<std::string> pre_research_hook(ledger::Ledger& ledger, const nlohmann::json& input, ReuseMode mode,
                                             const std::optional<std::string>& last_prompt);
// The same given the outcome of opening the ledger; an error becomes a note and
// the lookup runs. Never fails.
std::optional<std::string> research_hook_reply(std::variant<ledger::Ledger, tr_core::Error> opened,
                                               const nlohmann::json& input, ReuseMode mode,
                                               const std::optional<std::string>& last_prompt);
// The same with the ledger at `ledger_path`, opened here. Never fails.
std::optional<std::string> research_hook_reply(const std::filesystem::path& ledger_path, const nlohmann::json& input,
                                               ReuseMode mode, const std::optional<std::string>& last_prompt);

}  // namespace tr_memory::research
