#pragma once
// The actions of `tr agent`: show and switch what agent sessions do.
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tr_cli::agent {

// The alternatives of AgentAction.
namespace agent_action {
struct List {
  bool json = false;
  bool operator==(const List&) const = default;
};
// Feature names as typed; the command checks them.
struct On {
  std::vector<std::string> features{};
  bool operator==(const On&) const = default;
};
struct Off {
  std::vector<std::string> features{};
  bool operator==(const Off&) const = default;
};
}  // namespace agent_action

struct AgentAction {
  using List = agent_action::List;
  using On = agent_action::On;
  using Off = agent_action::Off;

  std::variant<List, On, Off> value{};
  bool operator==(const AgentAction&) const = default;
};

// Lists the feature switches (no action is `list`), or turns some on or off
// in the memory settings and lists them again.
void run(const std::optional<AgentAction>& action);

}  // namespace tr_cli::agent
