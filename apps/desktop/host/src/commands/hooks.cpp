#include "commands/hooks.hpp"

#include <string_view>

#include "tr_cli/routes.hpp"
#include "tr_core/base/error.hpp"
#include "tr_remote/server.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_webtest/actions.hpp"

namespace tr_desktop_lib {

using tr_core::json::Value;

namespace {

namespace server = tr_remote::server;

// Whether the session server's table offers a phone `name` inside the envelope of `part`.
bool offered(std::string_view name, server::Part part) {
  const server::Capability* c = server::capability(name);
  return c != nullptr && c->part == part && c->reach != server::Reach::direct;
}

std::string not_from_phone(std::string_view name) { return fmt::format("`{}` is not available from a phone", name); }

}  // namespace

void run_action(AppState& state, const tr_core::Home& home, const std::string& name, Value args, OpDone done) {
  state.store_lock->lock(
      [&state, home, name, args = std::move(args), done = std::move(done)](const AsyncLock::Release& release) {
        try {
          Value value = tr_webtest::actions::dispatch(*state.store, state.router, home, name, args);
          release();
          done(true, std::move(value));
        } catch (const std::exception& e) {
          release();
          done(false, tr_core::Error::from(e).chain());
        }
      });
}

OpHandler core_api_hook(AppState& state, tr_core::Home home) {
  return [&state, home = std::move(home)](const std::string& op, Value args, const OpDone& done) {
    if (!offered(op, server::Part::projects)) {
      done(false, not_from_phone(op));
      return;
    }
    run_action(state, home, op, std::move(args), done);
  };
}

OpHandler team_api_hook(std::shared_ptr<const tr_team::Teams> teams, std::shared_ptr<tr_team::Network> network,
                        tr_core::Home home) {
  return [teams = std::move(teams), network = std::move(network), home = std::move(home)](
             const std::string& op, Value args, const OpDone& done) {
    std::string action;
    Value action_args = Value::object();
    if (args.is_object()) {
      if (auto it = args.find("name"); it != args.end() && it->is_string()) action = it->get<std::string>();
      if (auto it = args.find("args"); it != args.end()) action_args = *it;
    }
    if ((op == "teams" && offered(action, server::Part::teams)) ||
        (op == "team" && offered(action, server::Part::library))) {
      // The caller's thread: the session server answers a device's requests one at a time, waiting for each.
      const tr_cli::routes::Services services{.home = home, .teams = teams, .team_network = network, .sync = nullptr};
      try {
        done(true, *tr_cli::routes::dispatch(services, action, action_args));
      } catch (const std::exception& e) {
        done(false, tr_core::Error::from(e).chain());
      }
      return;
    }
    done(false, not_from_phone(action));
  };
}

}  // namespace tr_desktop_lib
