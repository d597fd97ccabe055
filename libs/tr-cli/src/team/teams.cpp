#include "team/teams.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"
#include "tr_memory/config.hpp"

namespace tr_team {

namespace fs = std::filesystem;

Teams Teams::open(const fs::path& home, const fs::path& ledger_path) {
  Teams teams;
  teams.folder_ = home / "teams";
  teams.ledger_path_ = ledger_path;
  std::error_code ec;
  fs::create_directories(teams.folder_, ec);
  if (ec) throw tr_core::Error(fmt::format("cannot create {}", teams.folder_.string()), {ec.message()});
  return teams;
}

std::vector<TeamView> Teams::list() const {
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) throw tr_core::Error(fmt::format("cannot read {}", folder_.string()), {ec.message()});
  for (const auto& entry : it) {
    if (entry.path().extension() == ".json")
      throw tr_core::Error(fmt::format("cannot read the team file {}", entry.path().string()),
                           {"team files are not part of this build yet"});
  }
  return {};
}

TeamView Teams::view(std::string_view id) const {
  for (auto& team : list())
    if (team.id == id) return team;
  throw tr_core::Error("not a team id");
}

std::optional<std::string> Teams::team_for_learning(const std::optional<std::string>& team) const {
  return choose_team(list(), team);
}

std::optional<std::string> choose_team(const std::vector<TeamView>& teams, const std::optional<std::string>& team) {
  std::vector<const TeamView*> current;
  for (const auto& t : teams)
    if (t.role) current.push_back(&t);
  const std::string_view wanted = team ? tr_core::text::trim_unicode(*team) : std::string_view();
  if (!wanted.empty()) {
    const std::string lower = tr_core::text::ascii_lower(wanted);
    for (const auto* t : current)
      if (t->id == wanted || tr_core::text::ascii_lower(t->name) == lower) return t->id;
    throw tr_core::Error(fmt::format("you're not in a team called {}", wanted));
  }
  if (current.empty()) return std::nullopt;
  if (current.size() == 1) return current.front()->id;
  std::vector<std::string_view> names;
  for (const auto* t : current) names.push_back(t->name);
  throw tr_core::Error(fmt::format("you're in several teams ({}); say which one with `team`", fmt::join(names, ", ")));
}

}  // namespace tr_team

namespace tr_cli::teams {

std::shared_ptr<tr_team::Teams> open_teams(const tr_core::Home& home) {
  const auto settings = tr_memory::config::Config::load(home);
  return std::make_shared<tr_team::Teams>(tr_team::Teams::open(home.dir, settings.ledger_path()));
}

}  // namespace tr_cli::teams
