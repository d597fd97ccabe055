// patterns, edit_pattern, pattern_action and test_runs.
#include "api/actions.hpp"
#include "tr_core/api.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/learn/pattern.hpp"
#include "tr_core/store.hpp"
#include "webtest/store.hpp"

namespace tr_core::api::actions {

namespace {

using webtest::TestRun;
using webtest::VisualVerdict;
using webtest::runner::RunOutcome;
using webtest::runner::StepResult;

Value step_value(const StepResult& s) {
  Value v = Value::object();
  v["index"] = s.index;
  v["command"] = s.command;
  v["target"] = s.target;
  v["value"] = s.value;
  v["ok"] = s.ok;
  v["error"] = s.error ? Value(*s.error) : Value(nullptr);
  v["ms"] = s.ms;
  return v;
}

Value outcome_value(const RunOutcome& o) {
  Value steps = Value::array();
  for (const auto& s : o.steps) steps.push_back(step_value(s));
  Value shots = Value::array();
  for (const auto& p : o.screenshots) shots.push_back(json::path_value(p));
  Value v = Value::object();
  v["steps"] = std::move(steps);
  v["passed"] = o.passed;
  v["console_errors"] = o.console_errors;
  v["network_failures"] = o.network_failures;
  v["screenshots"] = std::move(shots);
  v["final_url"] = o.final_url;
  v["title"] = o.title;
  v["log"] = o.log;
  return v;
}

Value verdict_value(const VisualVerdict& verdict) {
  Value v = Value::object();
  v["verdict"] = verdict.verdict;
  v["issues"] = verdict.issues;
  return v;
}

Value run_value(const TestRun& run) {
  Value v = Value::object();
  v["id"] = run.id;
  v["url"] = run.url;
  v["verify"] = run.verify;
  v["name"] = run.name;
  v["status"] = run.status;
  v["side_path"] = run.side_path ? json::path_value(*run.side_path) : Value(nullptr);
  v["task_id"] = run.task_id ? Value(*run.task_id) : Value(nullptr);
  v["outcome"] = outcome_value(run.outcome);
  v["visual"] = run.visual ? verdict_value(*run.visual) : Value(nullptr);
  v["episode_id"] = run.episode_id;
  v["created_at"] = json::time_value(run.created_at);
  return v;
}

}  // namespace

Value patterns(store::Store& store, const llm::Router&, const Value& args) {
  std::vector<learn::PatternStatus> statuses{learn::PatternStatus::pending, learn::PatternStatus::approved};
  if (auto it = args.find("statuses"); it != args.end() && it->is_array()) {
    statuses.clear();
    for (const auto& s : *it)
      if (s.is_string()) statuses.push_back(learn::parse_pattern_status(s.get_ref<const std::string&>()));
  }
  return one("patterns", store.patterns(statuses));
}

Value edit_pattern(store::Store& store, const llm::Router&, const Value& args) {
  const auto id = str_arg(args, "id");
  std::optional<std::pair<learn::Scope, std::string>> scope;
  if (auto word = opt_str(args, "scope"))
    scope.emplace(learn::parse_scope(*word), opt_str(args, "scope_value").value_or(""));
  const auto trigger = opt_str(args, "trigger");
  const auto guidance = opt_str(args, "guidance");
  return one("pattern", store.edit_pattern(id, trigger, guidance, scope));
}

Value pattern_action(store::Store& store, const llm::Router&, const Value& args) {
  const auto id = str_arg(args, "id");
  const auto action = str_arg(args, "action");
  if (action == "approve") return one("pattern", store.set_pattern_status(id, learn::PatternStatus::approved));
  if (action == "reject") return one("pattern", store.set_pattern_status(id, learn::PatternStatus::rejected));
  if (action == "delete") {
    store.delete_pattern(id);
    return one("deleted", id);
  }
  fail("unknown pattern action {}", text::debug_quote(action));
}

Value test_runs(store::Store& store, const llm::Router&, const Value& args) {
  const auto limit = count_arg(args, "count");
  Value runs = Value::array();
  for (const auto& run : store.test_runs(static_cast<std::int64_t>(limit))) runs.push_back(run_value(run));
  return one("runs", std::move(runs));
}

}  // namespace tr_core::api::actions
