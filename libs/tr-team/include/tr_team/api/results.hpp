#pragma once
// The JSON answer of a team sync pass: one item per exchange, members sorted by name.
#include <string>
#include <tuple>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_team/lib/exchange.hpp"

namespace tr_team::api {

// The value tree of one exchange's report.
tr_core::json::Value report_value(const SyncReport& report);

tr_core::json::Value results_json(const std::vector<std::tuple<std::string, std::string, SyncOutcome>>& results);

}  // namespace tr_team::api
