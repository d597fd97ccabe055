/*
 * Builds the JSON for one command hook, and tells whether a token setting is still open or its
 * environment variable already decides it.
 */
#include "tr_memory/stack.hpp"

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace tr_memory::stack {

nlohmann::json hook_group(std::string_view executable, std::string_view event, std::uint64_t timeout_secs) {
  nlohmann::json hook = nlohmann::json::object();
  hook["type"] = "command";
  hook["command"] = std::string(executable) + " memory hook " + std::string(event);
  hook["timeout"] = timeout_secs;
  nlohmann::json group = nlohmann::json::object();
  group["hooks"] = nlohmann::json::array({hook});
  return nlohmann::json::array({group});
}

// The process environment is asked before the "env" object of the user's settings. A key that is
// not in the table has no variable to look for, so it is wanted.
bool token_setting_wanted(const nlohmann::json& user_settings, std::string_view key) {
  static constexpr std::pair<std::string_view, const char*> kEnvForms[] = {
      {"bashOutputMaxChars", "BASH_MAX_OUTPUT_LENGTH"},
      {"autoCompactWindow", "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE"},
      {"promptCacheTtl", "CLAUDE_CODE_PROMPT_CACHE_TTL"},
  };
  for (const auto& [setting, variable] : kEnvForms) {
    if (setting != key) continue;
    if (std::getenv(variable) != nullptr) return false;
    if (!user_settings.is_object()) return true;
    auto env = user_settings.find("env");
    if (env == user_settings.end() || !env->is_object()) return true;
    // Presence alone counts here: a variable named with an empty value still makes the setting
    // unwanted.
    return !env->contains(variable);
  }
  return true;
}

}  // namespace tr_memory::stack
