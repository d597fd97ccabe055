#pragma once
// The folders and files of one run: resolved once where the program starts
// (the `tr` runner, `tr mcp`, `tr serve`) and passed to the store, the
// settings, telemetry, the actions and the memory settings. Nothing below the
// entry reads the home folder from the environment.
#include <filesystem>

namespace tr_core {

struct Home {
  std::filesystem::path dir;         // the home folder
  std::filesystem::path memory_dir;  // the memory home
  std::filesystem::path memory_env;  // the memory settings file

  // From the environment. dir: TALLOWREACH_HOME, else EMBERGLADE_HOME (each
  // when set and not empty, taken unchanged), else ~/.tallowreach, taking over
  // ~/.emberglade once (notices on standard error as "Tallowreach: ...").
  // memory_dir: TR_MEMORY_HOME (even empty), else EG_MEMORY_HOME, else
  // dir/"memory". memory_env: TR_MEMORY_ENV, else memory_dir/".env".
  // Throws tr_core::Error "cannot find home directory" when there is no user home.
  static Home resolve();

  // The home folder `dir` with the memory home inside it.
  static Home at(std::filesystem::path dir);

  // dir/"config.toml".
  std::filesystem::path config_file() const { return dir / "config.toml"; }

  // dir/"tallowreach.db", after taking over dir/"emberglade.db" under the
  // folder's app.lock when no instance owns the folder. Never fails.
  std::filesystem::path store_path() const;

  friend bool operator==(const Home&, const Home&) = default;
};

}  // namespace tr_core
