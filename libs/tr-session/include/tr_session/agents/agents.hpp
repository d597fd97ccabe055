#pragma once
// The Claude agent definitions a Claude session can be started with: the user's own, in
// "agents" of the Claude configuration folder, and those of installed plugins. Files are only
// read; what cannot be read is left out, and nothing fails.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/home.hpp"

namespace tr_session::agents {

struct Agent {
  std::string name;         // a plugin's agents are named "<plugin>:<name>"
  std::string description;  // empty when the definition gives none
  std::string source;       // "user", or the plugin's name
  friend bool operator==(const Agent&, const Agent&) = default;
};

nlohmann::json to_json(const Agent& a);

// The agents of the user's Claude configuration folder; none when it is not known.
std::vector<Agent> list(const tr_core::UserFolders& user);

// The agents of one configuration folder and of the plugins it records, sorted by name
// without regard to case (found order among equals); of neighbours with the same name only
// the first stays.
std::vector<Agent> list_in(const std::filesystem::path& config_folder);

// Whether `a` sorts before `b`: both names lower-cased (full mapping), then compared byte by byte.
bool agent_order(const Agent& a, const Agent& b);
// Removes every agent whose name is exactly (capitals as written) that of the one kept before it.
void dedup_names(std::vector<Agent>& agents);

}  // namespace tr_session::agents
