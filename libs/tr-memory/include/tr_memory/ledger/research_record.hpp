#pragma once
// Web research as the learning log carries it: the record, its freshness and
// texts, search hits over it and the small rules that pick among them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
