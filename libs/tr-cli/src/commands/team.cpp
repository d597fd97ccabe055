// `tr team`: the device's teams, their members, invites, sync, backups and the Team screen's commands.
#include "commands/team.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "commands.hpp"
#include "team/node.hpp"
#include "team/open.hpp"
#include "tr_cli/routes.hpp"
#include "tr_cli/team.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_library/api.hpp"
#include "tr_team/api/handle.hpp"
#include "tr_team/lib/link.hpp"

namespace tr_cli::teams {

namespace {

using tr_team::Teams;
using tr_team::TeamView;
namespace json = tr_core::json;

constexpr std::chrono::seconds kInviteWait{1800};
constexpr int kInviteDays = 7;
// How long a finished invite waits for the joiner's first sync to end before it goes off line.
constexpr std::chrono::seconds kJoinerSyncWait{60};

std::string_view role_word(const std::optional<tr_team::log::Role>& role) {
  return role ? tr_team::log::role_name(*role) : std::string_view("you left or were removed");
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return tr_core::text::ascii_lower(a) == tr_core::text::ascii_lower(b);
}

// The standard output of `git config --global user.name`; empty when git could not say.
std::string git_user_name() {
  const auto run = tr_core::platform::run_for_output("git", {"config", "--global", "user.name"}, 4096);
  if (!run || !tr_core::text::valid_utf8(run->out)) return {};
  return std::string(tr_core::text::trim_unicode(run->out));
}

// The node's endpoint as the sync pass and the automatic sync take it.
std::shared_ptr<tr_team::Dialer> dialer_of(const TeamNode& node) { return {node.network, &node.network->dialer()}; }

json::Value answer_over(const TeamNode* node, const std::shared_ptr<Teams>& teams, std::string_view name,
                        const json::Value& args) {
  const routes::Services services{
      .home = home(), .teams = teams, .team_network = node != nullptr ? node->network : nullptr, .sync = nullptr};
  return *routes::dispatch(services, name, args);
}

void create(const std::shared_ptr<Teams>& teams, const TeamAction::Create& a) {
  const std::string member_name = member_name_or_default(a.member_name);
  const json::Value view = answer(teams, "teams_create", {{"name", a.name}, {"member_name", member_name}})["team"];
  out(fmt::format("Created {} ({}). You are its admin.\n", view["name"].get<std::string>(),
                  view["id"].get<std::string>()));
  out("Invite teammates with `tr team invite`.\n");
}

void list(const Teams& teams) {
  const auto views = teams.list();
  if (views.empty()) {
    out("You're not in a team. Create one with `tr team create <name>`, or join with a link.\n");
    return;
  }
  for (const auto& view : views) print_team(view);
}

void invite(const std::shared_ptr<Teams>& teams, const TeamAction::Invite& a) {
  const TeamView picked = pick(*teams, a.team);
  const std::size_t members_before = picked.members.size();
  (void)tr_team::log::parse_role(a.role);  // a bad role fails before the node starts
  const TeamNode node = start_node(teams);
  const std::uint64_t exchanges_before = node.handler->exchanges();
  json::Value link;
  try {
    link = answer_over(&node, teams, "teams_invite", {{"team", picked.id}, {"role", a.role}});
  } catch (...) {
    node.node->shutdown();
    throw;
  }
  out(fmt::format("Invite to {} as {} (works once, for {} days):\n\n", picked.name, link["role"].get<std::string>(),
                  kInviteDays));
  out(fmt::format("  {}\n\n", link["link"].get<std::string>()));
  out("They paste it in Tallowreach \u2192 Settings \u2192 Team, or run `tr team join <link>`.\n");
  if (a.no_wait) {
    node.node->shutdown();
    return;
  }
  // Ctrl-C is caught from before the line that offers it.
  asio::io_context io;
  asio::signal_set interrupt(io, SIGINT, SIGTERM);
  out("Waiting for them to join (Ctrl-C to stop; the link keeps working while a teammate is online)\u2026\n");
  std::stop_source stop;
  interrupt.async_wait([&stop](const asio::error_code& ec, int) {
    if (!ec) stop.request_stop();
  });
  // Ctrl-C ends the wait below; the thread ends with the wait, however it ends.
  struct Signals {
    asio::io_context& io;
    std::thread thread;
    ~Signals() {
      io.stop();
      thread.join();
    }
  } signals{io, std::thread([&io] { io.run(); })};
  const auto deadline = std::chrono::steady_clock::now() + kInviteWait;
  std::uint64_t seen = exchanges_before;
  // The joiner's entry comes with the sync that follows its join: the handler tells of each exchange it answered.
  while (node.handler->wait_exchange(seen, deadline, stop.get_token())) {
    seen = node.handler->exchanges();
    const TeamView now = teams->view(picked.id);
    if (now.members.size() > members_before) {
      out(fmt::format("\u2713 {} joined {}.\n", now.members.empty() ? std::string() : now.members.back().name,
                      now.name));
      // The joiner's entry comes with its first sync, which goes on after it: let that sync end
      // before the node goes.
      node.handler->wait_idle(kJoinerSyncWait);
      break;
    }
  }
  node.node->shutdown();
}

void join(const std::shared_ptr<Teams>& teams, const TeamAction::Join& a) {
  const tr_team::Link link = tr_team::Link::decode(a.link);
  const std::string member_name = member_name_or_default(a.member_name);
  const json::Value joined = answer(teams, "teams_join", {{"link", a.link}, {"member_name", member_name}});
  out(fmt::format("\u2713 Joined {}: {} received.\n", link.name,
                  counted(joined["report"]["received"].get<std::uint64_t>(), "learning")));
}

void remove(const std::shared_ptr<Teams>& teams, const TeamAction::Remove& a) {
  const TeamView picked = pick(*teams, a.team);
  (void)answer(teams, "teams_remove", {{"team", picked.id}, {"member", member_id(picked, a.member)}});
  print_team(teams->view(picked.id));
  out("Removed. Teammates stop syncing with them as they hear of it; they keep what they already had.\n");
}

void role(const std::shared_ptr<Teams>& teams, const TeamAction::Role& a) {
  const TeamView picked = pick(*teams, a.team);
  (void)answer(teams, "teams_role", {{"team", picked.id}, {"member", member_id(picked, a.member)}, {"role", a.role}});
  print_team(teams->view(picked.id));
}

void rename(const std::shared_ptr<Teams>& teams, const TeamAction::Rename& a) {
  const TeamView picked = pick(*teams, a.team);
  (void)answer(teams, "teams_rename", {{"team", picked.id}, {"name", a.name}});
  print_team(teams->view(picked.id));
}

void leave(const std::shared_ptr<Teams>& teams, const TeamAction::Leave& a) {
  const TeamView picked = pick(*teams, a.team);
  (void)answer(teams, "teams_leave", {{"team", picked.id}});
  out(fmt::format("You left {}. Teammates learn of it when they next sync.\n", picked.name));
}

void share(const Teams& teams, const TeamAction::Share& a) {
  const TeamView picked = pick(teams, a.team);
  const auto plan = teams.shareable(picked.id);
  if (!a.yes) {
    for (const auto& [learning, draft] : plan.candidates)
      out(fmt::format("[{}] {}: {}\n", draft.kind.name(), draft.project.value_or("-"), draft.full_text()));
  }
  for (const auto& [reason, count] : plan.skipped) out(fmt::format("{:>5} stay private: {}\n", count, reason));
  if (a.yes) {
    const std::size_t shared = teams.share(picked.id);
    out(fmt::format("{:>5} shared with {}; they go out with the next sync.\n", shared, picked.name));
  } else {
    out(
        fmt::format("{:>5} to share with {}: by themselves with the next sync while `auto_share` is on, or with "
                    "--yes.\n",
                    plan.candidates.size(), picked.name));
  }
}

void sync(const std::shared_ptr<Teams>& teams, const TeamAction::Sync& a) {
  json::Value args = json::Value::object();
  if (a.team) args["team"] = pick(*teams, a.team).id;
  const json::Value results = answer(teams, "teams_sync", args)["results"];
  if (results.empty()) {
    // In a team, it is a team of one; in none, there may be teammates later.
    bool in_a_team = false;
    for (const auto& view : teams->list()) in_a_team = in_a_team || view.role.has_value();
    out(in_a_team ? "No teammates to sync with.\n" : "No teammates to sync with yet.\n");
    return;
  }
  std::vector<std::string> failed;
  for (const auto& item : results) {
    const TeamView view = teams->view(item["team"].get<std::string>());
    std::string label = item["peer"].get<std::string>();
    for (const auto& m : view.members)
      if (m.id == label) label = m.name;
    if (item["ok"] == true) {
      const json::Value& report = item["report"];
      out(fmt::format("\u2713 {} ({}): {} received, {} sent\n", label, view.name,
                      report["received"].get<std::uint64_t>(), report["sent"].get<std::uint64_t>()));
    } else {
      out(fmt::format("\u2717 {} ({}): {}\n", label, view.name, item["error"].get<std::string>()));
      failed.push_back(label);
    }
  }
  // A sync that reached nobody failed; one teammate off line among others is not a failure.
  if (failed.size() == results.size()) tr_core::fail("could not sync with {}", fmt::join(failed, ", "));
}

void backup(const Teams& teams, const TeamAction::Backup& a) {
  const TeamView picked = pick(teams, a.team);
  std::visit(
      [&](const auto& action) {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, BackupAction::On>) {
          teams.set_backup(picked.id, action.dir.string());
          const auto file = teams.backup(picked.id, true);
          out(fmt::format("Backing up {} to {} (encrypted on this computer).\n", picked.name, action.dir.string()));
          if (file) out(fmt::format("First snapshot: {}\n", file->string()));
          out("Keep the recovery key apart from the backup: `tr team backup key`.\n");
        } else if constexpr (std::is_same_v<T, BackupAction::Off>) {
          teams.set_backup(picked.id, std::nullopt);
          out(fmt::format("Backup is off for {} on this device; snapshots already written stay.\n", picked.name));
        } else if constexpr (std::is_same_v<T, BackupAction::Now>) {
          if (const auto file = teams.backup(picked.id, true))
            out(fmt::format("Wrote {}\n", file->string()));
          else
            out("Nothing to write.\n");
        } else {
          out(teams.recovery_key(picked.id) + "\n");
        }
      },
      a.action.value);
}

void restore(const Teams& teams, const TeamAction::Restore& a) {
  const std::string member_name = member_name_or_default(a.member_name);
  const tr_team::RestoreReport report = teams.restore(a.path.string(), a.key, member_name);
  const TeamView view = teams.view(report.team);
  const std::string learnings = counted(report.learnings, "learning");
  if (report.new_team)
    out(fmt::format("Restored {} into a new team {} with you as its admin. Invite your teammates again.\n", learnings,
                    view.name));
  else
    out(fmt::format("Restored {} into {}.\n", learnings, view.name));
}

void listen(const std::shared_ptr<Teams>& teams, const TeamAction::Listen& a) {
  const TeamNode node = start_node(teams);
  asio::io_context io;
  asio::signal_set interrupt(io, SIGINT, SIGTERM);
  out(fmt::format("Listening for teammates as {}. Ctrl-C to stop.\n", teams->id()));
  {
    // The task ends with the process; the handle is only released.
    const tr_team::AutoSync task = Teams::spawn_auto_sync(teams, dialer_of(node), listen_interval(a.every));
    interrupt.async_wait([](const asio::error_code&, int) {});
    io.run();
  }
  node.node->shutdown();
}

void api(const std::shared_ptr<Teams>& teams, const TeamAction::Api& a) {
  json::Value args;
  try {
    args = json::parse(a.args);
  } catch (const std::exception& e) {
    throw tr_core::Error("args must be JSON", {tr_core::Error::from(e).chain()});
  }
  // The names no route claims are the team settings of the library's interface.
  if (routes::find(a.name) == nullptr) {
    out(json::write(tr_library::api::dispatch(home(), a.name, args)) + "\n");
    return;
  }
  out(json::write(answer(teams, a.name, args)) + "\n");
}

}  // namespace

json::Value answer(const std::shared_ptr<Teams>& teams, std::string_view name, const json::Value& args) {
  std::optional<TeamNode> node;
  if (tr_team::api::needs_network(name)) node = start_node(teams);
  json::Value result;
  std::exception_ptr failure;
  try {
    result = answer_over(node ? &*node : nullptr, teams, name, args);
  } catch (...) {
    failure = std::current_exception();
  }
  if (node) node->node->shutdown();
  if (failure) std::rethrow_exception(failure);
  return result;
}

TeamView pick(const Teams& teams, const std::optional<std::string>& team) {
  const auto id = teams.team_for_learning(team);
  if (!id) throw tr_core::Error("you're not in a team. Create one with `tr team create <name>`, or join with a link.");
  return teams.view(*id);
}

std::string member_id(const TeamView& view, std::string_view member) {
  std::vector<const tr_team::MemberView*> matches;
  for (const auto& m : view.members)
    if (m.id == member || ascii_equal_ignoring_case(m.name, member)) matches.push_back(&m);
  if (matches.empty()) throw tr_core::Error(fmt::format("no member called {} in {}", member, view.name));
  if (matches.size() > 1)
    throw tr_core::Error(fmt::format("several members are called {}; use their id (see `tr team list`)", member));
  return matches.front()->id;
}

std::string member_name_or_default(const std::optional<std::string>& as) {
  if (as && !tr_core::text::trim_unicode(*as).empty()) return *as;
  if (std::string git = git_user_name(); !git.empty()) return git;
  if (const auto& user = environment().user) return *user;
  throw tr_core::Error("say what your teammates should call you with --as <name>");
}

void print_team(const TeamView& view) {
  out(fmt::format("{} ({})  {}\n", view.name, role_word(view.role), view.id));
  for (const auto& m : view.members) {
    std::string status;
    if (m.this_device)
      status = "you";
    else if (m.last_error)
      status = "last sync failed: " + *m.last_error;
    else if (m.last_sync_at)
      status = "synced " + *m.last_sync_at;
    else
      status = "never synced";
    out(fmt::format("  {:<20} {:<7} {}\n", m.name, tr_team::log::role_name(m.role), status));
  }
}

std::chrono::seconds listen_interval(std::int64_t every) {
  return std::chrono::seconds(std::max<std::int64_t>(every, 10));
}

void run(const TeamAction& action) {
  if (const auto* cloud = std::get_if<TeamAction::Cloud>(&action.value)) {
    team::cloud_blocking(cloud->action);
    return;
  }
  const std::shared_ptr<Teams> teams = open_teams(home());
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, TeamAction::Create>) create(teams, a);
        if constexpr (std::is_same_v<T, TeamAction::List>) list(*teams);
        if constexpr (std::is_same_v<T, TeamAction::Invite>) invite(teams, a);
        if constexpr (std::is_same_v<T, TeamAction::Join>) join(teams, a);
        if constexpr (std::is_same_v<T, TeamAction::Remove>) remove(teams, a);
        if constexpr (std::is_same_v<T, TeamAction::Role>) role(teams, a);
        if constexpr (std::is_same_v<T, TeamAction::Rename>) rename(teams, a);
        if constexpr (std::is_same_v<T, TeamAction::Leave>) leave(teams, a);
        if constexpr (std::is_same_v<T, TeamAction::Share>) share(*teams, a);
        if constexpr (std::is_same_v<T, TeamAction::Sync>) sync(teams, a);
        if constexpr (std::is_same_v<T, TeamAction::Backup>) backup(*teams, a);
        if constexpr (std::is_same_v<T, TeamAction::Restore>) restore(*teams, a);
        if constexpr (std::is_same_v<T, TeamAction::Listen>) listen(teams, a);
        if constexpr (std::is_same_v<T, TeamAction::Api>) api(teams, a);
      },
      action.value);
}

}  // namespace tr_cli::teams
