#include "app/network.hpp"

#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "memory/memory.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/home.hpp"
#include "tr_core/store.hpp"
#include "tr_library/blobs.hpp"
#include "tr_remote/agent.hpp"
#include "tr_remote/web_push.hpp"
#include "tr_sync/node.hpp"
#include "tr_team/net/protocol.hpp"

namespace tr_desktop_lib {

namespace {

using tr_core::json::Value;
namespace server = tr_remote::server;

std::string chain(const std::exception& e) { return tr_core::Error::from(e).chain(); }

// The team hook: the team network exists once the node runs, so it is looked up at each call.
server::OpHandler team_hook(std::shared_ptr<tr_team::Teams> teams, std::shared_ptr<TeamNetworkSlot> slot,
                            tr_core::Home home) {
  return [teams = std::move(teams), slot = std::move(slot), home = std::move(home)](std::string_view name,
                                                                                    const Value& args) {
    return as_device_hook(team_api_hook(teams, slot->get(), home))(name, args);
  };
}

// The session server with every part the desktop offers, and Web Push when it opened.
std::shared_ptr<const server::SessionServer> session_server(const Network& n,
                                                            std::shared_ptr<tr_net::Endpoint> endpoint,
                                                            const tr_sync::Trust& trust,
                                                            std::shared_ptr<tr_remote::web_push::Push> push) {
  auto built = server::SessionServer(n.manager, n.events, trust)
                   .with_endpoint(std::move(endpoint))
                   .with_parts({.feed = n.feed,
                                .microbrowser = n.microbrowser,
                                .memory =
                                    [home = n.home](std::string_view name, const Value& args) {
                                      return memory::handle_call(home, std::string(name), args);
                                    },
                                .team = team_hook(n.teams, n.team_slot, n.home),
                                .scheduling = n.scheduling,
                                .projects = n.projects})
                   .with_remote_browsers(n.browsers);
  if (push) {
    tr_remote::web_push::Push::spawn(push, trust, n.events.subscribe());
    built = std::move(built).with_push(std::move(push));
  }
  return std::make_shared<const server::SessionServer>(std::move(built));
}

void run(Network n) {
  std::shared_ptr<tr_remote::web_push::Push> push;
  try {
    push = tr_remote::web_push::Push::open(n.home.file(tr_core::Location::push));
  } catch (const std::exception& e) {
    std::cerr << "web push is off: " << chain(e) << "\n" << std::flush;
  }
  try {
    // The node's sessions use a store connection of their own.
    auto store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open_default(n.home));
    tr_sync::Node::Options options{.settings = n.settings, .store = std::move(store)};
    // The remote servers need the node's endpoint and trust rule: they are made before it serves.
    options.protocols_of = [&n, push](const std::shared_ptr<tr_net::Endpoint>& endpoint, const tr_sync::Trust& trust) {
      std::vector<tr_sync::Node::Protocol> protocols;
      auto sessions = session_server(n, endpoint, trust, push);
      protocols.push_back(
          {std::string(server::kAlpn), [sessions](tr_net::Connection c) { sessions->accept(std::move(c)); }});
      try {
        const tr_remote::agent::AgentServer agent(n.manager, trust, n.home.file(tr_core::Location::agents));
        protocols.push_back({std::string(tr_remote::agent::kAlpn), agent.handler()});
      } catch (const std::exception& e) {
        std::cerr << "agent tasks are off: " << chain(e) << "\n" << std::flush;
      }
      return protocols;
    };
    tr_team::TeamNode team;
    if (n.teams) {
      team = tr_team::open_node(n.home.dir, std::move(options), n.teams);
    } else {
      team.node = tr_sync::Node::start(n.home.dir, std::move(options));
    }
    auto node = team.node;
    (void)tr_sync::Node::spawn_auto_sync(node, std::chrono::seconds(60));
    if (team.network) {
      (void)tr_team::Teams::spawn_auto_sync(n.teams, team.network, n.intervals.team_sync);
      tr_library::set_fetcher([teams = n.teams, network = team.network](std::string_view sha256) {
        return tr_team::fetch_blob_within(teams, network, sha256);
      });
      n.team_slot->set(team.network);
    }
    sessions::watch_paired_devices(n.login, n.manager, node, n.intervals.paired_devices);
    n.slot->set(std::move(node));
  } catch (const std::exception& e) {
    std::cerr << "sync is off: " << chain(e) << "\n" << std::flush;
  }
}

}  // namespace

void start_network(Network network) {
  std::thread([network = std::move(network)]() mutable { run(std::move(network)); }).detach();
}

server::OpHandler as_device_hook(OpHandler handler) {
  return [handler = std::move(handler)](std::string_view name, const Value& args) {
    auto promise = std::make_shared<std::promise<Value>>();
    std::future<Value> answer = promise->get_future();
    handler(std::string(name), args, [promise](bool ok, Value value) {
      if (ok) {
        promise->set_value(std::move(value));
      } else {
        promise->set_exception(
            std::make_exception_ptr(tr_core::Error(value.is_string() ? value.get<std::string>() : value.dump())));
      }
    });
    return answer;
  };
}

}  // namespace tr_desktop_lib
