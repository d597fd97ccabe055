#pragma once
// Web research kept for reuse: the record as the learning log carries it, its
// freshness, search hits over it and the small rules that pick among them.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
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
  // Not part of the JSON form; empty when read from JSON.
  std::string text;

  // fetched_at, else created_at, each only when it reads as RFC 3339 and lies
  // no more than 600 seconds after now.
  std::optional<Time> fetched(Time now = research::now()) const;
  // Fetched less than 30 days (in whole seconds) before now.
  bool is_fresh(Time now = research::now()) const;

  friend bool operator==(const Research&, const Research&) = default;
};

struct Hit {
  Research research;
  std::string learning;  // its learning id; empty when not in the log yet
  float score = 0;
  std::uint8_t level = 1;    // trust level
  std::uint32_t proofs = 0;  // proofs on this machine
  bool from_teammate = false;

  // Level 2 or more, proven here, not from a teammate, and fresh.
  bool trusted(Time now = research::now()) const;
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
std::vector<Research> all(const ledger::Ledger& ledger);

}  // namespace tr_memory::research

namespace tr_memory::learnlog {
struct Event;
struct State;
}  // namespace tr_memory::learnlog

namespace tr_memory::research {

// The learning ids whose learned learning is a research record.
std::unordered_set<std::string> research_learnings(std::map<std::string, learnlog::State> states);
// A served event of that session with mode "answer".
bool answered_in_session(std::span<const learnlog::Event> events, std::string_view session);
// The first learned event.
std::optional<learnlog::Event> learned_event(std::vector<learnlog::Event> events);

}  // namespace tr_memory::research
