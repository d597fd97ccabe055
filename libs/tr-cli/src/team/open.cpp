#include "team/open.hpp"

#include "tr_core/home.hpp"
#include "tr_library/team_library.hpp"
#include "tr_memory/config.hpp"

namespace tr_cli::teams {

std::shared_ptr<tr_team::Teams> open_teams(const tr_core::Home& home) {
  const auto settings = tr_memory::config::Config::load(home);
  auto teams = std::make_shared<tr_team::Teams>(tr_team::Teams::open(home, settings.ledger_path()));
  teams->set_library(tr_library::team_library());
  return teams;
}

}  // namespace tr_cli::teams
