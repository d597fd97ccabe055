#pragma once
// The reflector: decides whether a work episode is worth a lesson and asks a
// model for at most two new patterns from it, which the store adds as pending
// or merges into near-identical ones.
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_core/learn/episode.hpp"
#include "tr_core/pattern.hpp"

namespace tr_core::store {
class Store;
}
namespace tr_core::llm {
class Router;
}

namespace tr_core::learn::reflector {

// One pattern as the model proposes it.
struct Proposed {
  std::string trigger;
  std::string guidance;
  std::string scope;
  std::string scope_value;
  double confidence = 0.0;
};

// The model's answer.
struct ReflectOutput {
  std::vector<Proposed> patterns;
};

void decode(const json::Node& n, Proposed& out);
void decode(const json::Node& n, ReflectOutput& out);

inline constexpr std::size_t kMaxPatterns = 2;
inline constexpr std::size_t kMaxTextBytes = 400;
inline constexpr std::int64_t kNearestPatterns = 8;
inline constexpr float kShownSimilarity = 0.3f;
inline constexpr std::uint32_t kMaxTokens = 2000;

// The system prompt of every reflection.
extern const std::string_view kSystemPrompt;

// True when the episode is worth a model call: it failed, was corrected or
// rated down, the user said something, it took several attempts, or it took
// more than twice its estimate or the median of similar tasks.
bool should_reflect(const WorkEpisode& episode);

// Throws tr_core::Error naming the first fault of an answer.
void check(const ReflectOutput& output);

// The answer's JSON Schema (a fresh value each call).
json::Value schema();

// The user prompt: the episode's summary, the goal's repository and languages
// when given, and the existing patterns shown to the model, nearest first.
std::string user_prompt(const WorkEpisode& episode, const model::Goal* goal, const std::vector<Pattern>& existing);

// Asks the model for patterns from the episode, adds each to the store and
// marks the episode reflected. Returns one outcome per proposed pattern.
std::vector<AddOutcome> reflect(store::Store& store, const llm::Router& router, const WorkEpisode& episode);

}  // namespace tr_core::learn::reflector
