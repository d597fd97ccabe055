/*
 * Turns episode kinds and outcomes into words and back through two tables. An enum's numeric value
 * is the index into its table, so table order must match the enum declarations, and a new enum
 * value needs a word here too.
 */
#include "tr_core/learn/episode.hpp"

#include <array>

#include "base/words.hpp"
#include "tr_core/base/error.hpp"

namespace tr_core::learn {

namespace {

constexpr std::array<std::string_view, 4> kKind{"task", "replan", "feedback", "web_test"};
constexpr std::array<std::string_view, 5> kOutcome{"pass", "fail", "corrected", "up", "down"};

}  // namespace

std::string_view to_string(EpisodeKind k) { return kKind[static_cast<std::size_t>(k)]; }
std::string_view to_string(EpisodeOutcome o) { return kOutcome[static_cast<std::size_t>(o)]; }

EpisodeKind parse_episode_kind(std::string_view w) { return words::parse<EpisodeKind>(kKind, w, "EpisodeKind"); }
EpisodeOutcome parse_episode_outcome(std::string_view w) {
  return words::parse<EpisodeOutcome>(kOutcome, w, "EpisodeOutcome");
}

}  // namespace tr_core::learn
