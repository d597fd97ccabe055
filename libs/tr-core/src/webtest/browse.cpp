// The forms of browser.json and of a hand-recorded step.
#include "tr_core/webtest/browse.hpp"

namespace tr_core::webtest::browse {

std::string write(const Shared& shared) {
  json::Writer w(json::Layout::pretty);
  // These two keys are the ones decode requires, so a renamed field must change in both places for
  // browser.json to read back.
  w.begin_object().field("webdriver", shared.webdriver).field("session", shared.session).end_object();
  return w.take();
}

void decode(const json::Node& node, Shared& out) {
  json::Fields f(node, "Shared", {"webdriver", "session"});
  out.webdriver = f.required<std::string>("webdriver");
  out.session = f.required<std::string>("session");
}

json::Value to_json(const Step& step) {
  // All three keys are written whatever the step holds.
  return json::Value{{"command", step.command}, {"target", step.target}, {"value", step.value}};
}

}  // namespace tr_core::webtest::browse
