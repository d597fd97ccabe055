/*
 * Translates between old and current names of environment variables and protocol identifiers.
 * adopt_old_env copies the values of old variables to their current names in the process
 * environment; a variable already present under its current name wins.
 */
#include "tr_core/legacy.hpp"

#include <algorithm>
#include <cstdlib>

#include "tr_core/base/env.hpp"
#include "tr_core/base/text.hpp"

namespace tr_core::legacy {

// EG_HOME gives TR_HOME. A bare prefix with nothing after it gives no name.
std::optional<std::string> new_env_name(std::string_view name) {
  constexpr std::string_view eg = "EG_", ember = "EMBERGLADE_";
  if (name.size() > eg.size() && name.starts_with(eg)) return "TR_" + std::string(name.substr(eg.size()));
  if (name.size() > ember.size() && name.starts_with(ember))
    return "TALLOWREACH_" + std::string(name.substr(ember.size()));
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> old_env(const Environment& env) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, value] : env.all) {
    if (!text::valid_utf8(name)) continue;
    auto current = new_env_name(name);
    if (!current || env.get(*current)) continue;
    pairs.emplace_back(std::move(*current), value);
  }
  std::stable_sort(pairs.begin(), pairs.end());
  return pairs;
}

// setenv changes the whole process and is not synchronised with readers in other threads, so this
// belongs before threads start.
void adopt_old_env() {
  for (const auto& [name, value] : old_env(Environment::from_process())) ::setenv(name.c_str(), value.c_str(), 1);
}

// Goes from current to former; an unknown identifier gives nothing.
std::optional<std::string> old_alpn(std::string_view alpn) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"tallowreach/session/1", "emberglade/session/1"},
      {"tallowreach/sync/1", "emberglade/sync/1"},
      {"tallowreach/pair/1", "emberglade/pair/1"},
      {"tallowreach/team/1", "emberglade/team/1"},
  };
  for (const auto& [current, former] : table)
    if (alpn == current) return std::string(former);
  return std::nullopt;
}

}  // namespace tr_core::legacy
