#pragma once
// Pieces of the agents' settings files: hook registrations and token settings.
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tr_memory::stack {

// [{"hooks": [{"command": "<exe> memory hook <event>", "timeout": n, "type": "command"}]}]
nlohmann::json hook_group(std::string_view executable, std::string_view event, std::uint64_t timeout_secs);

// False when a token setting with an environment form is already set in the
// process environment or in the user's settings' "env".
bool token_setting_wanted(const nlohmann::json& user_settings, std::string_view key);

}  // namespace tr_memory::stack
