// `tr agent`: list the agent feature switches of the memory settings and turn
// them on or off.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "tr_cli/agent.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/json.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/config/features.hpp"

namespace tr_cli::agent {

namespace {

using tr_memory::features::Feature;

void list(bool json) {
  const auto config = tr_memory::config::Config::load(home());
  if (json) {
    out(tr_core::json::write_pretty(config.features.to_json()) + "\n");
    return;
  }
  std::string text;
  for (Feature f : Feature::all) {
    text += fmt::format("{}  {:<13} {}\n", config.features.on(f) ? "on " : "off", f.name(), f.description());
  }
  text += fmt::format(
      "\nSaved in {}. Change with `tr agent on|off <feature>...`; set TR_AGENT_<FEATURE>=on|off to override for "
      "one launch.\n",
      config.env_file.string());
  out(text);
}

void turn(const std::vector<std::string>& names, bool on) {
  // Every name is checked before anything is saved.
  std::vector<std::pair<Feature, bool>> pairs;
  pairs.reserve(names.size());
  for (const auto& name : names) pairs.emplace_back(Feature::parse(name), on);

  const auto config = tr_memory::config::Config::load(home());
  tr_memory::features::save(config.env_file, pairs);

  for (const auto& [feature, _] : pairs) {
    const auto key = feature.key();
    if (config.app.environment().get(key)) {
      err(fmt::format("note: {} is set in this shell's environment, which overrides the saved setting here\n", key));
    }
  }
  list(false);
}

}  // namespace

void run(const std::optional<AgentAction>& action) {
  if (!action) return list(false);
  std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, AgentAction::List>) {
          list(a.json);
        } else if constexpr (std::is_same_v<T, AgentAction::On>) {
          turn(a.features, true);
        } else {
          turn(a.features, false);
        }
      },
      action->value);
}

}  // namespace tr_cli::agent
