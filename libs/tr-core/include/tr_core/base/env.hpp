#pragma once
// The process environment, read in one place. Only the entries read it: they make an
// `Environment` of it once (`Environment::from_process()`) and pass it in, so a library does
// not read the variables again.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_core {

// The variables the program knows, each as set (an empty value included), none when unset.
struct Environment {
  using Value = std::optional<std::string>;

  // The user's account and folders.
  Value home;               // HOME
  Value user;               // USER
  Value shell;              // SHELL
  Value path;               // PATH
  Value tmpdir;             // TMPDIR
  Value claude_config_dir;  // CLAUDE_CONFIG_DIR
  Value xdg_config_home;    // XDG_CONFIG_HOME
  Value xdg_data_home;      // XDG_DATA_HOME
  Value xdg_cache_home;     // XDG_CACHE_HOME
  Value xdg_state_home;     // XDG_STATE_HOME
  Value xdg_runtime_dir;    // XDG_RUNTIME_DIR
  Value agy_config_dir;     // AGY_CONFIG_DIR

  // The home folder and the program's own files.
  Value tallowreach_home;  // TALLOWREACH_HOME
  Value emberglade_home;   // EMBERGLADE_HOME
  Value memory_home;       // TR_MEMORY_HOME
  Value old_memory_home;   // EG_MEMORY_HOME
  Value memory_env;        // TR_MEMORY_ENV
  Value library_home;      // TR_LIBRARY_HOME
  Value old_library_home;  // EG_LIBRARY_HOME
  Value models_dir;        // TR_MODELS_DIR
  Value vec0_path;         // TR_VEC0_PATH
  Value bin_dir;           // TR_BIN_DIR
  Value exe;               // TR_EXE
  Value drivers;           // TALLOWREACH_DRIVERS
  Value chrome_nmh_dir;    // TALLOWREACH_CHROME_NMH_DIR

  // The program's settings.
  Value ssh;                     // TALLOWREACH_SSH
  Value remote_timeout_secs;     // TALLOWREACH_REMOTE_TIMEOUT_SECS
  Value relay_token;             // TALLOWREACH_RELAY_TOKEN
  Value remote_debug;            // TALLOWREACH_REMOTE_DEBUG
  Value browser_code;            // TALLOWREACH_BROWSER_CODE
  Value do_not_track;            // DO_NOT_TRACK
  Value tokenizers_parallelism;  // TOKENIZERS_PARALLELISM
  Value claude_bin;              // TR_CLAUDE_BIN
  Value summary_model;           // TR_SUMMARY_MODEL
  Value permission_mode;         // TR_PERMISSION_MODE
  Value agent_engine;            // TR_AGENT_ENGINE
  Value memory_hooks_off;        // TR_MEMORY_HOOKS_OFF
  Value test_bridge;             // TR_TEST_BRIDGE
  Value test_bridge_token;       // TR_TEST_BRIDGE_TOKEN
  Value test_intervals;          // TR_TEST_INTERVALS

  // What an agent sets for the programs it starts.
  Value claude_session_id;    // CLAUDE_CODE_SESSION_ID
  Value claude_project_dir;   // CLAUDE_PROJECT_DIR
  Value user_prompt;          // USER_PROMPT
  Value claude_effort_level;  // CLAUDE_CODE_EFFORT_LEVEL

  // The model service's address and credentials.
  Value anthropic_base_url;    // TR_ANTHROPIC_BASE_URL
  Value anthropic_api_key;     // ANTHROPIC_API_KEY
  Value anthropic_auth_token;  // ANTHROPIC_AUTH_TOKEN
  Value claude_oauth_token;    // CLAUDE_CODE_OAUTH_TOKEN
  Value use_bedrock;           // CLAUDE_CODE_USE_BEDROCK
  Value use_vertex;            // CLAUDE_CODE_USE_VERTEX
  Value use_foundry;           // CLAUDE_CODE_USE_FOUNDRY

  // Every variable by name, for the settings whose keys are variable names (the memory
  // settings and the features, the agent's token settings).
  std::map<std::string, std::string, std::less<>> all;

  // The variable `name`: its field when the program knows it, else its entry in `all`.
  Value get(std::string_view name) const;

  // From "NAME=value" entries; an entry without "=" or with an empty name is skipped, a later
  // one of the same name wins.
  static Environment from(const std::vector<std::string>& entries);
  // From the process environment. Only the entries call it.
  static Environment from_process();

  // `value` unless it is empty, for the variables where an empty value counts as unset.
  static Value nonempty(const Value& value);
};

// The value of the variable `name`; none when it is unset or set to an empty text.
std::optional<std::string> env(std::string_view name);

// The value of the variable `name` as set, an empty text included; none only when it is unset.
std::optional<std::string> env_verbatim(std::string_view name);

// The process environment itself ("NAME=value" entries up to a null pointer), for a child
// that inherits it unchanged and for the few readers that copy all of it.
char* const* env_block();

}  // namespace tr_core
