// The pattern tools and the web-test tool.
#include <cmath>
#include <filesystem>
#include <system_error>

#include "mcp/tools.hpp"
#include "open.hpp"
#include "tr_browser/driver.hpp"
#include "tr_core/api/operations.hpp"
#include "tr_core/config.hpp"
#include "tr_core/learn/pattern.hpp"
#include "tr_core/learn/rules.hpp"
#include "tr_core/store.hpp"
#include "tr_webtest/mod.hpp"

namespace tr_cli::mcp {

// Connects pattern storage and the web-test runner to tool calls: arguments become C++ values,
// tr_core::api or tr_webtest does the work, and the results go back into JSON. The pattern tools
// work on the server's store, and the search also passes on its project context. The web test
// gathers its choices in one TestOptions before a single run_test call, which can return several
// reports.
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

// A test that fails is an ordinary reply with "passed" false; exceptions are for a run that
// couldn't be set up or carried out.
Json run_web_test(McpServer& server, const Json& args) {
  namespace webtest = tr_webtest;
  tr_browser::driver::end_started_on_stop_signal();
  const bool mobile = opt_bool(args, "mobile").value_or(false);
  auto target_name = opt_str(args, "target");
  const bool shared_browser = opt_bool(args, "shared_browser").value_or(false);
  auto appium_url = opt_str(args, "appium_url");
  auto app = opt_str(args, "app");
  auto device = opt_str(args, "device");
  auto remote_browser = opt_str(args, "remote_browser");
  webtest::TestOptions options;
  // The strings are moved away here and must not be read afterwards. mobile is a plain bool and is
  // used again for the options below.
  options.target = tr_browser::target::Target::resolve({
      .target = std::move(target_name),
      .appium = std::move(appium_url),
      .app = std::move(app),
      .device = std::move(device),
      .browser = std::move(remote_browser),
      .shared_browser = shared_browser,
      .mobile = mobile,
  });
  const auto config = tr_core::config::Config::load(server.home());
  options.url = opt_str(args, "url");
  options.verify = opt_str(args, "verify").value_or("");
  // test_name is looked at only together with side_path; given alone, or as something other than a
  // string, it has no effect.
  if (auto side = opt_str(args, "side_path")) {
    options.side = std::filesystem::path(*side);
    if (const Json* name = member(args, "test_name"); name && name->is_string())
      options.test_name = name->get<std::string>();
  }
  options.task = opt_str(args, "task_id");
  // Visual checking is on unless the caller turns it off.
  options.visual = opt_bool(args, "visual").value_or(true);
  options.mobile = mobile;
  options.open_remote = remote_opener(server.home().environment());
  std::error_code ec;
  // The error_code form lets a working directory that can't be read, such as a deleted one, end in
  // this tool's own message with the system's reason as its cause.
  options.folder = std::filesystem::current_path(ec);
  if (ec) throw tr_core::Error("no working directory", {ec.message()});
  options.live = webtest::connect_live(webtest::live_socket_path(server.home()));

  const auto reports = webtest::run_test(server.store(), server.router(), config, server.home(), options);
  bool passed = true;
  Json runs = Json::array();
  for (const auto& r : reports) {
    // One run with any other status is enough: "pass" followed by "fail" gives false for the whole
    // call, while both runs are still listed.
    if (r.run.status != "pass") passed = false;
    Json patterns = Json::array();
    for (const auto& id : r.patterns_used) patterns.push_back(id);
    Json one = Json::object();
    one["learning"] = learning_json(r.learning);
    one["patterns_used"] = std::move(patterns);
    one["run"] = webtest::run_value(r.run);
    one["test_written_by"] =
        r.test_written_by ? Json(std::string(tr_core::llm::to_string(*r.test_written_by))) : Json(nullptr);
    // Absent values are written as null, so each run has the same keys whatever happened in it.
    one["visual_skipped"] = r.visual_skipped ? Json(*r.visual_skipped) : Json(nullptr);
    runs.push_back(std::move(one));
  }
  return {{"passed", passed}, {"runs", std::move(runs)}};
}

}  // namespace tr_cli::mcp
