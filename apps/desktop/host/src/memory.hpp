#pragma once
// The memory page's settings and agent feature switches. Every call loads the
// memory settings from disk again, so changes made by `tr` or an agent hook
// show at once. All of them block: the host runs them on its worker threads.
#include <string>

#include "tr_core/base/json.hpp"
#include "tr_core/home.hpp"

namespace tr_desktop_lib::memory {

// {"<setting>": {"env", "overridden", "value", "values"}, ...} for each memory
// setting the user may choose.
tr_core::json::Value settings_now(const tr_core::Home& home);

// Saves one setting in the memory settings file, then gives settings_now.
// Fails with "unknown memory setting `{}`" or "`{}` is not a value for {} ({})";
// the file is left as it was.
tr_core::json::Value memory_save(const tr_core::Home& home, const std::string& name, const std::string& value);

// {"features": [...], "overridden": [settings keys set in the environment]}.
tr_core::json::Value features_json(const tr_core::Home& home);

// Saves one switch ("on"/"off") in the memory settings file, then gives
// features_json. An unknown name fails before anything is written.
tr_core::json::Value agent_set_feature(const tr_core::Home& home, const std::string& name, bool on);

}  // namespace tr_desktop_lib::memory
