#include "commands/state.hpp"

#include <iostream>

#include "tr_core/base/error.hpp"
#include "tr_library/team_library.hpp"
#include "tr_memory/config.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_desktop_lib {

namespace {

std::shared_ptr<tr_team::Teams> open_teams(const tr_core::Home& home) {
  try {
    const auto settings = tr_memory::config::Config::load(home);
    auto teams = std::make_shared<tr_team::Teams>(tr_team::Teams::open(home, settings.ledger_path()));
    teams->set_library(tr_library::team_library());
    return teams;
  } catch (const std::exception& e) {
    std::cerr << "teams are off: " << tr_core::Error::from(e).chain() << "\n" << std::flush;
    return nullptr;
  }
}

}  // namespace

AppState AppState::open(const tr_core::Home& home, const tr_core::config::Config& config,
                        std::function<void(std::function<void()>)> post) {
  auto store = std::make_shared<tr_core::store::Store>(tr_core::store::Store::open_default(home));
  auto router = tr_core::llm::Router::from_config(config.llm, home.environment());
  auto teams = open_teams(home);
  return AppState{std::move(router),
                  std::move(store),
                  std::make_shared<AsyncLock>(std::move(post)),
                  std::move(teams),
                  std::make_shared<SyncSlot>(),
                  std::make_shared<TeamNetworkSlot>(),
                  std::make_shared<microbrowser::Host>(microbrowser::Host::make(home))};
}

}  // namespace tr_desktop_lib
