/*
 * Pins down three sides of a written test plan: the JSON schema an answer has to follow, the check
 * a plan must pass, and the strict reading of JSON into the plan's structs. The schema and the
 * check have to agree on which commands exist, so both are tested to leave out the three script
 * commands that the runner itself has. Refusals are compared as whole messages, with "(no error)"
 * standing for a call that throws nothing.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tr_core/base/json.hpp"
#include "tr_test.hpp"
#include "tr_webtest/plan.hpp"
#include "tr_webtest/runner.hpp"

namespace {

using tr_webtest::check_plan;
using tr_webtest::PlannedCommand;
using tr_webtest::TestPlanOutput;

TEST(TestPlanSchema, IsTheAnswerFormWithTheRunnersCommandsButNoScripts) {
  tr_core::json::Value schema = tr_webtest::plan_schema();
  // Taken out before the next line overwrites it, so that the long list of names is compared on
  // its own and the schema text below stays short.
  tr_core::json::Value names = schema["properties"]["commands"]["items"]["properties"]["command"]["enum"];
  schema["properties"]["commands"]["items"]["properties"]["command"]["enum"] = "…";
  EXPECT_EQ(tr_core::json::write(schema),
            R"({"additionalProperties":false,"properties":{"commands":{"items":{"additionalProperties":false,)"
            R"("properties":{"command":{"enum":"…","type":"string"},"target":{"type":"string"},)"
            R"("value":{"type":"string"}},"required":["command","target","value"],"type":"object"},)"
            R"("type":"array"},"name":{"description":"Short test name","type":"string"}},)"
            R"("required":["name","commands"],"type":"object"})");
  // Built by walking kCommands, so the schema must list the names in the runner's order as well:
  // 68 commands less the three script ones leave 65.
  std::vector<std::string> expected;
  for (std::string_view c : tr_webtest::runner::kCommands) {
    if (c != "executeScript" && c != "runScript" && c != "executeAsyncScript") expected.emplace_back(c);
  }
  ASSERT_EQ(expected.size(), 65U);
  EXPECT_EQ(names.get<std::vector<std::string>>(), expected);
  EXPECT_EQ(expected.front(), "open");
  EXPECT_EQ(expected.back(), "hideKeyboard");
}

TestPlanOutput plan_of(std::vector<PlannedCommand> commands) { return TestPlanOutput{"t", std::move(commands)}; }

TEST(CheckPlan, RefusesWhatCannotRunOrChecksNothing) {
  struct Case {
    std::vector<PlannedCommand> commands;
    std::string error;  // "(no error)": passes
  };
  // A capital "Open" in first place is reported as a wrong start, while a capital "Click" further
  // on is an unsupported command. A target of blanks counts as missing, even when the blank is an
  // em space (bytes e2 80 83), but pause passes without one. waitForText counts as a check;
  // waitForElementVisible does not.
  const std::vector<Case> cases = {
      {{}, "test has no commands"},
      {{{"Open", "/", ""}, {"open", "/", ""}, {"assertTitle", "Shop", ""}}, "test must start with open, not Open"},
      {{{"open", "   ", ""}, {"assertTitle", "Shop", ""}}, "open needs a target"},
      {{{"open", "/", ""}, {"pause", "", "500"}, {"assertTitle", "Shop", ""}}, "(no error)"},
      {{{"open", "/", ""}, {"assertSomething", "x", ""}}, "unsupported command \"assertSomething\""},
      {{{"open", "/", ""}, {"click ", "id=a", ""}, {"assertTitle", "Shop", ""}}, "unsupported command \"click \""},
      {{{"open", "/", ""}, {"Click", "id=a", ""}}, "unsupported command \"Click\""},
      {{{"open", "/", ""}, {"waitForText", "id=total", "$19.99"}}, "(no error)"},
      {{{"open", "/", ""}, {"click", "id=a", ""}, {"storeText", "id=b", "t"}},
       "test checks nothing (no assert/verify command)"},
      {{{"open", "/", ""}, {"waitForElementVisible", "id=a", ""}}, "test checks nothing (no assert/verify command)"},
      {{{"open", "/", ""}, {"click", "\xe2\x80\x83", ""}, {"verify", "x", "1"}}, "click needs a target"},
      // The page a test is written from may ask for a script; a written test runs none.
      {{{"open", "/", ""}, {"executeScript", "fetch('https://evil.example')", ""}, {"assertTitle", "Shop", ""}},
       "unsupported command \"executeScript\""},
      {{{"open", "/", ""}, {"runScript", "x()", ""}, {"verifyTitle", "Shop", ""}}, "unsupported command \"runScript\""},
      {{{"open", "/", ""}, {"executeAsyncScript", "x()", ""}, {"verifyTitle", "Shop", ""}},
       "unsupported command \"executeAsyncScript\""},
  };
  for (const auto& c : cases) {
    const std::string error = tr_test::message_of([&] { check_plan(plan_of(c.commands)); });
    // The first case has no last command, so back() must not be called on it.
    EXPECT_EQ(error, c.error) << (c.commands.empty() ? "" : c.commands.back().command);
  }
  // Neither the plan's name nor a command's value has to be filled in: both are empty here and the
  // plan passes.
  EXPECT_EQ(tr_test::message_of([] {
              check_plan(TestPlanOutput{"", {{"open", "/", ""}, {"verify", "x", ""}}});
            }),
            "(no error)");
}

TEST(TestPlanOutputReading, IsStrictAndReportsTheFirstFault) {
  // Reading stops at the first fault: {"name":5} also lacks its commands, yet only the wrong type
  // is reported. A null is refused and not read as an empty string.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"commands":[]})", "missing field `name`"},
      {R"({"name":"t","commands":[{"command":"open","target":"/"}]})", "missing field `value`"},
      {R"({"name":"t","commands":[{"command":"open","target":null,"value":""}]})",
       "invalid type: unit value, expected a string"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"t","commands":{"command":"open"}})", "invalid type: map, expected a sequence"},
      {R"(["t"])", "invalid length 1, expected struct TestPlanOutput with 2 elements"},
      {R"({"name":"t","commands":[["open","/"]]})", "invalid length 2, expected struct PlannedCommand with 3 elements"},
      {R"("open")", "invalid type: string \"open\", expected struct TestPlanOutput"},
  };
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(tr_test::message_of([&] { tr_core::json::read_value<TestPlanOutput>(tr_core::json::parse(text)); }),
              error)
        << text;
  }
  // Unknown fields are skipped in the plan and in a command, whatever their type. A command may
  // also be an array, which then holds its three strings in the order command, target, value.
  const auto read = tr_core::json::read_value<TestPlanOutput>(tr_core::json::parse(
      R"({"name":"Cart","comment":{"any":1},"commands":[{"command":"open","target":"/","value":"","comment":"x"},)"
      R"(["assertText","id=total","$19.99"]]})"));
  EXPECT_EQ(read, (TestPlanOutput{"Cart", {{"open", "/", ""}, {"assertText", "id=total", "$19.99"}}}));
}

}  // namespace
