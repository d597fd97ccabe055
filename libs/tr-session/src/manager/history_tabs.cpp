/*
 * Searches the conversations of recently closed tabs. It copies the list of recent sessions under
 * the state lock, then reads the agents' transcript folders without it, pairs sessions with their
 * files, puts the latest first and hands these candidates to the search.
 */
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "manager/manager_state.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/home.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/agents/history_search.hpp"
#include "tr_session/manager/manager.hpp"

namespace tr_session {

namespace fs = std::filesystem;

history_search::Results Manager::history_search(std::string_view query, std::size_t limit) const {
  std::vector<RecentSession> recent;
  {
    std::lock_guard lock(shared_->mu);
    recent = shared_->inner.recent;
  }
  // Lets the Kiro and Antigravity folders go unscanned unless a recent session used that engine. A
  // session without an engine matches no name.
  auto ran = [&](std::string_view engine) {
    return std::any_of(recent.begin(), recent.end(), [&](const RecentSession& r) { return r.engine == engine; });
  };
  history_search::Files claude;
  if (const std::optional<fs::path> dir = chat::claude_dir(shared_->user))
    claude = history_search::claude_transcripts(*dir / "projects");
  const std::optional<fs::path> home = shared_->user.known_home();
  history_search::Files kiro;
  if (home && ran("kiro")) kiro = history_search::kiro_conversations(*home / ".kiro" / "sessions");
  history_search::Files antigravity;
  if (home && ran("antigravity")) antigravity = history_search::antigravity_transcripts(*home / ".gemini");

  std::vector<history_search::Candidate> candidates;
  candidates.reserve(recent.size());
  for (const RecentSession& r : recent) {
    history_search::Candidate c;
    c.id = r.id;
    c.title = r.title;
    c.cwd = r.cwd;
    c.engine = r.engine;
    // No engine means a Claude tab, whose transcript is found by the tab's own id. Without a
    // transcript the session is left out.
    if (!r.engine) {
      auto it = claude.find(r.id);
      if (it == claude.end()) continue;
      c.path = it->second;
      c.reader = cli::Engine::claude;
    } else if (r.engine_session) {
      const history_search::Files* files = nullptr;
      if (*r.engine == "kiro") {
        files = &kiro;
        c.reader = cli::Engine::kiro;
      } else if (*r.engine == "antigravity") {
        files = &antigravity;
        c.reader = cli::Engine::antigravity;
      }
      // A session whose file is not found stays a candidate, only without a path.
      if (files)
        if (auto it = files->find(*r.engine_session); it != files->end()) c.path = it->second;
    } else {
      // An engine tab that never learned its conversation id has nothing to look up.
      continue;
    }
    c.modified_at = c.path ? history_search::modified(*c.path) : std::nullopt;
    // Without a file time, the time the tab was closed stands in.
    if (!c.modified_at) c.modified_at = r.closed_at;
    candidates.push_back(std::move(c));
  }
  // Stable, so sessions with equal times keep their order in the recent list.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const history_search::Candidate& a, const history_search::Candidate& b) {
                     return a.modified_at.value_or(0) > b.modified_at.value_or(0);
                   });
  return history_search::search(candidates, query, limit);
}

}  // namespace tr_session
