#pragma once
// The hook input that agent harnesses send.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tr_memory::hooks {

struct HookInput {
  std::string session_id;
  std::optional<std::string> transcript_path;
  std::optional<std::string> cwd;
  std::optional<std::string> prompt;
  std::optional<std::string> source;

  // Reads the payload text; throws tr_core::Error with the reader's message.
  static HookInput from_text(std::string_view text);
  // Reads the payload's value tree.
  static HookInput from_value(const nlohmann::json& value);

  friend bool operator==(const HookInput&, const HookInput&) = default;
};

// The hook's JSON object as handlers take it: absent or null fields are empty, and
// input that is not such an object (or holds one of the five with a non-text value)
// gives the empty HookInput. Never fails.
HookInput read_input(std::string_view text);

}  // namespace tr_memory::hooks
