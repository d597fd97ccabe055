#pragma once
// The command table's private pieces: the three loop shapes and the families
// of commands, each a function of the runner and one substituted command.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tr_browser/side.hpp"
#include "tr_core/base/error.hpp"
#include "tr_webtest/runner.hpp"

namespace tr_webtest::runner {

// One command with its target and value substituted.
struct Call {
  const tr_browser::side::SideCommand& command;
  const std::string& name;
  std::string target;
  std::string value;
};

struct Runner::Command {
  // Shape A: look the element up and act on it, again while the action fails transiently.
  static void with_element(Runner& r, const Call& c, const std::string& locator,
                           const std::function<void(const std::string& element)>& action);
  // Shape B: attempts until one gives no mismatch (nothing) or the time limit passes.
  static void poll_assertion(Runner& r, const std::function<std::optional<tr_core::Error>()>& attempt);
  // Shape C: probes until satisfied, with live frames while waiting.
  static void poll_wait(Runner& r, std::chrono::milliseconds limit, const std::string& what,
                        const std::function<bool()>& probe);

  // The families; each returns whether it knew the name.
  static bool interaction(Runner& r, const Call& c);
  static bool assertion(Runner& r, const Call& c);
  static bool wait(Runner& r, const Call& c);
  static bool variable(Runner& r, const Call& c);
  static bool navigation(Runner& r, const Call& c);
  static bool touch(Runner& r, const Call& c);

  static std::pair<std::int64_t, std::int64_t> viewport(const Runner& r);
  static std::string upload_paths(const Runner& r, const std::string& text);
  static RunOutcome& outcome(Runner& r) { return r.outcome_; }
  static std::map<std::string, tr_core::json::Value>& vars(Runner& r) { return r.vars_; }
};

}  // namespace tr_webtest::runner
