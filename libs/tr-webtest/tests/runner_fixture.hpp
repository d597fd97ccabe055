#pragma once
// The runner's piece of the browser tests: one step's failure as text.
#include <exception>
#include <string>

#include "tr_browser/side.hpp"
#include "tr_core/base/error.hpp"
#include "tr_webtest/runner.hpp"

namespace webtest_fixture {

// The error chain of one step on the runner, or "passed".
inline std::string step_failure(tr_webtest::runner::Runner& r, const std::string& command, const std::string& target,
                                const std::string& value) {
  try {
    r.step(tr_browser::side::SideCommand::make(command, target, value));
  } catch (const std::exception& e) {
    return tr_core::Error::from(e).chain();
  }
  return "passed";
}

}  // namespace webtest_fixture
