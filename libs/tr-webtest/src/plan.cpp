/*
 * Defines what a model-written test plan may contain and reads one from JSON. The decode functions
 * turn the answer into a TestPlanOutput, plan_schema describes the same shape as a JSON schema,
 * and check_plan applies rules the schema doesn't express, such as starting with open. Schema and
 * check share the list from plan_commands, so a command is offered exactly when it is accepted. A
 * change to the plan's fields has to be made in both the decoder and the schema.
 */
#include "tr_webtest/plan.hpp"

#include <algorithm>
#include <array>

#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/llm/record.hpp"
#include "tr_webtest/runner.hpp"

namespace tr_webtest {

namespace {

// Left out of plan_commands, so a written plan can't run script through these commands although
// the runner knows them.
constexpr std::array<std::string_view, 3> kScriptCommands = {"executeScript", "runScript", "executeAsyncScript"};
constexpr std::array<std::string_view, 5> kEmptyTargetCommands = {"echo", "pause", "runScript", "storeTitle",
                                                                  "executeScript"};

// Of the wait commands only waitForText counts as a check, as it compares content: open, click,
// waitForText passes check_plan, while open, click, waitForElementVisible does not.
bool is_check(std::string_view name) {
  return name.starts_with("assert") || name.starts_with("verify") || name == "waitForText";
}

}  // namespace

void decode(const tr_core::json::Node& n, PlannedCommand& out) {
  static constexpr std::array<std::string_view, 3> names = {"command", "target", "value"};
  tr_core::json::Fields f(n, "PlannedCommand", names);
  // The last branch takes whatever key is left, so a new entry in names needs its own branch here
  // or it would overwrite value.
  tr_core::llm::detail::read_fields(f, names, [&](std::string_view k) {
    if (k == "command")
      out.command = f.required<std::string>(k);
    else if (k == "target")
      out.target = f.required<std::string>(k);
    else
      out.value = f.required<std::string>(k);
  });
}

void decode(const tr_core::json::Node& n, TestPlanOutput& out) {
  static constexpr std::array<std::string_view, 2> names = {"name", "commands"};
  tr_core::json::Fields f(n, "TestPlanOutput", names);
  tr_core::llm::detail::read_fields(f, names, [&](std::string_view k) {
    if (k == "name")
      out.name = f.required<std::string>(k);
    else
      out.commands = f.required<std::vector<PlannedCommand>>(k);
  });
}

const std::vector<std::string_view>& plan_commands() {
  // Built once, on first use, by filtering the runner's commands in their order; a command added
  // to the runner becomes available to plans unless it is listed as a script command.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (std::string_view c : runner::kCommands) {
      if (std::find(kScriptCommands.begin(), kScriptCommands.end(), c) == kScriptCommands.end()) out.push_back(c);
    }
    return out;
  }();
  return names;
}

tr_core::json::Value plan_schema() {
  const auto typed = [](std::string_view type) {
    tr_core::json::Value v = tr_core::json::Value::object();
    v["type"] = type;
    return v;
  };
  tr_core::json::Value names = tr_core::json::Value::array();
  for (std::string_view c : plan_commands()) names.push_back(c);
  tr_core::json::Value command = typed("string");
  command["enum"] = std::move(names);
  tr_core::json::Value command_schema = typed("object");
  command_schema["properties"] = {
      {"command", std::move(command)}, {"target", typed("string")}, {"value", typed("string")}};
  command_schema["required"] = {"command", "target", "value"};
  // Together with required this asks for all three keys and no others, so a command without a
  // value carries an empty string.
  command_schema["additionalProperties"] = false;

  tr_core::json::Value name = typed("string");
  name["description"] = "Short test name";
  tr_core::json::Value commands = typed("array");
  commands["items"] = std::move(command_schema);
  tr_core::json::Value schema = typed("object");
  schema["properties"] = {{"name", std::move(name)}, {"commands", std::move(commands)}};
  schema["required"] = {"name", "commands"};
  schema["additionalProperties"] = false;
  return schema;
}

// Throws at the first broken rule and returns nothing on success. The empty test must stay first,
// because front() on an empty list is undefined.
void check_plan(const TestPlanOutput& plan) {
  if (plan.commands.empty()) tr_core::fail("test has no commands");
  if (plan.commands.front().command != "open")
    tr_core::fail("test must start with open, not {}", plan.commands.front().command);
  const auto& known = plan_commands();
  for (const auto& c : plan.commands) {
    if (std::find(known.begin(), known.end(), c.command) == known.end()) {
      tr_core::fail("unsupported command {}", tr_core::text::debug_quote(c.command));
    }
    // A target of only whitespace counts as missing: click with a blank target fails, while pause
    // or echo may leave it blank.
    if (tr_core::text::trim_unicode(c.target).empty() &&
        std::find(kEmptyTargetCommands.begin(), kEmptyTargetCommands.end(), c.command) == kEmptyTargetCommands.end()) {
      tr_core::fail("{} needs a target", c.command);
    }
  }
  if (std::none_of(plan.commands.begin(), plan.commands.end(),
                   [](const PlannedCommand& c) { return is_check(c.command); })) {
    tr_core::fail("test checks nothing (no assert/verify command)");
  }
}

}  // namespace tr_webtest
