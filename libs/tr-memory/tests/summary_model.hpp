#pragma once
// The memory settings that send its summaries to the tests' model service.
#include <map>
#include <string>

#include "fake_model.hpp"

namespace tr_test {

// LLM_API_KEY, LLM_BASE_URL at the service and a time-out of `timeout_secs`.
inline std::map<std::string, std::string> summary_vars(const FakeModelService& model, int timeout_secs = 30) {
  return {{"LLM_API_KEY", "sk-ant-test-key"},
          {"LLM_BASE_URL", model.base_url()},
          {"TR_MEMORY_LLM_TIMEOUT_SECS", std::to_string(timeout_secs)}};
}

}  // namespace tr_test
