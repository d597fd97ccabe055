#pragma once
// The folders and files of one run: resolved once where the program starts
// (the `tr` runner, `tr mcp`, `tr serve`, the desktop) from the entry's environment,
// which it keeps, and passed to the store, the settings, telemetry, the actions and
// the memory settings. Nothing below the entry reads the home folder or the user's
// folders from the environment.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tr_core/base/env.hpp"

namespace tr_core {

// The user's folders. A path is empty when it cannot be known (no home folder).
struct UserFolders {
  std::filesystem::path home;         // HOME when set and not empty, else the account's home
  std::filesystem::path claude;       // CLAUDE_CONFIG_DIR when set and not empty, else home/".claude"
  bool claude_named = false;          // whether CLAUDE_CONFIG_DIR gave `claude`
  std::filesystem::path config;       // XDG_CONFIG_HOME when absolute, else home/".config"
  std::filesystem::path data;         // XDG_DATA_HOME when absolute, else home/".local/share"
  std::filesystem::path cache;        // XDG_CACHE_HOME when absolute, else home/".cache"
  std::filesystem::path state;        // XDG_STATE_HOME when absolute, else home/".local/state"
  std::filesystem::path runtime;      // XDG_RUNTIME_DIR when absolute, else empty
  std::filesystem::path antigravity;  // AGY_CONFIG_DIR when set and not empty, else home/".gemini/config"

  // One variable's value, none when it is unset.
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  // From the variables `env` gives; `account_home` is the home folder when HOME
  // is unset or empty.
  static UserFolders from(const Lookup& env, const std::filesystem::path& account_home);

  // From the environment `env`, with the password database's home folder when HOME is unset or empty.
  static UserFolders from(const Environment& env);

  // Claude Code's own settings file: claude/".claude.json" when CLAUDE_CONFIG_DIR
  // named the folder, else home/".claude.json"; empty when neither is known.
  std::filesystem::path claude_json() const;

  // `home`; none when it is not known.
  std::optional<std::filesystem::path> known_home() const;

  friend bool operator==(const UserFolders&, const UserFolders&) = default;
};

// The program's own files where the environment names them, each variable when set and not
// empty: read once by the entry (`Bundle::from(environment)`) and made the process's with
// `Bundle::use`. The embedder and the store's vector extension look there before the places
// beside the executable.
struct Bundle {
  std::optional<std::filesystem::path> models;  // TR_MODELS_DIR: the first folder of the model files
  std::optional<std::filesystem::path> vec0;    // TR_VEC0_PATH: the vector extension's file
  std::optional<std::filesystem::path> bin;     // TR_BIN_DIR: a folder holding vec0.so
  // TOKENIZERS_PARALLELISM, when set and not empty, is not "false", "0", "off" or "no" (any case): the
  // tokenizer encodes batches on the process-wide pool.
  bool parallel_tokens = true;

  static Bundle from(const Environment& env);

  // The process's bundle: the last one given to use(), none named before.
  static Bundle current();
  static void use(Bundle bundle);

  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// The files and folders of the home folder, each named once: `home_file(dir, location)`.
enum class Location {
  config,             // "config.toml"
  store,              // "tallowreach.db"
  old_store,          // "emberglade.db", the store under its former name
  app_lock,           // "app.lock"
  memory,             // "memory", the memory home unless the environment names another
  library,            // "library", the team library unless the environment names another
  live_socket,        // "live.sock"
  screenshots,        // "screenshots"
  browser,            // "browser.json"
  tests,              // "tests"
  teams,              // "teams"
  push,               // "push"
  agents,             // "agents"
  sync,               // "sync"
  drivers,            // "drivers"
  browser_profile,    // "browser-profile"
  captures,           // "captures"
  recordings,         // "recordings"
  browser_recording,  // "browser-recording.side"
  telemetry,          // "telemetry"
  sessions,           // "sessions.json"
  sessions_backup,    // "sessions.json.bak"
  claude_tabs,        // "claude-tabs.txt"
  trust,              // "trust.json"
  trust_lock,         // "trust.json.lock"
  grades,             // "grades.jsonl"
  schedules,          // "schedules.json"
  files_made,         // "files-made.json"
};

// The name of `location` in the home folder.
std::string_view location_name(Location location);

// The file or folder `location` of the home folder `dir`.
inline std::filesystem::path home_file(const std::filesystem::path& dir, Location location) {
  return dir / location_name(location);
}

struct Home {
  std::filesystem::path dir;          // the home folder
  std::filesystem::path memory_dir;   // the memory home
  std::filesystem::path memory_env;   // the memory settings file
  std::filesystem::path library_dir;  // the team library's folder
  UserFolders user;                   // the user's folders
  // The environment it was resolved from, for the settings read beside it; none from at().
  std::shared_ptr<const Environment> env;

  // From the environment. dir: TALLOWREACH_HOME, else EMBERGLADE_HOME (each
  // when set and not empty, taken unchanged), else ~/.tallowreach, taking over
  // ~/.emberglade once (notices on standard error as "Tallowreach: ...").
  // memory_dir: TR_MEMORY_HOME (even empty), else EG_MEMORY_HOME, else
  // dir/"memory". memory_env: TR_MEMORY_ENV, else memory_dir/".env".
  // library_dir: TR_LIBRARY_HOME, else EG_LIBRARY_HOME (each when set and not
  // empty, taken unchanged), else dir/"library".
  // user: UserFolders::from(env), whose home the default dir is in.
  // Throws tr_core::Error "cannot find home directory" when there is no user home.
  static Home resolve(const Environment& env);
  static Home resolve(const Environment& env, UserFolders user);

  // The home folder `dir` with the memory home and the library inside it, for the user `user`.
  static Home at(std::filesystem::path dir, UserFolders user = {});

  // The file or folder `location` of the home folder.
  std::filesystem::path file(Location location) const { return home_file(dir, location); }

  // dir/"config.toml".
  std::filesystem::path config_file() const { return file(Location::config); }

  // dir/"tallowreach.db", after taking over dir/"emberglade.db" under the
  // folder's app.lock when no instance owns the folder. Never fails.
  std::filesystem::path store_path() const;

  // The environment it was resolved from; an empty one for a home made with at().
  const Environment& environment() const;

  // The same folders, whichever environment named them.
  friend bool operator==(const Home& a, const Home& b) {
    return a.dir == b.dir && a.memory_dir == b.memory_dir && a.memory_env == b.memory_env &&
           a.library_dir == b.library_dir && a.user == b.user;
  }
};

}  // namespace tr_core
