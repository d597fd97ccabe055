#pragma once
// The hook input that agent harnesses send, and the memory log.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tr_core/base/error.hpp"
#include "tr_memory/config.hpp"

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

// Appends "<UTC time> <message>" to "memory.log" in the memory home. Never fails.
void log(const config::Config& settings, std::string_view message);
// Logs "<step>: <error with its causes>". Never fails.
void log_error(const config::Config& settings, std::string_view step, const tr_core::Error& error);

}  // namespace tr_memory::hooks
