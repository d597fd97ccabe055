#pragma once
// The model router: picks the backends to try for a purpose from the configured
// mode and the local model's logged record, tries them one after the other, and
// returns the first answer that converts into the caller's type and passes its
// check. Every try is one row of the store's model-call log.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/config.hpp"
#include "tr_core/llm/claude.hpp"
#include "tr_core/llm/ollama.hpp"
#include "tr_core/llm/request.hpp"

namespace tr_core::store {
class Store;
}

namespace tr_core::llm {

// The client of one backend.
using Backend = std::variant<ollama::OllamaClient, claude::ClaudeClient>;

// One failed try: the backend and the error text with its causes.
using Failure = std::pair<BackendKind, std::string>;

template <class T>
struct Answer {
  T value;
  BackendKind backend = BackendKind::local;
  std::string model;
  std::vector<Failure> failures;  // the failed tries before the answer, in order
};

class Router {
 public:
  Router(std::optional<Backend> local, std::optional<Backend> claude, config::LlmMode mode);

  // The Ollama client from the settings; the Claude client only when an API key
  // is found. Fails when a client cannot be built.
  static Router from_config(const config::LlmConfig& settings, const Environment& env);

  // The backends to try for a purpose, first to last. Reads the log's statistics
  // in the hybrid mode for plan, summarize and test_plan.
  std::vector<BackendKind> order(store::Store& store, Purpose purpose) const;

  // Asks the backends in order. The answer is read from the reply's value with
  // json::read_value<T>; `check(const T&)` throws a tr_core::Error to refuse it.
  template <class T, class Check>
  Answer<T> ask(store::Store& store, const Request& request, Check&& check) const {
    std::optional<T> out;
    Tried tried = ask_with(store, request, [&](const json::Value& value) {
      out.reset();
      try {
        out.emplace(json::read_value<T>(value));
      } catch (const json::ReadError& e) {
        throw Error(fmt::format("output did not match schema: {}", e.text()));
      }
      check(*out);
    });
    return Answer<T>{std::move(*out), tried.backend, std::move(tried.model), std::move(tried.failures)};
  }

  // One request to one backend.
  static Reply ask_backend(const Backend& backend, const Request& request);

  const std::optional<Backend>& local() const { return local_; }
  const std::optional<Backend>& claude() const { return claude_; }
  config::LlmMode mode() const { return mode_; }

 private:
  struct Tried {
    BackendKind backend;
    std::string model;
    std::vector<Failure> failures;
  };
  // The call loop; `accept` converts and checks a reply's value, throwing to refuse it.
  Tried ask_with(store::Store& store, const Request& request,
                 const std::function<void(const json::Value&)>& accept) const;
  const std::optional<Backend>& backend(BackendKind kind) const;

  std::optional<Backend> local_;
  std::optional<Backend> claude_;
  config::LlmMode mode_;
};

}  // namespace tr_core::llm
