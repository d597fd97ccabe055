#pragma once
// The client of a local Ollama server: non-streamed, deterministic chat calls
// and a readiness check.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_core/llm/request.hpp"

namespace tr_core::llm::ollama {

struct ChatMessage {
  std::string content;
};

struct ChatResponse {
  ChatMessage message;
  std::optional<std::uint64_t> prompt_eval_count;
  std::optional<std::uint64_t> eval_count;
};

// The model list of "/api/tags".
struct Tag {
  std::string name;
};
struct Tags {
  std::vector<Tag> models;
};

void decode(const json::Node& n, ChatMessage& out);
void decode(const json::Node& n, ChatResponse& out);
void decode(const json::Node& n, Tag& out);
void decode(const json::Node& n, Tags& out);

struct Options {
  std::chrono::milliseconds connect_timeout{3'000};
  std::chrono::milliseconds timeout{600'000};      // per chat request
  std::chrono::milliseconds ready_timeout{3'000};  // the model list request
};

class OllamaClient {
 public:
  // Removes every trailing "/" from the host. Fails only when the HTTP client
  // cannot be built.
  OllamaClient(std::string host, std::string model, Options options = {});

  // One chat call; images are not sent.
  Reply chat(const Request& request) const;

  // True when the server answers with a model list naming the configured model
  // exactly; never fails.
  bool is_ready() const;

  // The chat request body for a request, as sent.
  json::Value body(const Request& request) const;

  const std::string& host() const { return host_; }
  const std::string& model() const { return model_; }

 private:
  std::string host_;
  std::string model_;
  Options options_;
};

}  // namespace tr_core::llm::ollama
