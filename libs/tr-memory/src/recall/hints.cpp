/*
 * Turns a failed tool call into a hint from earlier failures, judges later whether the hint
 * helped, and gives a starting subagent its memory digest. A failure's error text is cut to a
 * gist, searched for in the ledger, and each learning shown is logged as a served event with the
 * session and a mode. Those events are the only state that links the calls: a second serving in
 * the same session finds the first one and is logged as a repeat, and the grading step reads both
 * modes back. Grading therefore has to come after the failures of its window.
 */
#include "tr_memory/recall/hints.hpp"

#include <cstddef>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "feedback/guidance.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_memory/knowledge.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/recall.hpp"
#include "tr_memory/search/research.hpp"

namespace tr_memory::hints {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kGistChars = 300;
// Counted in characters: a gist such as "Error" has 5 and starts no search, while "No such file"
// has exactly 12 and does.
constexpr std::size_t kMinGist = 12;
constexpr std::size_t kSearchLimit = 20;
constexpr std::size_t kMaxHints = 2;
constexpr std::size_t kLineChars = 700;
// Both mode names are stored in served events and matched by exact text in served_before and
// grade_hints, so changing one cuts the link to events already logged.
constexpr std::string_view kHintMode = "failure-hint";
constexpr std::string_view kRepeatMode = "failure-repeat";
constexpr std::string_view kNoRepeat = "the failure didn't come back after the hint";

std::optional<std::string> session_of(const hooks::HookInput& input) {
  if (input.session_id.empty()) return std::nullopt;
  return input.session_id;
}

// The payload's text at key; empty when missing or not a text.
std::string text_at(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool true_at(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return false;
  const auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// Looks at the whole session without a time window and accepts any grade, so one graded event is
// enough to keep grade_hints from grading the learning again.
bool graded_in_session(const ledger::Ledger& ledger, std::string_view learning, std::string_view session_id) {
  return tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(ledger.db(),
                                   "SELECT COUNT(*) FROM events WHERE learning = ?1 AND type = 'graded' AND "
                                   "json_extract(json, '$.body.session') = ?2",
                                   learning, session_id);
    return st.executeStep() && st.getColumn(0).getInt64() > 0;
  });
}

}  // namespace

// Joins the useful lines of an error with single spaces and cuts the result to 300 characters.
// Blank lines and lines starting with "Exit code" are left out: "Exit code 2", an empty line and "
// no rule  " give "no rule". Text with nothing else in it gives an empty gist.
std::string error_gist(std::string_view text) {
  std::string joined;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = tr_core::text::trim_unicode(line);
    if (line.empty() || line.starts_with("Exit code")) continue;
    if (!joined.empty()) joined += ' ';
    joined += line;
    // Enough for the cut: the rest cannot reach the first 300 characters.
    if (joined.size() > 4 * kGistChars) break;
  }
  return std::string(tr_core::unicode::first_chars(joined, kGistChars));
}

// True when the learning was served in this session in the given mode. An empty since binds NULL,
// which switches the time condition off; otherwise an event exactly at since still counts.
bool served_before(const ledger::Ledger& ledger, std::string_view learning, std::string_view session_id,
                   std::string_view mode, std::optional<std::string_view> since) {
  return tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(ledger.db(),
                                   "SELECT COUNT(*) FROM events WHERE learning = ?1 AND type = 'served' AND "
                                   "json_extract(json, '$.body.session') = ?2 AND "
                                   "json_extract(json, '$.body.mode') = ?3 AND (?4 IS NULL OR at >= ?4)",
                                   learning, session_id, mode, since);
    return st.executeStep() && st.getColumn(0).getInt64() > 0;
  });
}

// Answers with at most two hints, or nothing when recall is off, the user interrupted the call,
// the gist is too short or no hit qualifies. Whatever is returned has already been logged as
// served.
std::optional<std::string> on_failure(const config::Config& settings, ledger::Ledger& ledger,
                                      const hooks::HookInput& input, const Json& payload,
                                      const search::Scorer& scorer) {
  if (!settings.features.on(features::Feature::recall) || true_at(payload, "is_interrupt")) return std::nullopt;
  const std::string gist = error_gist(text_at(payload, "error"));
  if (tr_core::unicode::char_count(gist) < kMinGist) return std::nullopt;
  const std::string project = hooks::hook_project(input, settings.app.environment());
  std::vector<search::Hit> hits = search::search(ledger, gist, std::nullopt, project, kSearchLimit, scorer);

  // These point into hits, which must therefore stay unchanged until the reply lines are built.
  std::vector<const Episode*> used;
  for (const search::Hit& hit : hits) {
    if (used.size() >= kMaxHints) break;
    const Kind kind = hit.episode.kind;
    if (kind != Kind::failed && kind != Kind::environment) continue;
    // A hit without a rerank score is refused just like one below zero, so a hint needs a positive
    // sign from the scorer or exactly 0, not only a place among the 20 hits.
    if (hit.older || !hit.rerank || *hit.rerank < 0) continue;
    used.push_back(&hit.episode);
  }
  if (used.empty()) return std::nullopt;

  const std::optional<std::string> session = session_of(input);
  std::vector<std::string> lines;
  std::vector<std::string> uuids;
  bool repeat = false;
  for (const Episode* episode : used) {
    std::optional<std::string> learning = learnlog::learning_of_episode(ledger, episode->uuid);
    // An episode that has no learning in the log yet gets its id here, since the served event
    // below needs one.
    if (!learning) learning = learnlog::learned_episode(ledger, *episode);
    std::string_view mode = kHintMode;
    // This has to run before the append below, or a first hint would find its own event and pass
    // for a repeat. Only the first mode is looked up, so a third failure also counts as a repeat.
    // Without a session nothing can be compared and the mode stays the first one.
    if (session && served_before(ledger, *learning, *session, kHintMode, std::nullopt)) {
      mode = kRepeatMode;
      repeat = true;
    }
    learnlog::append(ledger, learnlog::Scope::project, learnlog::Served{*learning, session, std::string(mode), gist});
    lines.push_back(fmt::format("- [{}] {}", episode->kind.name(), recall::clip(episode->full_text(), kLineChars)));
    uuids.push_back(episode->uuid);
  }
  knowledge::record_uses(ledger, uuids, kHintMode);
  hooks::log(settings, fmt::format("{} {} project {}: {} learning(s){}", kHintMode, input.session_id, project,
                                   used.size(), repeat ? ", repeat" : ""));

  std::string reply = "Tallowreach's learning memory has seen this failure before:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) reply += '\n';
    reply += lines[i];
  }
  if (repeat) {
    reply +=
        "\nThis is the same failure again after that hint. Do what it says instead of trying another variant of the "
        "same call.";
  }
  return reply;
}

// Grades as correct the hints of one session whose failure stayed away since window_start, and
// returns the learnings it graded, in the order they were first served.
std::vector<std::string> grade_hints(ledger::Ledger& ledger, std::string_view session_id,
                                     std::string_view window_start) {
  // The list is complete and its statement closed before the loop starts to write grades.
  const std::vector<std::string> served = tr_core::db::guard([&] {
    std::vector<std::string> out;
    auto st =
        tr_core::db::prepare(ledger.db(),
                             "SELECT learning FROM events WHERE type = 'served' AND at >= ?1 AND "
                             "json_extract(json, '$.body.session') = ?2 AND "
                             "json_extract(json, '$.body.mode') = ?3 GROUP BY learning ORDER BY MIN(at), learning",
                             window_start, session_id, kHintMode);
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  });
  const std::optional<std::string> session{std::string(session_id)};
  std::vector<std::string> graded;
  for (const std::string& learning : served) {
    // A repeat inside the window means that the failure came back, so the hint earns no grade.
    if (served_before(ledger, learning, session_id, kRepeatMode, window_start)) continue;
    if (graded_in_session(ledger, learning, session_id)) continue;
    research::grade(ledger, learning, learnlog::Grade::correct, kNoRepeat, session);
    graded.push_back(learning);
  }
  return graded;
}

// Builds the digest around the session's last prompt when it holds typed text, and otherwise
// around a general question about the project.
std::optional<std::string> on_subagent_start(const config::Config& settings, ledger::Ledger& ledger,
                                             const hooks::HookInput& input, std::string_view agent_type) {
  if (!settings.features.on(features::Feature::recall)) return std::nullopt;
  const std::string project = hooks::hook_project(input, settings.app.environment());
  const std::optional<std::string> session = session_of(input);
  const std::optional<std::string> last = hooks::last_prompt(settings, session);
  const std::string typed = last ? guidance::typed(*last) : std::string();
  std::string query;
  std::string_view mode;
  if (!typed.empty()) {
    query = fmt::format("{}: {}", project, typed);
    mode = "task";
  } else {
    // The words after the project name matter: digest_for skips its searches when the query is the
    // project name alone.
    query = fmt::format("{}: how to build, test and work in this project; what worked and what failed", project);
    mode = "session";
  }
  recall::Digest digest = recall::digest_for(settings, ledger, project, query, mode, {}, session);
  hooks::log(settings, fmt::format("recall subagent {} ({}) project {}: {} learning(s)", input.session_id, agent_type,
                                   project, digest.shown.size()));
  if (digest.text.empty()) return std::nullopt;
  return std::move(digest.text);
}

}  // namespace tr_memory::hints
