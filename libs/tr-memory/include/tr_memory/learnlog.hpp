#pragma once
// The learning log: an append-only, content-addressed list of events about
// learnings in the ledger's "events" table, folded into one state per learning.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/ledger/research_record.hpp"

namespace tr_memory::learnlog {

using Time = research::Time;

class Scope {
 public:
  enum Value : std::uint8_t { private_, project, shared };
  constexpr Scope() : v_(private_) {}
  constexpr Scope(Value v) : v_(v) {}  // NOLINT: a scope is its value
  constexpr operator Value() const { return v_; }
  std::string_view name() const;

 private:
  Value v_;
};

class Grade {
 public:
  enum Value : std::uint8_t { correct, partial, wrong };
  constexpr Grade() : v_(correct) {}
  constexpr Grade(Value v) : v_(v) {}  // NOLINT: a grade is its value
  constexpr operator Value() const { return v_; }
  std::string_view name() const;

 private:
  Value v_;
};

// The whole learning a learned event carries.
struct Learning {
  std::variant<Episode, research::Research> record;

  const Episode* episode() const { return std::get_if<Episode>(&record); }
  const research::Research* research() const { return std::get_if<research::Research>(&record); }
  friend bool operator==(const Learning&, const Learning&) = default;
};

struct Learned {
  Learning learning;
  friend bool operator==(const Learned&, const Learned&) = default;
};
struct Served {
  std::string learning;
  std::optional<std::string> session;
  std::string mode;
  std::optional<std::string> query;
  friend bool operator==(const Served&, const Served&) = default;
};
struct Graded {
  std::string learning;
  Grade grade;
  std::string signal;
  std::optional<std::string> session;
  friend bool operator==(const Graded&, const Graded&) = default;
};
struct SupersededBy {
  std::string learning;
  std::string by;
  std::string why;
  friend bool operator==(const SupersededBy&, const SupersededBy&) = default;
};
struct Retired {
  std::string learning;
  std::string why;
  friend bool operator==(const Retired&, const Retired&) = default;
};

// Tagged by "type": learned, served, graded, superseded_by, retired.
using Body = std::variant<Learned, Served, Graded, SupersededBy, Retired>;

// The body's "type" tag.
std::string_view type_of(const Body& body);
// The body as a value tree, exactly as it is written in an event.
nlohmann::json body_value(const Body& body);

struct Event {
  std::string id;
  std::string at;
  std::string by;
  Scope scope;
  Body body;

  // The event with its id: SHA-256 of the canonical text of at, by, scope and body.
  static Event make(std::string at, std::string by, Scope scope, Body body);

  // The learning the event is about: its own id for a learned event.
  const std::string& learning() const;

  // The stored JSON text: "id", "at", "by", "scope", "body" in this order.
  std::string to_json() const;
  // Reads a stored event; throws tr_core::Error when it is unreadable.
  static Event from_json(std::string_view text);
  // from_json with the events of texts read before kept for the process (a bounded number).
  static Event from_kept_json(std::string_view text);

  friend bool operator==(const Event&, const Event&) = default;
};

// The value's JSON text with every object's keys in ascending byte order and no white space.
std::string canonical(const nlohmann::json& value);

// Appends an event stamped now (six fraction digits) with this device as its author.
Event append(ledger::Ledger& ledger, Scope scope, Body body);
// Appends an event at the given time with this device as its author; an equal
// event already stored is no error.
Event append_at(ledger::Ledger& ledger, std::string at, Scope scope, Body body);

// This ledger's device id, made once.
std::string device(ledger::Ledger& ledger);

// The events of one learning, by at then id; unreadable rows skipped.
std::vector<Event> for_learning(const ledger::Ledger& ledger, std::string_view learning);
// The learning id of a learning record, when its learned event is in the log.
std::optional<std::string> learning_of_episode(const ledger::Ledger& ledger, std::string_view uuid);
// learning_of_episode of each uuid, in one query; uuids without a learning are left out.
std::unordered_map<std::string, std::string> learnings_of_episodes(const ledger::Ledger& ledger,
                                                                   const std::vector<std::string>& uuids);
// The learning id of a record, appending its learned event when missing.
std::string learned_episode(ledger::Ledger& ledger, const Episode& episode);
// Stores a new learning in the ledger (ledger::Ledger::insert) and appends its
// learned event; false when the uuid was already stored.
bool insert(ledger::Ledger& ledger, const Episode& episode, bool pulled,
            std::optional<std::string_view> session_id = std::nullopt);
// The events matching a condition written in the program, by at then id.
std::vector<Event> events_where(const ledger::Ledger& ledger, ledger::Sql condition);
// Inserts the event's row; false when a row with its id was there.
bool write_event(ledger::Ledger& ledger, const Event& event);

// ---- states ----

struct GradeEntry {
  std::string at;
  Grade grade;
  std::string signal;
  bool mine = false;  // given on this machine
  friend bool operator==(const GradeEntry&, const GradeEntry&) = default;
};

struct State {
  std::string id;
  Event learned;
  std::vector<GradeEntry> grades;
  std::optional<std::pair<std::string, std::string>> superseded_by;  // (by, why)
  std::optional<std::string> retired;
  std::uint32_t served = 0;

  // The learning carried by the learned event.
  const Learning& learning() const;
  // Trust level 0 to 3.
  std::uint8_t level(Time now = research::now()) const;
};

using States = std::map<std::string, State>;

// Folds the whole log of the ledger.
States states(ledger::Ledger& ledger);
// The states of the given learnings, as the whole fold gives them, from their
// own events and those of the learnings that replace them. The result may also
// hold states of those replacements; a learning without a learned event has none.
States states_of(ledger::Ledger& ledger, const std::vector<std::string>& learnings);
// The states of every research learning (a learned event without an episode).
States research_states(ledger::Ledger& ledger);
// Folds events; `device` tells this machine's grades from others'.
States fold(const std::vector<Event>& events, std::string_view device);

// ---- upgrade of older ledgers and learning vectors ----

// The log's tables in "ledger.db", and those of the research that older
// versions kept, which migrate reads.
void add_schema(tr_core::db::Schema& schema);

// Brings learning records, research and research uses of an older ledger into
// the log once; returns how many were brought in (0 when already done).
std::uint64_t migrate(ledger::Ledger& ledger);
// A learning's vector and the id of the embedder that made it; vec_of gives
// nothing when there is none or another embedder made it.
void set_vec(ledger::Ledger& ledger, std::string_view learning, std::span<const float> vector,
             std::string_view embedder);
std::optional<std::vector<float>> vec_of(const ledger::Ledger& ledger, std::string_view learning,
                                         std::string_view embedder);

}  // namespace tr_memory::learnlog
