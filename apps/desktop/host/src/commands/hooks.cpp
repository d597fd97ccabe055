#include "commands/hooks.hpp"

#include <array>
#include <string_view>
#include <thread>

#include "tr_core/base/error.hpp"
#include "tr_library/api.hpp"
#include "tr_team/api/handle.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_webtest/actions.hpp"

namespace tr_desktop_lib {

using tr_core::json::Value;

namespace {

constexpr std::array<std::string_view, 9> kPhoneActions = {
    "goals",       "add_goal",     "add_task",      "plan_goal",       "set_status",
    "update_task", "task_history", "complete_task", "set_goal_status",
};

std::string not_from_phone(std::string_view name) { return fmt::format("`{}` is not available from a phone", name); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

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
    bool offered = false;
    for (auto name : kPhoneActions) offered = offered || op == name;
    if (!offered) {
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
    if (op == "teams" && starts_with(action, "teams_") && action != "teams_backup_set" && action != "teams_restore" &&
        action != "teams_forget") {
      if (!teams) {
        done(false, "teams are not available");
        return;
      }
      std::thread([teams, network, action = std::move(action), action_args = std::move(action_args), done] {
        try {
          done(true, tr_team::api::handle(*teams, network.get(), action, action_args));
        } catch (const std::exception& e) {
          done(false, tr_core::Error::from(e).chain());
        }
      }).detach();
      return;
    }
    if (op == "team" && (action == "library_search" || action == "library_list" || action == "library_sync")) {
      std::thread([home, action = std::move(action), action_args = std::move(action_args), done] {
        try {
          done(true, tr_library::api::dispatch(home, action, action_args));
        } catch (const std::exception& e) {
          done(false, tr_core::Error::from(e).chain());
        }
      }).detach();
      return;
    }
    done(false, not_from_phone(action));
  };
}

}  // namespace tr_desktop_lib
