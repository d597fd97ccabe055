#include "tr_core/learn/episode.hpp"

#include <array>

#include "tr_core/error.hpp"

namespace tr_core::learn {

namespace {

constexpr std::array<std::string_view, 4> kKind{"task", "replan", "feedback", "web_test"};
constexpr std::array<std::string_view, 5> kOutcome{"pass", "fail", "corrected", "up", "down"};

template <class E, std::size_t N>
E parse_word(const std::array<std::string_view, N>& words, std::string_view word, std::string_view type) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == word) return static_cast<E>(i);
  throw Error(fmt::format("invalid {}: {}", type, word));
}

}  // namespace

std::string_view to_string(EpisodeKind k) { return kKind[static_cast<std::size_t>(k)]; }
std::string_view to_string(EpisodeOutcome o) { return kOutcome[static_cast<std::size_t>(o)]; }

EpisodeKind parse_episode_kind(std::string_view w) { return parse_word<EpisodeKind>(kKind, w, "EpisodeKind"); }
EpisodeOutcome parse_episode_outcome(std::string_view w) {
  return parse_word<EpisodeOutcome>(kOutcome, w, "EpisodeOutcome");
}

}  // namespace tr_core::learn
