#include "tr_team/api/handle.hpp"

#include <fmt/format.h>

#include <string>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_team/api/results.hpp"
#include "tr_team/lib/link.hpp"

namespace tr_team::api {

namespace {

namespace json = tr_core::json;
using json::Value;

// The argument under `key` when it is text; anything else counts as absent.
std::optional<std::string> text(const Value& args, std::string_view key) { return json::text_member(args, key); }

std::string required(const Value& args, std::string_view key) {
  auto value = text(args, key);
  if (!value) throw tr_core::Error(fmt::format("missing argument {}", json::quote(key)));
  return std::move(*value);
}

Network& network(Network* endpoint) {
  if (endpoint == nullptr) throw tr_core::Error("still connecting; try again in a moment");
  return *endpoint;
}

Value team_result(const Teams& teams, std::string_view id) { return Value{{"team", view_value(teams.view(id))}}; }

Value invite(const Teams& teams, Network* endpoint, const Value& args) {
  const log::Role role = log::parse_role(text(args, "role").value_or("member"));
  Network& net = network(endpoint);
  net.wait_online(kOnlineWait);  // a time-out is no error: the invite carries the addresses known now
  const std::string team = required(args, "team");
  const Link link = teams.invite(team, role, net.address());
  return Value{{"link", link.encode()},
               {"svg", link.qr_svg()},
               {"expires_at", link.grant.expires_at},
               {"role", log::role_name(role)}};
}

Value join(const Teams& teams, Network* endpoint, const Value& args) {
  const Link link = Link::decode(required(args, "link"));
  Network& net = network(endpoint);
  const std::string member_name = required(args, "member_name");
  const SyncReport report = teams.join(net, link, member_name);
  return Value{{"team", view_value(teams.view(link.team))}, {"report", report_value(report)}};
}

Value sync(const Teams& teams, Network* endpoint, const Value& args) {
  Network& net = network(endpoint);
  std::vector<std::tuple<std::string, std::string, SyncOutcome>> results;
  if (auto team = text(args, "team")) {
    for (auto& [peer, outcome] : teams.sync_team(net.dialer(), *team))
      results.emplace_back(*team, std::move(peer), std::move(outcome));
  } else {
    results = teams.sync_all(net.dialer());
  }
  return results_json(results);
}

Value backup_set(const Teams& teams, const Value& args) {
  const std::string team = required(args, "team");
  std::optional<std::string> dir = text(args, "dir");
  if (dir && tr_core::text::trim_unicode(*dir).empty()) dir.reset();
  teams.set_backup(team, dir);
  if (dir) teams.backup(team, true);
  return team_result(teams, team);
}

Value backup_now(const Teams& teams, const Value& args) {
  const std::string team = required(args, "team");
  const auto file = teams.backup(team, true);
  Value result{{"file", nullptr}, {"team", view_value(teams.view(team))}};
  if (file) result["file"] = file->string();
  return result;
}

Value restore(const Teams& teams, const Value& args) {
  const std::string member_name = text(args, "member_name").value_or("");
  const std::string path = required(args, "path");
  const std::string key = required(args, "key");
  const RestoreReport report = teams.restore(path, key, member_name);
  return Value{{"report", json::parse(report.json())}, {"team", view_value(teams.view(report.team))}};
}

}  // namespace

Value view_value(const TeamView& view) { return json::parse(view_json(view)); }

bool needs_network(std::string_view name) {
  return name == "teams_invite" || name == "teams_join" || name == "teams_sync";
}

std::optional<Value> try_handle(const Teams* teams, Network* endpoint, std::string_view name, const Value& args) {
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  if (teams == nullptr) throw tr_core::Error("teams are not available");
  return handle(*teams, endpoint, name, args);
}

Value handle(const Teams& teams, Network* endpoint, std::string_view name, const Value& args) {
  if (name == "teams_list") {
    Value views = Value::array();
    for (const auto& view : teams.list()) views.push_back(view_value(view));
    return Value{{"id", teams.id()}, {"teams", std::move(views)}};
  }
  if (name == "teams_create") {
    const std::string team_name = required(args, "name");
    const std::string member_name = required(args, "member_name");
    return Value{{"team", view_value(teams.create(team_name, member_name))}};
  }
  if (name == "teams_invite") return invite(teams, endpoint, args);
  if (name == "teams_join") return join(teams, endpoint, args);
  if (name == "teams_leave") return Value{{"team", view_value(teams.leave(required(args, "team")))}};
  if (name == "teams_remove") {
    const std::string team = required(args, "team");
    const std::string member = required(args, "member");
    return Value{{"team", view_value(teams.remove(team, member))}};
  }
  if (name == "teams_rename") {
    const std::string team = required(args, "team");
    const std::string new_name = required(args, "name");
    return Value{{"team", view_value(teams.rename(team, new_name))}};
  }
  if (name == "teams_role") {
    const std::string team = required(args, "team");
    const std::string member = required(args, "member");
    const log::Role role = log::parse_role(required(args, "role"));
    return Value{{"team", view_value(teams.set_role(team, member, role))}};
  }
  if (name == "teams_sync") return sync(teams, endpoint, args);
  if (name == "teams_forget") {
    const std::string team = required(args, "team");
    teams.forget(team);
    return Value{{"forgot", team}};
  }
  if (name == "teams_backup_set") return backup_set(teams, args);
  if (name == "teams_backup_now") return backup_now(teams, args);
  if (name == "teams_recovery_key") return Value{{"key", teams.recovery_key(required(args, "team"))}};
  if (name == "teams_restore") return restore(teams, args);
  throw tr_core::Error(fmt::format("unknown command {}", json::quote(name)));
}

}  // namespace tr_team::api
