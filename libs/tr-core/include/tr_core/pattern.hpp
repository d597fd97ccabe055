#pragma once
// Patterns: learned or user-taught rules, and what a pattern's scope is tested against.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tr_core/model.hpp"

namespace tr_core::learn {

using model::Time;

enum class Scope { global, repo, language, site };
enum class PatternStatus { pending, approved, rejected };
enum class Origin { learned, user };

std::string_view to_string(Scope s);
std::string_view to_string(PatternStatus s);
std::string_view to_string(Origin o);

// Exactly one word each, else tr_core::Error "invalid Scope: {}" (and likewise).
Scope parse_scope(std::string_view word);
PatternStatus parse_pattern_status(std::string_view word);
Origin parse_origin(std::string_view word);

struct Pattern {
  std::string id;
  std::string trigger;
  std::string guidance;
  Scope scope = Scope::global;
  std::string scope_value;  // repository, language or host; empty for global
  double confidence = 0.0;
  PatternStatus status = PatternStatus::pending;
  Origin origin = Origin::learned;
  std::vector<std::int64_t> source_episode_ids;
  std::int64_t uses = 0;
  std::optional<Time> last_used_at;
  Time created_at;
  Time updated_at;

  bool operator==(const Pattern&) const = default;
};

// A pattern proposed for the store.
struct NewPattern {
  std::string trigger;
  std::string guidance;
  Scope scope = Scope::global;
  std::string scope_value;
  double confidence = 0.0;
  PatternStatus status = PatternStatus::pending;
  Origin origin = Origin::learned;
  std::vector<std::int64_t> source_episode_ids;
};

// What adding a pattern did; each case holds the pattern as it now stands.
struct Added {
  Pattern pattern;
};
struct Merged {
  Pattern pattern;
};
struct MatchesRejected {
  Pattern pattern;
};
using AddOutcome = std::variant<Added, Merged, MatchesRejected>;

// The pattern held by any case of an AddOutcome.
const Pattern& pattern_of(const AddOutcome& outcome);

// What a pattern's scope is tested against.
struct MatchContext {
  std::string text;  // the goal's or the situation's text
  std::optional<std::string> repo;
  std::vector<std::string> languages;

  // Whether the pattern's scope applies here, ignoring letter case: global
  // always; repo when the repository equals the scope value; language when the
  // scope value is one of the languages or a word of the text; site when the
  // scope value is not empty and occurs in the text.
  bool applies(const Pattern& pattern) const;
};

// The goal's title, a line feed and its description; its repository and languages.
MatchContext for_goal(const model::Goal& goal);

// A context of free text only, without repository or languages.
MatchContext for_text(std::string text);

// Shared JSON form: a value tree (keys sorted by the tree).
void to_json(nlohmann::json& j, Scope s);
void to_json(nlohmann::json& j, PatternStatus s);
void to_json(nlohmann::json& j, Origin o);
void to_json(nlohmann::json& j, const Pattern& p);

}  // namespace tr_core::learn
