#pragma once
// The Anthropic API key: from ANTHROPIC_API_KEY or the OS keychain (Secret Service).
#include <optional>
#include <string>
#include <string_view>

#include "tr_core/base/env.hpp"

namespace tr_core::secrets {

struct ApiKey {
  std::string key;
  bool from_keychain = false;  // false: from ANTHROPIC_API_KEY
};

// ANTHROPIC_API_KEY of `env` when non-blank after trimming; otherwise the keychain entry,
// copying a former entry forward. Never fails: keychain problems mean no key.
std::optional<ApiKey> api_key(const Environment& env);

// Saves the key, trimmed, in the keychain.
// Errors: "opening OS keychain" or "saving key to OS keychain" with the cause.
void store_api_key(std::string_view key);

// Removes the current and the former keychain entries; true when one was removed.
// Errors: "opening OS keychain" or "removing key from OS keychain" with the cause.
bool delete_api_key();

}  // namespace tr_core::secrets
