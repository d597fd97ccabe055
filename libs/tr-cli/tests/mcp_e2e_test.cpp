// `tr mcp` driven by the official MCP TypeScript SDK client over stdio, as an
// agent harness drives it.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_fake_llm.hpp"
#include "mcp_fixture.hpp"
#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/model.hpp"
#include "tr_core/store.hpp"
#include "tr_core/version.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;

// Starts a Node.js script that uses the MCP SDK to launch `tr mcp` and talk to it, then opens the
// databases to check that the ids the script reports match what was stored. Planning is answered
// by a fake model service in this process, so its answer has to be set before the script starts.
TEST(McpSdkClient, ConnectListCreatePlanTakeAndCompleteATaskThenRecordAndSearchALearning) {
  const fs::path node = "/usr/bin/node";
  const fs::path sdk = tr_test::source_dir() / "third_party/mcp-client";
  // Node.js and the SDK are optional on a machine, so the test is skipped without them and does
  // not fail.
  if (!fs::exists(node)) GTEST_SKIP() << "no Node.js at /usr/bin/node (scripts/bootstrap installs it)";
  if (!fs::exists(sdk / "node_modules/@modelcontextprotocol/sdk/package.json"))
    GTEST_SKIP() << "no MCP SDK in " << sdk.string() << " (scripts/bootstrap installs it)";

  tr_test::TempDir home, models;
  tr_test::write_test_model(models.path(), 1, false);
  tr_test::FakeModelService llm{mcp_test::no_answer()};
  llm.answer(mcp_test::two_task_plan());
  mcp_test::configure(llm, home.path());

  tr_test::RunOptions o;
  o.env["TALLOWREACH_HOME"] = home.path().string();
  o.env["TR_MEMORY_HOME"] = (home.path() / "memory").string();
  o.env["TR_MODELS_DIR"] = models.path().string();
  o.env["TR_MEMORY_ENV"] = std::nullopt;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = tr_test::kNoSessionBus;  // no key from any keyring
  for (const auto& v : mcp_test::kFeatureVars) o.env[v] = std::nullopt;
  o.cwd = home.path();
  o.timeout_secs = 120;

  // The script receives the SDK directory first and then the command line of the server, `tr mcp`.
  std::vector<std::string> argv = {node.string(), (tr_test::source_dir() / "tests/mcp/sdk_client.mjs").string(),
                                   sdk.string()};
  argv.push_back((tr_test::bin_dir() / "tr").string());
  argv.push_back("mcp");
  auto r = tr_test::run(argv, o);
  ASSERT_EQ(r.status, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;

  // What the client saw is what the store holds.
  auto seen = tr_core::json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(seen["server_version"], tr_core::kVersion);
  // Opened after the client has ended, and read directly, not through the server under test.
  auto store = tr_core::store::Store::open(home.path() / "tallowreach.db");
  EXPECT_EQ(store.task(seen["task_id"].get<std::string>()).status, tr_core::model::TaskStatus::done);
  EXPECT_EQ(store.task(seen["next_id"].get<std::string>()).status, tr_core::model::TaskStatus::todo);
  // One attempt for the task that was taken and completed; the next task of the plan is still to
  // do.
  EXPECT_EQ(store.attempts(seen["task_id"].get<std::string>()).size(), 1u);
  EXPECT_EQ(store.goal(seen["goal_id"].get<std::string>()).planned_by, "local");
  auto ledger = tr_memory::ledger::Ledger::open(home.path() / "memory" / "ledger.db");
  const auto learning = ledger.get(seen["learning_id"].get<std::string>());
  // Stops here if the learning is not in the ledger, because the next line dereferences the
  // optional.
  ASSERT_TRUE(learning);
  EXPECT_EQ(learning->text, "Run the login tests with ctest -R login");
}

}  // namespace
