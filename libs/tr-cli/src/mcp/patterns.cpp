// The pattern tools and the web-test tool.
#include <cmath>

#include "mcp/tools.hpp"
#include "tr_core/api/operations.hpp"
#include "tr_core/learn/pattern.hpp"
#include "tr_core/learn/rules.hpp"
#include "tr_core/store.hpp"

namespace tr_cli::mcp {

Json add_pattern(McpServer& server, const Json& args) {
  auto scope = tr_core::learn::parse_scope(opt_str(args, "scope").value_or("global"));
  std::string scope_value = opt_str(args, "scope_value").value_or("");
  std::string trigger = req_str(args, "trigger");
  std::string guidance = req_str(args, "guidance");
  return change_json(tr_core::api::add_pattern(server.store(), trigger, guidance, scope, scope_value));
}

Json search_patterns(McpServer& server, const Json& args) {
  std::string query = req_str(args, "query");
  auto limit = positive_int(args, "limit", 5, 20);
  Json matches = Json::array();
  auto found = tr_core::api::search_patterns(server.store(), query, server.context(), limit);
  for (const auto& [pattern, similarity] : found) {
    // The float widened to double, as stored; null when not finite.
    Json score = std::isfinite(similarity) ? Json(static_cast<double>(similarity)) : Json(nullptr);
    matches.push_back({{"pattern", Json(pattern)}, {"similarity", std::move(score)}});
  }
  return {{"patterns", std::move(matches)}};
}

Json run_web_test(McpServer&, const Json&) { return not_built("run_web_test"); }

}  // namespace tr_cli::mcp
