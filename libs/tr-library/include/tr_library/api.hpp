#pragma once
// The library command interface: the team settings, the team memory service's members and the
// team library, reached by a command name and a JSON object of named arguments.
#include <string_view>

#include "tr_core/base/json.hpp"
#include "tr_core/home.hpp"

namespace tr_library::api {

// The names of the library's own commands begin with it (the team settings' begin "team_").
inline constexpr std::string_view kPrefix = "library_";

// Runs one command: team_get, team_set, team_whoami, team_members, team_member_add,
// team_member_remove, library_add, library_list, library_sync, library_read, library_pull,
// library_search or library_remove. Blocks; throws tr_core::Error with the text to show.
tr_core::json::Value dispatch(const tr_core::Home& home, std::string_view name, const tr_core::json::Value& args);

// The library's exchange with the team memory service: push, then with `and_sync` sync;
// {"pushed": the push result, "synced": the sync result or null}. library_sync is this with sync.
tr_core::json::Value push_and_sync(const tr_core::Home& home, bool and_sync);

}  // namespace tr_library::api
