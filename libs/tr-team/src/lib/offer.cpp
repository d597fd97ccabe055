// Which learnings and projects this device offers to a team.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/digest.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_memory/common/credentials.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/projects.hpp"
#include "tr_memory/sync/share.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_team {

namespace {

// The last component of the user's home folder.
std::optional<std::string> offer_home_name(const std::filesystem::path& home) {
  if (home.empty()) return std::nullopt;
  std::filesystem::path p = home;
  if (!p.has_filename()) p = p.parent_path();
  std::string name = p.filename().string();
  if (name.empty()) return std::nullopt;
  return tr_core::text::lossy_utf8(name);
}

bool offer_has_secret(const tr_memory::Episode& e) { return tr_memory::credentials::find(e.full_text()).has_value(); }

}  // namespace

std::string project_hash(std::string_view team, std::string_view repo) {
  const std::string text = fmt::format("tallowreach-project-v1\n{}\n{}", team, repo);
  return tr_core::digest::sha256_hex(text);
}

std::set<std::string> Teams::my_projects(std::string_view id) const {
  const auto conf = tr_memory::config::Config::load(home_);
  if (!conf.features.on(tr_memory::features::Feature::auto_share)) return {};
  auto ledger = tr_memory::ledger::Ledger::open(ledger_);
  tr_memory::projects::backfill(ledger);
  std::set<std::string> hashes;
  for (const auto& [repo, folders] : tr_memory::projects::repos(ledger)) hashes.insert(project_hash(id, repo));
  return hashes;
}

std::pair<std::map<std::string, std::string>, bool> Teams::projects_for(std::string_view id, const log::State& state,
                                                                        tr_memory::ledger::Ledger& ledger) const {
  tr_memory::projects::backfill(ledger);
  const auto repos = tr_memory::projects::repos(ledger);
  std::size_t member_teams = 0;
  for (const auto& t : list())
    if (t.role) ++member_teams;
  const TeamFile file = load(id);
  std::set<std::string> theirs;
  for (const auto& [member, hashes] : file.projects)
    if (member != id_ && state.current(member) != nullptr) theirs.insert(hashes.begin(), hashes.end());
  std::map<std::string, std::vector<std::pair<std::string, bool>>> pairs;
  for (const auto& [repo, folders] : repos) {
    const bool counts = member_teams < 2 || theirs.contains(project_hash(id, repo));
    for (const auto& folder : folders)
      pairs[folder].emplace_back(std::string(tr_memory::projects::short_name(repo)), counts);
  }
  std::map<std::string, std::string> kept;
  for (const auto& [folder, list] : pairs) {
    bool all = true;
    for (const auto& p : list) all = all && p.second;
    if (all) kept.emplace(folder, list.size() == 1 ? list.front().first : folder);
  }
  return {std::move(kept), member_teams >= 2};
}

std::vector<tr_memory::Episode> Teams::prepare(std::string_view id, const log::State& state) const {
  auto ledger = tr_memory::ledger::Ledger::open(ledger_);
  const std::string team(id);
  if (const log::Member* self = state.current(id_); self != nullptr) {
    try {
      const auto conf = tr_memory::config::Config::load(home_);
      if (conf.features.on(tr_memory::features::Feature::auto_share)) {
        auto [projects, several] = projects_for(id, state, ledger);
        const std::int64_t count = ledger.count(tr_memory::Space::private_);
        bool unchanged = false;
        {
          const std::lock_guard lock(memo_->mutex);
          const auto it = memo_->passes.find(team);
          unchanged = it != memo_->passes.end() && it->second == std::tuple(projects, several, count);
        }
        if (!unchanged) {
          const auto plan = tr_memory::share::plan(ledger, offer_home_name(home_.user.home), projects, several);
          tr_memory::share::apply(ledger, plan.candidates, id);
          const std::lock_guard lock(memo_->mutex);
          memo_->passes.insert_or_assign(team, std::tuple(std::move(projects), several, count));
        }
      }
    } catch (const std::exception&) {
      // Automatic sharing is best effort; signing and selection go on.
    }
    std::optional<std::string> fallback;
    try {
      fallback = team_for_learning(std::nullopt);
    } catch (const tr_core::Error&) {
      fallback.reset();
    }
    for (auto e : ledger.local_team()) {
      if (offer_has_secret(e)) continue;
      const bool eligible = e.team ? (*e.team == team && !e.sig) : fallback == team;
      if (!eligible) continue;
      e.team = team;
      e.by = id_;
      e.author = self->name;
      e.sig = log::sign_text(key_, e.signed_bytes());
      ledger.update(e);
    }
  }
  std::vector<tr_memory::Episode> offered;
  for (auto& e : ledger.all(tr_memory::Space::team))
    if (e.team == team && e.sig && !offer_has_secret(e)) offered.push_back(std::move(e));
  return offered;
}

tr_memory::share::Plan Teams::shareable(std::string_view id) const {
  auto ledger = tr_memory::ledger::Ledger::open(ledger_);
  const auto state = load(id).log.state();
  auto [projects, several] = projects_for(id, state, ledger);
  return tr_memory::share::plan(ledger, offer_home_name(home_.user.home), projects, several);
}

std::optional<std::string> Teams::stays_private(const std::optional<std::string>& id, std::string_view uuid) const {
  tr_memory::share::Plan plan;
  if (id) {
    plan = shareable(*id);
  } else {
    auto ledger = tr_memory::ledger::Ledger::open(ledger_);
    plan = tr_memory::share::plan(ledger, offer_home_name(home_.user.home), {}, false);
  }
  const auto it = plan.reasons.find(std::string(uuid));
  if (it == plan.reasons.end()) return std::nullopt;
  return it->second;
}

std::size_t Teams::share(std::string_view id) const {
  const auto plan = shareable(id);
  auto ledger = tr_memory::ledger::Ledger::open(ledger_);
  tr_memory::share::apply(ledger, plan.candidates, id);
  return plan.candidates.size();
}

}  // namespace tr_team
