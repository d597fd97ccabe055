// Syncing a team with each teammate in turn and recording how each exchange went.
#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_team {

SyncOutcome Teams::sync_peer(Dialer& dialer, std::string_view id, const std::string& member) const {
  SyncOutcome outcome;
  try {
    auto channel = dialer.dial(std::string(id), member);
    outcome.report = sync_through(id, member, *channel);
  } catch (const std::exception& e) {
    outcome.error = tr_core::Error::from(e).chain();
  }
  try {
    std::optional<std::string> last_sync_at;
    if (outcome.report) {
      last_sync_at = log::now();
    } else {
      const TeamFile file = load(id);
      if (auto it = file.peers.find(member); it != file.peers.end()) last_sync_at = it->second.last_sync_at;
    }
    const std::optional<std::string> last_error =
        outcome.report ? std::nullopt : std::optional<std::string>(outcome.error);
    locked(id, [&](TeamFile& file) { file.peers.insert_or_assign(member, PeerStatus{last_sync_at, last_error}); });
  } catch (const std::exception& e) {
    outcome.report.reset();
    outcome.error = tr_core::Error::from(e).chain();
  }
  return outcome;
}

std::vector<std::pair<std::string, SyncOutcome>> Teams::sync_team(Dialer& dialer, std::string_view id) const {
  const log::State state = load(id).log.state();
  if (state.current(id_) == nullptr) throw tr_core::Error(fmt::format("this device is no longer in {}", state.name));
  std::vector<std::string> mates;
  for (const auto& m : state.members)
    if (!m.left_at && m.id != id_) mates.push_back(m.id);
  std::vector<std::pair<std::string, SyncOutcome>> out;
  for (const auto& mate : mates) out.emplace_back(mate, sync_peer(dialer, id, mate));
  return out;
}

std::vector<std::tuple<std::string, std::string, SyncOutcome>> Teams::sync_all(Dialer& dialer) const {
  std::vector<std::tuple<std::string, std::string, SyncOutcome>> out;
  for (const auto& view : list()) {
    if (!view.role) continue;
    for (auto& [mate, outcome] : sync_team(dialer, view.id)) out.emplace_back(view.id, mate, std::move(outcome));
  }
  return out;
}

}  // namespace tr_team
