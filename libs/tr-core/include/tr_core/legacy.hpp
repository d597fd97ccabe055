#pragma once
// Former-name compatibility: environment variables and peer protocol names.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/base/env.hpp"

namespace tr_core::legacy {

// "EG_x" -> "TR_x", "EMBERGLADE_x" -> "TALLOWREACH_x"; none for other names.
std::optional<std::string> new_env_name(std::string_view name);

// (current name, former value) for every former variable of `env` whose current name is
// unset there, sorted by name then value.
std::vector<std::pair<std::string, std::string>> old_env(const Environment& env);

// Sets every pair of old_env() of the process environment in it. Runs before any other thread exists.
void adopt_old_env();

// The former name of a current peer protocol name, or none.
std::optional<std::string> old_alpn(std::string_view alpn);

}  // namespace tr_core::legacy
