#pragma once
// An MCP server over a store in a fresh home folder, with the agent feature
// switches at their defaults, and helpers to talk to it.
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp.hpp"
#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/config.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"
#include "tr_test.hpp"

namespace mcp_test {

using tr_cli::mcp::Json;
namespace fs = std::filesystem;

inline const std::vector<std::string> kFeatureVars = {
    "TR_AGENT_RECALL",       "TR_AGENT_PROMPT_RECALL", "TR_AGENT_WRITEBACK", "TR_AGENT_MEMORY_GRAPH",
    "TR_AGENT_MEMORY_TOOLS", "TR_AGENT_LIBRARY",       "TR_AGENT_GOALS",     "TR_AGENT_WEB_TESTS",
    "TR_AGENT_SAVE_TOKENS",  "TR_AGENT_AUTO_SHARE"};

// Every object's keys, at every depth, in the order written in `line`.
inline bool keys_ascending(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    const std::string* prev = nullptr;
    for (const auto& [k, child] : v.items()) {
      if (prev && !(*prev < k)) return false;
      prev = &k;
      if (!keys_ascending(child)) return false;
    }
  } else if (v.is_array()) {
    for (const auto& child : v)
      if (!keys_ascending(child)) return false;
  }
  return true;
}

using tr_test::use_test_model;

class McpTest : public ::testing::Test {
 protected:
  // Tests that embed (planning, patterns, the learning step) ask for the model.
  explicit McpTest(bool with_model = false) {
    if (with_model) use_test_model();
    for (const auto& v : kFeatureVars) guard(v, std::nullopt);
    // Code the tools reach that resolves the home folder by itself (telemetry) finds the server's.
    guard("TALLOWREACH_HOME", home_.path().string());
  }

  void SetUp() override {
    context_ = tr_core::context::ProjectContext{{"typescript"}, "demo-app"};
    server_.emplace(where(), tr_core::store::Store::open_default(where()), offline_router(), context_);
  }

  // A new server over the same store file, with another router or context.
  void restart(tr_core::llm::Router router, tr_core::context::ProjectContext context) {
    context_ = context;
    server_.reset();
    server_.emplace(where(), tr_core::store::Store::open_default(where()), std::move(router), std::move(context));
  }
  // The router that config.toml of the home folder describes.
  tr_core::llm::Router configured_router() const {
    return tr_core::llm::Router::from_config(tr_core::config::Config::load(where()).llm,
                                             tr_core::Environment::from_process());
  }

  static tr_core::llm::Router offline_router() {
    return tr_core::llm::Router(std::nullopt, std::nullopt, tr_core::config::LlmMode::hybrid);
  }

  // Sets a variable as `tr mcp` would have found it at its start: a running server starts again in it.
  void guard(const std::string& name, std::optional<std::string> value) {
    guards_.push_back(std::make_unique<tr_test::EnvGuard>(name, std::move(value)));
    if (server_) restart(server_->router(), context_);
  }

  const fs::path& home() const { return home_.path(); }
  fs::path memory_home() const { return home_.path() / "memory"; }
  // The home record of the server: the folder with the memory home inside, in the test
  // process's environment as it is now.
  tr_core::Home where() const { return tr_test::in_process_environment(tr_core::Home::at(home_.path())); }

  // Writes the memory settings file with the given lines.
  void settings(const std::string& lines) { tr_test::write_file(memory_home() / ".env", lines); }

  tr_cli::mcp::McpServer& server() { return *server_; }
  tr_core::store::Store& store() { return server_->store(); }

  // Feeds `input` to the request loop and returns what it wrote.
  std::string exchange(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    tr_cli::mcp::serve(*server_, in, out);
    return out.str();
  }

  // The reply lines of `input`, each parsed.
  std::vector<Json> replies(const std::string& input) {
    std::vector<Json> out;
    std::istringstream lines(exchange(input));
    for (std::string line; std::getline(lines, line);) out.push_back(tr_core::json::parse(line));
    return out;
  }

  // The result of one tools/call.
  Json call(const std::string& name, Json arguments = Json::object()) {
    Json request = {{"jsonrpc", "2.0"},
                    {"id", 7},
                    {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", std::move(arguments)}}}};
    auto reply = server_->handle(request);
    EXPECT_TRUE(reply.has_value());
    if (!reply) return nullptr;
    EXPECT_TRUE(reply->contains("result")) << tr_core::json::write(*reply);
    return reply->value("result", Json());
  }

  // The value of a call that must succeed.
  Json value(const std::string& name, Json arguments = Json::object()) {
    Json result = call(name, std::move(arguments));
    EXPECT_EQ(result.value("isError", true), false) << tr_core::json::write(result);
    return result.value("structuredContent", Json());
  }

  // The error text of a call that must fail as a tool error.
  std::string failure(const std::string& name, Json arguments = Json::object()) {
    Json result = call(name, std::move(arguments));
    EXPECT_EQ(result.value("isError", false), true) << tr_core::json::write(result);
    if (!result.contains("content") || result["content"].empty()) return {};
    return result["content"][0].value("text", "");
  }

  tr_core::context::ProjectContext context_;

 private:
  tr_test::TempDir home_;
  std::vector<std::unique_ptr<tr_test::EnvGuard>> guards_;
  std::optional<tr_cli::mcp::McpServer> server_;
};

}  // namespace mcp_test
