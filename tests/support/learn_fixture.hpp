#pragma once
// Shared set-up for the learning-loop and action API tests: a store in a fresh
// home folder, the generated sentence model, and routers pointed at a scripted
// model server on 127.0.0.1.
#include <sqlite3.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_model.hpp"
#include "store_fixture.hpp"
#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/home.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_test.hpp"

namespace learn_test {

namespace fs = std::filesystem;
using tr_core::json::Value;

using tr_test::use_test_model;

using store_test::rows;

// The body of an Ollama chat reply whose message holds `answer` as JSON text.
inline std::string ollama_reply(const Value& answer) {
  Value body = Value::object();
  body["message"] = Value{{"role", "assistant"}, {"content", tr_core::json::write(answer)}};
  body["prompt_eval_count"] = 11;
  body["eval_count"] = 7;
  return tr_core::json::write(body);
}

// The body of a Claude messages reply whose text block holds `answer` as JSON text.
inline std::string claude_reply(const Value& answer) {
  Value block = Value{{"type", "text"}, {"text", tr_core::json::write(answer)}};
  Value body = Value::object();
  body["model"] = "claude-test";
  body["content"] = Value::array({block});
  body["stop_reason"] = "end_turn";
  body["usage"] = Value{{"input_tokens", 3}, {"output_tokens", 4}};
  return tr_core::json::write(body);
}

// A proposed pattern as the reflector's model answers it.
inline Value proposal(std::string trigger, std::string guidance, std::string scope = "global",
                      std::string scope_value = "", double confidence = 0.5) {
  Value p = Value::object();
  p["trigger"] = trigger;
  p["guidance"] = guidance;
  p["scope"] = scope;
  p["scope_value"] = scope_value;
  p["confidence"] = confidence;
  return p;
}

inline Value answer_with(std::vector<Value> patterns) {
  Value a = Value::object();
  a["patterns"] = Value::array();
  for (auto& p : patterns) a["patterns"].push_back(std::move(p));
  return a;
}

// The user prompt of the n-th chat request the fake Ollama server saw.
inline std::string ollama_prompt(const tr_test::FakeModelService& fake, std::size_t n = 0) {
  std::vector<tr_test::FakeModelService::Seen> chats;
  for (auto& s : fake.seen())
    if (s.path == "/api/chat") chats.push_back(s);
  if (n >= chats.size()) return "";
  auto body = tr_core::json::parse(chats[n].body);
  return body["messages"][1]["content"].get<std::string>();
}

// A store in a fresh home folder, with routers that reach no model, a fake
// Ollama server, or a fake Claude service.
class LearnTest : public ::testing::Test {
 protected:
  LearnTest() {
    use_test_model();
    tr_core::telemetry::set_counting(true);
  }

  tr_core::store::Store& store() {
    if (!store_) store_.emplace(tr_core::store::Store::open(home_.path() / "tallowreach.db"));
    return *store_;
  }
  sqlite3* db() { return store().handle(); }
  std::vector<std::string> sql(const std::string& q) { return rows(db(), q); }

  // No backend at all: every model call fails with the router's message.
  static tr_core::llm::Router no_model() {
    return tr_core::llm::Router(std::nullopt, std::nullopt, tr_core::config::LlmMode::hybrid);
  }
  // Only a local backend, on the fake server.
  tr_core::llm::Router local_model() {
    std::optional<tr_core::llm::Backend> local(std::in_place, std::in_place_type<tr_core::llm::ollama::OllamaClient>,
                                               fake_.url(), "qwen-test");
    return tr_core::llm::Router(std::move(local), std::nullopt, tr_core::config::LlmMode::local);
  }
  // Claude first, then the local backend, both on the fake server.
  tr_core::llm::Router both_models() {
    std::optional<tr_core::llm::Backend> local(std::in_place, std::in_place_type<tr_core::llm::ollama::OllamaClient>,
                                               fake_.url(), "qwen-test");
    tr_core::llm::claude::Options options;
    options.base_url = fake_.url();
    options.timeout = std::chrono::milliseconds(20'000);
    options.sleep = [](std::chrono::milliseconds) {};
    std::optional<tr_core::llm::Backend> claude(std::in_place, std::in_place_type<tr_core::llm::claude::ClaudeClient>,
                                                "test-key", "claude-test", "claude-test-fast", options);
    return tr_core::llm::Router(std::move(local), std::move(claude), tr_core::config::LlmMode::hybrid);
  }

  tr_core::model::Goal make_goal(const std::string& title, std::optional<std::string> repo = std::nullopt,
                                 std::vector<std::string> languages = {}, const std::string& description = "") {
    tr_core::context::ProjectContext ctx;
    ctx.repo = std::move(repo);
    ctx.languages = std::move(languages);
    return store().create_goal(title, description, ctx);
  }

  std::vector<tr_core::model::Task> add_tasks(const std::string& goal_id, std::vector<tr_core::store::NewTask> tasks) {
    return store().insert_tasks(goal_id, tasks);
  }

  static tr_core::store::NewTask new_task(std::string key, std::string title,
                                          std::optional<std::string> parent = std::nullopt,
                                          std::vector<std::string> criteria = {}) {
    tr_core::store::NewTask t;
    t.key = std::move(key);
    t.title = std::move(title);
    t.parent_key = std::move(parent);
    t.criteria = std::move(criteria);
    return t;
  }

  // A pattern added straight to the store.
  tr_core::learn::Pattern add_pattern(const std::string& trigger, const std::string& guidance,
                                      tr_core::learn::Scope scope = tr_core::learn::Scope::global,
                                      const std::string& value = "", double confidence = 0.5,
                                      tr_core::learn::PatternStatus status = tr_core::learn::PatternStatus::approved) {
    tr_core::learn::NewPattern p;
    p.trigger = trigger;
    p.guidance = guidance;
    p.scope = scope;
    p.scope_value = value;
    p.confidence = confidence;
    p.status = status;
    return tr_core::learn::pattern_of(store().add_pattern(p));
  }

  tr_test::TempDir home_;
  tr_core::Home where_ = tr_core::Home::at(home_.path());
  tr_test::FakeModelService fake_;
  std::optional<tr_core::store::Store> store_;
};

// The message of the tr_core::Error that `f` throws, with its causes ("" when none).
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const tr_core::Error& e) {
    return e.chain(": ");
  }
  return "";
}

}  // namespace learn_test
