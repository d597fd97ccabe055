#include "team/node.hpp"

#include "commands.hpp"
#include "open.hpp"
#include "team/open.hpp"
#include "tr_core/config.hpp"
#include "tr_core/home.hpp"
#include "tr_core/store.hpp"
#include "tr_library/team.hpp"
#include "tr_team/net/protocol.hpp"

namespace tr_cli::teams {

TeamNode start_node(const std::shared_ptr<tr_team::Teams>& teams) {
  const tr_core::Home& at = home();
  auto store = std::make_shared<tr_sync::SharedStore>(open_store(at));
  const auto config = tr_core::config::Config::load(at);
  auto handler = std::make_shared<tr_team::Handler>(teams);
  tr_sync::Node::Options options{.settings = config.sync, .store = std::move(store)};
  options.protocols.push_back(
      {std::string(tr_team::kTeamAlpn), [handler](tr_net::Connection c) { handler->accept(std::move(c)); }});
  TeamNode out;
  out.node = tr_sync::Node::start(at.dir, std::move(options));
  out.network = std::make_shared<tr_team::NodeNetwork>(out.node, teams);
  return out;
}

std::string fetch_blocking(std::string_view sha256) {
  auto teams = open_teams(home());
  TeamNode running = start_node(teams);
  // The node lives for this fetch alone.
  struct Stop {
    tr_sync::Node& node;
    ~Stop() { node.shutdown(); }
  } stop{*running.node};
  return tr_team::fetch_blob(*teams, *running.network, sha256);
}

void install_library_fetcher() { tr_library::set_fetcher(fetch_blocking); }

}  // namespace tr_cli::teams
