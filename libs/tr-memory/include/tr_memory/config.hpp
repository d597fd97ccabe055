#pragma once
// The memory settings: the settings file of the memory home merged under the
// process environment, and the one writer of settings files.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include "tr_core/home.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_memory/ledger/research_record.hpp"

namespace tr_memory::config {

namespace fs = std::filesystem;

// Settings by name, as read from a settings file and the environment.
using Vars = std::map<std::string, std::string>;
using Updates = std::vector<std::pair<std::string, std::string>>;

struct LlmSettings {
  std::string provider = "anthropic";
  std::string model = "claude-haiku-5-5";
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
};

// A plain value; nothing is cached between loads.
struct Config {
  fs::path home;
  fs::path env_file;
  tr_core::Home app;  // the home loaded from: telemetry and the user's folders
  std::string user_id = "me";
  std::optional<std::string> team_id;
  std::optional<std::string> worker_url;
  std::optional<std::string> token;
  std::string graph_url = "http://127.0.0.1:8000/mcp";
  LlmSettings llm;
  std::string stack = "emberglade-memory";
  std::chrono::seconds net_timeout{8};
  std::chrono::seconds llm_timeout{90};
  std::chrono::milliseconds recall_budget{3500};
  std::chrono::seconds resend_after{30 * 60};
  std::int64_t snapshot_days = 7;
  features::Features features;
  research::ReuseMode research_reuse = research::ReuseMode::automatic;

  // Reads home.memory_env and the process environment afresh, with
  // home.memory_dir as the memory home and `app` the given home. Never fails.
  static Config load(const tr_core::Home& home);
  // Builds the settings from a merged map; never fails.
  static Config from_vars(fs::path home, fs::path env_file, const Vars& vars);

  fs::path ledger_path() const { return home / "ledger.db"; }
};

// Reads a settings file's text; never fails.
Vars parse_env(std::string_view text);

// The key of one settings line, or none for blanks, comments and lines without "=".
std::optional<std::string> line_key(std::string_view line);

// The text written after "=": bare when only safe characters, else in double quotes.
std::string quote_value(std::string_view value);

// The trimmed value of a key, or none when absent or blank.
std::optional<std::string> lookup(const Vars& vars, std::string_view key);

// Trims, lower-cases ASCII, turns other characters into "-", strips outer "-".
std::string sanitize_id(std::string_view text);
// A session's name in cache file names: the cleaned id, followed by "-" and 12 hex digits of
// the whole id's SHA-256 when cleaning changed it (the digits alone when it cleans to nothing),
// so ids that only clean alike keep files of their own.
std::string file_id(std::string_view session_id);

// Rewrites (or creates) the settings file with the updates applied in place,
// through "<file>.tmp" restricted to its owner and a rename.
void write_env(const fs::path& path, const Updates& updates);

// write_env limited to the team settings keys.
void update_env_file(const fs::path& env_file, const Updates& updates);

// Writes one of the named settings after checking its value.
void save_setting(const fs::path& env_file, std::string_view name, std::string_view value);

// The team settings of the file, secrets reported only as {"set": bool}.
nlohmann::json team_settings(const fs::path& env_file);

struct NamedSetting {
  std::string_view name;
  std::string_view key;
  std::vector<std::string_view> values;
};
extern const std::vector<NamedSetting> SETTINGS;
extern const std::array<std::string_view, 12> TEAM_KEYS;
extern const std::array<std::string_view, 3> SECRET_KEYS;

// The text a new settings file starts with.
extern const std::string_view ENV_TEMPLATE;

}  // namespace tr_memory::config
