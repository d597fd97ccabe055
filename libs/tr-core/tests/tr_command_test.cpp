/*
 * Checks when a command line for the tool needs the extra tr argument and how it is quoted for the
 * shell. of_entry decides from a command and its arguments, of from the file's name alone, and
 * as_given takes the path without the switch; shell_prefix turns the result into text.
 */
#include "tr_core/base/tr_command.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tr_core::TrCommand;

TEST(TrCommand, AnEntryCarriesTheSwitchInItsFirstArgument) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string prefix;
  };
  // tr counts only as the first argument, so {"mcp", "tr"} gives no switch. A single quote in the
  // path closes the quoting, adds an escaped quote and opens it again.
  const std::vector<Case> cases = {
      {"/opt/x/tallowreach", {"tr", "mcp"}, "'/opt/x/tallowreach' tr"},
      {"/opt/x/tr", {"mcp"}, "'/opt/x/tr'"},
      // A wrapper given through TR_EXE runs the tool without the switch, whatever its name.
      {"/opt/x/run-tallowreach", {"mcp"}, "'/opt/x/run-tallowreach'"},
      // Without arguments the file's name decides.
      {"/opt/x/tallowreach", {}, "'/opt/x/tallowreach' tr"},
      {"/opt/x/tr", {}, "'/opt/x/tr'"},
      {"/opt/x/tallowreach", {"mcp", "tr"}, "'/opt/x/tallowreach'"},
      {"/opt/it's/tallowreach", {"tr", "mcp"}, "'/opt/it'\\''s/tallowreach' tr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tr_core::shell_prefix(TrCommand::of_entry(c.command, c.args)), c.prefix) << c.command;
  }
}

TEST(TrCommand, OnlyAFileNamedTrGoesWithoutTheSwitch) {
  // The whole file name is compared without regard to case: "Tr" matches, "trx" does not.
  EXPECT_FALSE(TrCommand::of("/usr/bin/tr").tr_switch);
  EXPECT_FALSE(TrCommand::of("/usr/bin/Tr").tr_switch);
  EXPECT_TRUE(TrCommand::of("/usr/bin/tallowreach").tr_switch);
  EXPECT_TRUE(TrCommand::of("/usr/bin/trx").tr_switch);
  EXPECT_FALSE(TrCommand::as_given("/usr/bin/tallowreach").tr_switch);
}

}  // namespace
