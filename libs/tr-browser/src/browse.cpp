// The forms of browser.json and of a hand-recorded step.
#include "tr_browser/browse.hpp"

#include "tr_browser/captures.hpp"

namespace tr_browser::browse {

std::string write(const Shared& shared) {
  tr_core::json::Writer w(tr_core::json::Layout::pretty);
  w.begin_object().field("webdriver", shared.webdriver).field("session", shared.session).end_object();
  return w.take();
}

void decode(const tr_core::json::Node& node, Shared& out) {
  tr_core::json::Fields f(node, "Shared", {"webdriver", "session"});
  out.webdriver = f.required<std::string>("webdriver");
  out.session = f.required<std::string>("session");
}

tr_core::json::Value to_json(const Step& step) {
  return tr_core::json::Value{{"command", step.command}, {"target", step.target}, {"value", step.value}};
}

std::vector<side::SideCommand> side_commands(const std::vector<Step>& steps, std::string_view base_url) {
  std::vector<side::SideCommand> out;
  out.reserve(steps.size());
  for (const auto& step : steps) {
    side::SideCommand c;
    c.command = step.command;
    c.target = step.target;
    c.value = step.value;
    if (step.command == "open" && !base_url.empty() && origin(step.target) == base_url) {
      c.target = step.target.substr(base_url.size());
      if (c.target.empty()) c.target = "/";
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tr_browser::browse
