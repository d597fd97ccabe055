#pragma once
// The Claude Messages API client: one request per call, retried twice when the
// service is busy or failing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/env.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/llm/request.hpp"

namespace tr_core::http {
class Url;
}

namespace tr_core::llm::claude {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
// Points the client at another server (https, or http on a loopback address).
inline constexpr std::string_view kBaseUrlEnv = "TR_ANTHROPIC_BASE_URL";

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// The body of a successful messages call, as far as it is read.
struct MessageResponse {
  std::string model;
  std::vector<json::Value> content;  // content blocks, held whole
  std::optional<std::string> stop_reason;
  std::optional<json::Value> stop_details;
  Usage usage;
};

void decode(const json::Node& n, Usage& out);
void decode(const json::Node& n, MessageResponse& out);

// The user message's content: the prompt as a plain string, or with images an
// array of image blocks followed by one text block.
json::Value content(const Request& request);

// The model and the reasoning effort ("low" or "medium") for a purpose.
struct Choice {
  const std::string& model;
  std::string_view effort;
};

struct Options {
  std::string base_url;                        // without a trailing "/"
  std::chrono::milliseconds timeout{600'000};  // per request
  // Waits between retries; the thread sleeps when unset.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// kDefaultBaseUrl, or the value of TR_ANTHROPIC_BASE_URL in `env` when set and not empty.
Options default_options(const Environment& env);

// Seconds to wait before retry number `retry` (1 or 2): the "retry-after" value
// when it is a whole number of seconds, else 2 to the power `retry`; at most 30.
std::chrono::seconds retry_wait(const std::optional<std::string>& retry_after, int retry);

class ClaudeClient {
 public:
  // Fails when the HTTP client cannot be built, or when the base URL is neither
  // https nor http on a loopback address (the key must not travel in clear text),
  // or carries a user name or password.
  ClaudeClient(std::string api_key, std::string model, std::string fast_model, Options options);

  // One model call. The key is sent only in the "x-api-key" header, and never
  // appears in an error, whatever the service echoes.
  Reply send(const Request& request) const;

  Choice choose(Purpose purpose) const;
  // The request body for a request, as sent.
  json::Value body(const Request& request) const;

  const std::string& model() const { return model_; }
  const std::string& fast_model() const { return fast_model_; }
  const std::string& base_url() const { return options_.base_url; }

 private:
  std::string api_key_;
  std::string model_;
  std::string fast_model_;
  Options options_;
  std::shared_ptr<const http::Url> messages_url_;  // parsed once, used for every call

  Reply exchange(const Request& request) const;
};

}  // namespace tr_core::llm::claude
