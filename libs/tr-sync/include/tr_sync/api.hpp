#pragma once
// The device-sync command set: sync_status, sync_invite, sync_join, sync_now
// and sync_revoke as JSON, the one path the desktop's `api` and `tr serve` take.
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_sync/node.hpp"

namespace tr_sync {

// The JSON forms of the records (keys in ascending order).
nlohmann::json report_json(const SyncReport& r);
nlohmann::json device_json(const DeviceView& d);
nlohmann::json results_json(const std::vector<std::pair<std::string, SyncOutcome>>& results);

namespace api {

// The names of the device-sync commands begin with it.
inline constexpr std::string_view kPrefix = "sync_";

// Fails with "unknown command …" or the command's error.
nlohmann::json handle(Node& node, std::string_view name, const nlohmann::json& args);

}  // namespace api

}  // namespace tr_sync
