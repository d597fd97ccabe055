#include "tr_team/api/results.hpp"

namespace tr_team::api {

tr_core::json::Value report_value(const SyncReport& r) {
  tr_core::json::Value report = {
      {"peer", r.peer}, {"entries", r.entries},         {"received", r.received},
      {"sent", r.sent}, {"collections", r.collections}, {"collections_sent", r.collections_sent}};
  if (r.library_error) report["library_error"] = *r.library_error;
  return report;
}

tr_core::json::Value results_json(const std::vector<std::tuple<std::string, std::string, SyncOutcome>>& results) {
  tr_core::json::Value items = tr_core::json::Value::array();
  for (const auto& [team, peer, outcome] : results) {
    tr_core::json::Value item = tr_core::json::Value::object();
    item["team"] = team;
    item["peer"] = peer;
    item["ok"] = outcome.report.has_value();
    if (outcome.report) {
      item["report"] = report_value(*outcome.report);
    } else {
      item["error"] = outcome.error;
    }
    items.push_back(std::move(item));
  }
  return tr_core::json::Value{{"results", std::move(items)}};
}

}  // namespace tr_team::api
