#pragma once
// The tests' model service as a local (Ollama) model: the config.toml that points a home
// folder at it, and a plan it can answer with.
#include <filesystem>
#include <string>

#include "fake_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace mcp_test {

// A service that answers every chat with nothing until told otherwise.
inline tr_test::FakeModelService::Answer no_answer() { return tr_test::FakeModelService::saying(""); }

// A config.toml that sends every model call of `home` to the service.
inline void configure(const tr_test::FakeModelService& model, const std::filesystem::path& home) {
  tr_test::write_file(home / "config.toml",
                      "[llm]\nmode = \"local\"\nollama_host = \"" + model.url() + "\"\nlocal_model = \"test-model\"\n");
}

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
