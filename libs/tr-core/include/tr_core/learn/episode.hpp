#pragma once
// Work episodes: what happened while work was done, as the learning loop logs it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_core/model.hpp"

namespace tr_core::learn {

using model::Time;

enum class EpisodeKind { task, replan, feedback, web_test };
enum class EpisodeOutcome { pass, fail, corrected, up, down };

std::string_view to_string(EpisodeKind k);
std::string_view to_string(EpisodeOutcome o);

// Exactly one word each, else tr_core::Error "invalid EpisodeKind: {}" (and likewise).
EpisodeKind parse_episode_kind(std::string_view word);
EpisodeOutcome parse_episode_outcome(std::string_view word);

// An episode to be recorded.
struct NewEpisode {
  EpisodeKind kind = EpisodeKind::task;
  std::optional<std::string> goal_id;
  std::optional<std::string> task_id;
  EpisodeOutcome outcome = EpisodeOutcome::pass;
  std::string summary;
  json::Value details = json::Value::object();
  std::optional<std::int64_t> duration_secs;
  std::vector<std::string> patterns_used;
  std::string embed_text;  // the text whose embedding represents the episode
};

// An episode as read back.
struct WorkEpisode {
  std::int64_t id = 0;
  EpisodeKind kind = EpisodeKind::task;
  std::optional<std::string> goal_id;
  std::optional<std::string> task_id;
  EpisodeOutcome outcome = EpisodeOutcome::pass;
  std::string summary;
  json::Value details;  // null when the stored text is not JSON
  std::optional<std::int64_t> duration_secs;
  std::vector<std::string> patterns_used;
  std::optional<Time> reflected_at;
  Time created_at;

  bool operator==(const WorkEpisode&) const = default;
};

}  // namespace tr_core::learn
