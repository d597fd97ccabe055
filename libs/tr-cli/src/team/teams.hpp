#pragma once
// The device's team store, as far as this build keeps one: the folder "teams" of the
// home folder (one file per team, named by the team id), and which team a learning or
// a command means. Reading team files is not part of this build yet, so a device with
// team files fails to list its teams rather than guessing at them.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_core {
struct Home;
}

namespace tr_team {

enum class Role { admin, member };

struct TeamView {
  std::string id;
  std::string name;
  std::optional<Role> role;  // none once this device left or was removed
};

class Teams {
 public:
  // Creates the folder "teams" of the home folder when missing.
  static Teams open(const std::filesystem::path& home, const std::filesystem::path& ledger_path);

  // Every team file's team, left teams included, by name.
  std::vector<TeamView> list() const;
  // The team of that id; fails with "not a team id".
  TeamView view(std::string_view id) const;
  // The team meant by a name or id (none or blank: the only current team); none
  // when the device is in no team.
  std::optional<std::string> team_for_learning(const std::optional<std::string>& team) const;

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& ledger_path() const { return ledger_path_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path ledger_path_;
};

// The choice of team_for_learning among the teams of a list: a name (ASCII case
// ignored) or an id of a current team, else the only current team. Fails with
// "you're not in a team called {}" or "you're in several teams ({}); say which one
// with `team`".
std::optional<std::string> choose_team(const std::vector<TeamView>& teams, const std::optional<std::string>& team);

}  // namespace tr_team

namespace tr_cli::teams {

// The team store of the home folder, with the ledger of its memory settings.
std::shared_ptr<tr_team::Teams> open_teams(const tr_core::Home& home);

}  // namespace tr_cli::teams
