#include "team/node.hpp"

#include "team/open.hpp"
#include "tr_core/config.hpp"
#include "tr_core/home.hpp"
#include "tr_core/store.hpp"
#include "tr_team/net/protocol.hpp"

namespace tr_cli::teams {

TeamNode start_node(const std::shared_ptr<tr_team::Teams>& teams) {
  const tr_core::Home& home = teams->home();
  auto store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open_default(home));
  const auto config = tr_core::config::Config::load(home);
  auto handler = std::make_shared<tr_team::Handler>(teams);
  tr_sync::Node::Options options{.settings = config.sync, .store = std::move(store)};
  options.protocols.push_back(
      {std::string(tr_team::kTeamAlpn), [h = handler](tr_net::Connection c) { h->accept(std::move(c)); }});
  TeamNode out;
  out.node = tr_sync::Node::start(home.dir, std::move(options));
  out.network = std::make_shared<tr_team::NodeNetwork>(out.node, teams);
  out.handler = std::move(handler);
  return out;
}

std::string fetch_blocking(const tr_core::Home& home, std::string_view sha256) {
  auto teams = open_teams(home);
  TeamNode running = start_node(teams);
  // The node lives for this fetch alone.
  struct Stop {
    tr_sync::Node& node;
    ~Stop() { node.shutdown(); }
  } stop{*running.node};
  return tr_team::fetch_blob(*teams, *running.network, sha256);
}

}  // namespace tr_cli::teams
