// The commands Kiro's profile holds, run the way Kiro runs them, with the built executable.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tr_core/base/json.hpp"
#include "tr_session/agents/kiro.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A home of the test's own for the programs the written commands start.
std::map<std::string, std::optional<std::string>> own_env(const tr_test::TempDir& dir) {
  return {{"HOME", (dir / "home").string()}, {"TALLOWREACH_HOME", (dir / "tallowreach").string()},
          {"TR_MEMORY_HOOKS_OFF", "1"},      {"TR_EXE", std::nullopt},
          {"DISPLAY", std::nullopt},         {"WAYLAND_DISPLAY", std::nullopt}};
}

// Kiro runs a hook's command through the shell with the event on standard input.
tr_test::RunResult run_hook(const tr_test::TempDir& dir, const std::string& command) {
  tr_test::RunOptions opts;
  opts.env = own_env(dir);
  opts.stdin_data = R"({"session_id":"s1","cwd":"/"})";
  opts.cwd = dir.path();
  return tr_test::run({"/bin/sh", "-c", command}, opts);
}

TEST(KiroProfileCommands, HooksAndTheServerStartTheCommandLineTool) {
  const fs::path bin = tr_test::bin_dir();
  const std::vector<tr_session::acp::McpServer> servers = {
      {"tallowreach", (bin / "tallowreach").string(), {"tr", "mcp"}},
      {"tallowreach", (bin / "tr").string(), {"mcp"}},
  };
  for (const auto& server : servers) {
    SCOPED_TRACE(server.command);
    tr_test::TempDir dir;
    const fs::path file = tr_session::kiro::install_in(dir / "agents", tr_session::kiro::profile("Brief.", {server}));
    const json profile = tr_core::json::parse(tr_test::read_file(file));
    ASSERT_EQ(profile["hooks"].size(), 3u);
    for (const auto& hook : profile["hooks"]) {
      const std::string command = hook["action"]["command"];
      const auto r = run_hook(dir, command);
      EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
      EXPECT_EQ(r.err, "") << command;
    }
    const json& entry = profile["mcpServers"]["tallowreach"];
    std::vector<std::string> argv{entry["command"].get<std::string>()};
    for (const auto& a : entry["args"]) argv.push_back(a.get<std::string>());
    tr_test::RunOptions opts;
    opts.env = own_env(dir);
    opts.env["TR_AGENT_ENGINE"] = entry["env"]["TR_AGENT_ENGINE"].get<std::string>();
    opts.stdin_data = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
    opts.cwd = dir.path();
    const auto r = tr_test::run(argv, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  }
  // The desktop's executable without the switch is no command-line tool: the runs above
  // tell the two apart.
  tr_test::TempDir dir;
  const auto desktop = run_hook(dir, "'" + (bin / "tallowreach").string() + "' memory hook prompt --plain");
  EXPECT_NE(desktop.status, 0);
}

}  // namespace
