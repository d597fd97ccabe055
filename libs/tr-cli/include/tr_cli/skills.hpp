#pragma once
// The actions of `tr skills`: the agent skills that ship with the program.
#include <filesystem>
#include <optional>
#include <variant>

namespace tr_cli::skills {

// The alternatives of SkillsAction.
namespace skills_action {
struct Install {
  std::optional<std::filesystem::path> dir{};
  bool force = false;
  bool operator==(const Install&) const = default;
};
struct List {
  std::optional<std::filesystem::path> dir{};
  bool operator==(const List&) const = default;
};
}  // namespace skills_action

struct SkillsAction {
  using Install = skills_action::Install;
  using List = skills_action::List;

  std::variant<Install, List> value{};
  bool operator==(const SkillsAction&) const = default;
};

// Lists the shipped skills and their state in each skills folder, or installs
// them there.
void run(const SkillsAction& action);

}  // namespace tr_cli::skills
