#pragma once
// Running the real Claude Code in a test: a user home that has been through its first
// start, the environment that points it at a fake model service and at the test's own
// program folders, and a bounded wait for what its detached hook children leave behind.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace claude_test {

// The API key the fake model service is called with.
inline const std::string kApiKey = "sk-ant-test-0123456789abcdefghij";

// Checks `done` until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// "<user>/.claude.json" of a user who has been through Claude Code's first start, approved
// kApiKey and trusts the work folder.
inline void write_user_state(const std::filesystem::path& user, const std::filesystem::path& work) {
  using Json = nlohmann::json;
  tr_test::write_file(
      user / ".claude.json",
      tr_core::json::write(Json{
          {"hasCompletedOnboarding", true},
          {"theme", "dark"},
          {"customApiKeyResponses", {{"approved", {kApiKey.substr(kApiKey.size() - 20)}}, {"rejected", Json::array()}}},
          {"projects", {{work.string(), {{"hasTrustDialogAccepted", true}}}}}}));
}

// The folders a Claude Code run and the hooks it starts use, all inside the test.
struct Folders {
  std::filesystem::path user;         // HOME
  std::filesystem::path data_folder;  // the program's data folder
  std::filesystem::path memory_home;
};

// The environment changes for Claude Code talking to the model service at `base_url`:
// the test's HOME and folders, nothing inherited that points elsewhere.
inline std::map<std::string, std::optional<std::string>> environment(const Folders& folders,
                                                                     const std::string& base_url) {
  return {{"HOME", folders.user.string()},
          {"CLAUDE_CONFIG_DIR", std::nullopt},
          {"ANTHROPIC_BASE_URL", base_url},
          {"ANTHROPIC_API_KEY", kApiKey},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"TALLOWREACH_HOME", folders.data_folder.string()},
          {"EMBERGLADE_HOME", std::nullopt},
          {"TR_MEMORY_HOME", folders.memory_home.string()},
          {"EG_MEMORY_HOME", std::nullopt},
          {"TR_MEMORY_ENV", std::nullopt},
          {"EG_MEMORY_ENV", std::nullopt},
          {"TR_MEMORY_HOOKS_OFF", std::nullopt},
          {"TR_EXE", std::nullopt},
          {"CLAUDE_PROJECT_DIR", std::nullopt},
          {"USER_PROMPT", std::nullopt},
          {"TR_AGENT_RECALL", std::nullopt},
          {"TR_AGENT_PROMPT_RECALL", std::nullopt},
          {"TR_AGENT_WRITEBACK", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", tr_test::kNoSessionBus}};
}

}  // namespace claude_test
