#include "team/node.hpp"

#include <mutex>
#include <optional>

#include "team/open.hpp"
#include "tr_core/config.hpp"
#include "tr_core/home.hpp"
#include "tr_core/store.hpp"
#include "tr_team/net/protocol.hpp"

namespace tr_cli::teams {

TeamNode start_node(const std::shared_ptr<tr_team::Teams>& teams, std::shared_ptr<tr_sync::SharedStore> store) {
  const tr_core::Home& home = teams->home();
  if (!store) store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open_default(home));
  const auto config = tr_core::config::Config::load(home);
  return tr_team::open_node(home.dir, {.settings = config.sync, .store = std::move(store)}, teams);
}

namespace {

// The node of the current command's fetches, started on first use.
struct Fetching {
  std::mutex lock;
  std::shared_ptr<tr_team::Teams> teams;
  std::optional<TeamNode> node;
};

Fetching& fetching() {
  static Fetching f;
  return f;
}

}  // namespace

std::string fetch_blocking(const tr_core::Home& home, std::string_view sha256) {
  std::shared_ptr<tr_team::Teams> teams;
  std::shared_ptr<tr_team::Network> network;
  {
    Fetching& f = fetching();
    std::lock_guard hold(f.lock);
    if (!f.node) {
      f.teams = open_teams(home);
      f.node = start_node(f.teams);
    }
    teams = f.teams;
    network = f.node->network;
  }
  return tr_team::fetch_blob_within(std::move(teams), std::move(network), sha256);
}

void end_command_fetches() {
  Fetching& f = fetching();
  std::optional<TeamNode> node;
  {
    std::lock_guard hold(f.lock);
    node.swap(f.node);
    f.teams.reset();
  }
  if (node) node->node->shutdown();
}

}  // namespace tr_cli::teams
