#pragma once
// The real Claude Code program, when the bootstrap installed it, and a fake Anthropic
// Messages API for it to talk to.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tr_test {

// The native Claude Code program that the bootstrap keeps in the user's cache folder
// (XDG_CACHE_HOME, else the user's own home from the password database).
std::optional<std::filesystem::path> claude_code_program();

// POST /v1/messages on 127.0.0.1: each request's body goes to `answer`, whose content blocks
// ("text" and "tool_use") and stop reason come back as one message, streamed as server-sent
// events when the request asks for a stream.
class FakeModelService {
 public:
  struct Reply {
    nlohmann::json blocks;
    std::string stop_reason = "end_turn";
    nlohmann::json usage = nullptr;  // the message's usage numbers; null: one input and five output tokens
    std::string id = "msg_fake";     // the message's id
  };
  using Answer = std::function<Reply(const nlohmann::json& body)>;

  explicit FakeModelService(Answer answer);
  ~FakeModelService();
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  int port() const;
  std::string base_url() const;
  int requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr_test
