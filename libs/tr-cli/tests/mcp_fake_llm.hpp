#pragma once
// A local model server on 127.0.0.1 speaking the Ollama chat API, answering
// every chat with the content set last, and the config.toml that points a home
// folder at it.
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace mcp_test {

class FakeOllama {
 public:
  FakeOllama() {
    server_.Post("/api/chat", [this](const httplib::Request& req, httplib::Response& res) {
      std::string content;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req.body);
        content = content_;
        for (const auto& [needle, answer] : rules_) {
          if (req.body.find(needle) != std::string::npos) {
            content = answer;
            break;
          }
        }
      }
      tr_core::json::Value body = {{"message", {{"role", "assistant"}, {"content", content}}},
                                   {"done", true},
                                   {"prompt_eval_count", 10},
                                   {"eval_count", 20}};
      res.set_content(tr_core::json::write(body), "application/json");
    });
    server_.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[{"name":"test-model"}]})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeOllama() {
    server_.stop();
    thread_.join();
  }
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void answer(std::string content) {
    std::lock_guard lock(mu_);
    content_ = std::move(content);
  }
  // Requests whose body holds `needle` get `content` instead; the first rule set wins.
  void answer_when(std::string needle, std::string content) {
    std::lock_guard lock(mu_);
    rules_.emplace_back(std::move(needle), std::move(content));
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // A config.toml that sends every model call to this server.
  void configure(const std::filesystem::path& home) const {
    tr_test::write_file(home / "config.toml",
                        "[llm]\nmode = \"local\"\nollama_host = \"" + url() + "\"\nlocal_model = \"test-model\"\n");
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string content_;
  std::vector<std::pair<std::string, std::string>> rules_;
  std::vector<std::string> requests_;
};

// A model answer with a plan of two top-level tasks, the second depending on the first.
inline std::string two_task_plan(const std::string& first = "Build the form",
                                 const std::string& second = "Wire the session") {
  tr_core::json::Value plan = {{"tasks",
                                {{{"key", "a"},
                                  {"title", first},
                                  {"description", "HTML form with email and password"},
                                  {"parent", ""},
                                  {"depends_on", tr_core::json::Value::array()},
                                  {"acceptance_criteria", {"form renders"}},
                                  {"estimate_minutes", 30}},
                                 {{"key", "b"},
                                  {"title", second},
                                  {"description", "Cookie after login"},
                                  {"parent", ""},
                                  {"depends_on", {"a"}},
                                  {"acceptance_criteria", {"cookie is set"}},
                                  {"estimate_minutes", 45}}}}};
  return tr_core::json::write(plan);
}

}  // namespace mcp_test
