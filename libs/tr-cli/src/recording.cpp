#include "recording.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "team/open.hpp"
#include "tr_cli/memory.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/ledger/projects.hpp"
#include "tr_memory/search.hpp"
#include "tr_memory/sync/share.hpp"
#include "tr_memory/writeback.hpp"

namespace tr_cli::memory {

namespace fs = std::filesystem;
using tr_memory::Episode;

namespace {

constexpr std::string_view kPrivate = "private: stays on this machine";
constexpr std::string_view kNoTeamYet = "kept for your team: shared once you create or join one";
constexpr std::string_view kAutoShare =
    "syncs with your team, unless it is from a personal task (home folder or agent task) or you are in no team";

std::optional<fs::path> readable_cwd() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

}  // namespace

std::optional<std::string> current_project() {
  if (auto cwd = readable_cwd()) return tr_memory::project_name(*cwd);
  return std::nullopt;
}

Destination learning_destination(const tr_core::Home& home, const tr_memory::config::Config& settings,
                                 tr_memory::ledger::Ledger& ledger, std::optional<SpaceArg> space,
                                 const std::optional<std::string>& team, std::string_view text) {
  if (auto cwd = readable_cwd()) tr_memory::projects::saw(ledger, *cwd);
  if (space == SpaceArg::private_) {
    tr_memory::share::keep_private(ledger, text);
    return {std::nullopt, false, std::string(kPrivate)};
  }
  if (space == SpaceArg::team) {
    const auto teams = teams::open_teams(home);
    const auto id = teams->team_for_learning(team);
    if (!id) return {std::nullopt, true, std::string(kNoTeamYet)};
    const auto view = teams->view(*id);
    return {id, true,
            fmt::format("shared with {}, peer to peer, when this device next syncs with a teammate", view.name)};
  }
  const bool auto_share = settings.features.on(tr_memory::features::Feature::auto_share);
  return {std::nullopt, false, std::string(auto_share ? kAutoShare : kPrivate), auto_share};
}

std::string where_it_goes(const tr_core::Home& home, const Destination& destination, const Episode& episode) {
  if (!destination.auto_share) return destination.sentence;
  try {
    const auto teams = teams::open_teams(home);
    std::vector<std::string> sharing;
    std::optional<std::string> reason;
    bool in_a_team = false;
    for (const auto& view : teams->list()) {
      if (!view.role) continue;
      in_a_team = true;
      if (auto why = teams->stays_private(view.id, episode.uuid))
        reason = reason.value_or(*why);
      else
        sharing.push_back(view.name);
    }
    if (!in_a_team) reason = teams->stays_private(std::nullopt, episode.uuid);
    if (!sharing.empty())
      return fmt::format("private for now: `auto_share` shares it with {} at the next team sync",
                         fmt::join(sharing, " or "));
    if (reason) return fmt::format("private: {}, so it stays on this machine", *reason);
    return "private for now: `auto_share` shares it with your team once you create or join one";
  } catch (const std::exception&) {
    return destination.sentence;
  }
}

std::vector<Episode> close_learnings(tr_memory::ledger::Ledger& ledger, const Episode& episode,
                                     const std::vector<std::string>& supersedes) {
  std::vector<tr_memory::search::Hit> hits;
  try {
    hits = tr_memory::writeback::similar(ledger, episode, 3);
  } catch (const std::exception&) {  // no near duplicates to show
  }
  std::vector<Episode> out;
  for (auto& h : hits) {
    if (std::find(supersedes.begin(), supersedes.end(), h.episode.uuid) != supersedes.end()) continue;
    out.push_back(std::move(h.episode));
  }
  return out;
}

}  // namespace tr_cli::memory
