#pragma once
// The session command interface: one command by name with its JSON arguments, run on
// the manager. The page, paired phones and the desktop reach the tabs through it.
#include <string_view>

#include <nlohmann/json.hpp>

#include "tr_session/manager.hpp"

namespace tr_session::api {

// The command's reply; fails (tr_core::Error) with the command's error text, or
// "unknown session command `{}`".
nlohmann::json dispatch(Manager& manager, std::string_view name, const nlohmann::json& args);

}  // namespace tr_session::api
