#pragma once
// A test written by a model: the answer it must give (the schema sent with the
// request), the records that answer is read into, and the check every answer
// passes before anything runs.
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/json.hpp"

namespace tr_webtest {

struct PlannedCommand {
  std::string command;
  std::string target;
  std::string value;
  bool operator==(const PlannedCommand&) const = default;
};

struct TestPlanOutput {
  std::string name;
  std::vector<PlannedCommand> commands;
  bool operator==(const TestPlanOutput&) const = default;
};

// Every key required, null refused, other keys skipped; the array of the values
// in field order is read too. Wrong values are reported before missing keys.
void decode(const tr_core::json::Node& n, PlannedCommand& out);
void decode(const tr_core::json::Node& n, TestPlanOutput& out);

// The commands a written test may use: the runner's, in its order, without the
// three that run scripts, since the page a test is written from is untrusted.
const std::vector<std::string_view>& plan_commands();

// The JSON schema of the answer, its command names limited to plan_commands().
tr_core::json::Value plan_schema();

// Throws tr_core::Error with the first rule the plan breaks: no commands, a first
// command other than open, a name outside plan_commands(), an empty target where
// one is needed, or no check at all.
void check_plan(const TestPlanOutput& plan);

}  // namespace tr_webtest
