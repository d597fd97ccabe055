#include "tr_core/base/env.hpp"

#include <cstdlib>
#include <utility>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tr_core {

namespace {

using Field = Environment::Value Environment::*;

constexpr std::pair<std::string_view, Field> kFields[] = {
    {"HOME", &Environment::home},
    {"USER", &Environment::user},
    {"SHELL", &Environment::shell},
    {"PATH", &Environment::path},
    {"TMPDIR", &Environment::tmpdir},
    {"CLAUDE_CONFIG_DIR", &Environment::claude_config_dir},
    {"XDG_CONFIG_HOME", &Environment::xdg_config_home},
    {"XDG_DATA_HOME", &Environment::xdg_data_home},
    {"XDG_CACHE_HOME", &Environment::xdg_cache_home},
    {"XDG_STATE_HOME", &Environment::xdg_state_home},
    {"XDG_RUNTIME_DIR", &Environment::xdg_runtime_dir},
    {"AGY_CONFIG_DIR", &Environment::agy_config_dir},
    {"TALLOWREACH_HOME", &Environment::tallowreach_home},
    {"EMBERGLADE_HOME", &Environment::emberglade_home},
    {"TR_MEMORY_HOME", &Environment::memory_home},
    {"EG_MEMORY_HOME", &Environment::old_memory_home},
    {"TR_MEMORY_ENV", &Environment::memory_env},
    {"TR_LIBRARY_HOME", &Environment::library_home},
    {"EG_LIBRARY_HOME", &Environment::old_library_home},
    {"TR_MODELS_DIR", &Environment::models_dir},
    {"TR_VEC0_PATH", &Environment::vec0_path},
    {"TR_BIN_DIR", &Environment::bin_dir},
    {"TR_EXE", &Environment::exe},
    {"TALLOWREACH_DRIVERS", &Environment::drivers},
    {"TALLOWREACH_CHROME_NMH_DIR", &Environment::chrome_nmh_dir},
    {"TALLOWREACH_SSH", &Environment::ssh},
    {"TALLOWREACH_REMOTE_TIMEOUT_SECS", &Environment::remote_timeout_secs},
    {"TALLOWREACH_RELAY_TOKEN", &Environment::relay_token},
    {"TALLOWREACH_REMOTE_DEBUG", &Environment::remote_debug},
    {"TALLOWREACH_BROWSER_CODE", &Environment::browser_code},
    {"DO_NOT_TRACK", &Environment::do_not_track},
    {"TOKENIZERS_PARALLELISM", &Environment::tokenizers_parallelism},
    {"TR_CLAUDE_BIN", &Environment::claude_bin},
    {"TR_SUMMARY_MODEL", &Environment::summary_model},
    {"TR_PERMISSION_MODE", &Environment::permission_mode},
    {"TR_AGENT_ENGINE", &Environment::agent_engine},
    {"TR_MEMORY_HOOKS_OFF", &Environment::memory_hooks_off},
    {"TR_TEST_BRIDGE", &Environment::test_bridge},
    {"TR_TEST_BRIDGE_TOKEN", &Environment::test_bridge_token},
    {"TR_TEST_INTERVALS", &Environment::test_intervals},
    {"CLAUDE_CODE_SESSION_ID", &Environment::claude_session_id},
    {"CLAUDE_PROJECT_DIR", &Environment::claude_project_dir},
    {"USER_PROMPT", &Environment::user_prompt},
    {"CLAUDE_CODE_EFFORT_LEVEL", &Environment::claude_effort_level},
    {"TR_ANTHROPIC_BASE_URL", &Environment::anthropic_base_url},
    {"ANTHROPIC_API_KEY", &Environment::anthropic_api_key},
    {"ANTHROPIC_AUTH_TOKEN", &Environment::anthropic_auth_token},
    {"CLAUDE_CODE_OAUTH_TOKEN", &Environment::claude_oauth_token},
    {"CLAUDE_CODE_USE_BEDROCK", &Environment::use_bedrock},
    {"CLAUDE_CODE_USE_VERTEX", &Environment::use_vertex},
    {"CLAUDE_CODE_USE_FOUNDRY", &Environment::use_foundry},
};

const Field* field_of(std::string_view name) {
  for (const auto& [known, field] : kFields)
    if (known == name) return &field;
  return nullptr;
}

}  // namespace

Environment::Value Environment::get(std::string_view name) const {
  if (const Field* field = field_of(name)) return this->**field;
  if (auto it = all.find(name); it != all.end()) return it->second;
  return std::nullopt;
}

Environment Environment::from(const std::vector<std::string>& entries) {
  Environment out;
  for (const std::string& entry : entries) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (const Field* field = field_of(name)) out.** field = value;
    out.all.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

Environment Environment::from_process() {
  std::vector<std::string> entries;
  for (char* const* e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return from(entries);
}

Environment::Value Environment::nonempty(const Value& value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> env_verbatim(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env(std::string_view name) {
  auto v = env_verbatim(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

char* const* env_block() { return environ; }

}  // namespace tr_core
