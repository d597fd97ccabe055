#pragma once
// The takeover of the former home folder and store file, app.lock, and the
// settings file config.toml. The home itself is resolved by tr_core::Home.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/home.hpp"

namespace tr_core::config {

namespace fs = std::filesystem;

// ---- Home folder and store location -------------------------------------

struct Resolution {
  fs::path dir;                       // the home folder to use
  std::optional<std::string> notice;  // a line for the user, without the "Tallowreach: " prefix
};

// Picks the default home folder inside the user's home folder `home`, moving the
// former ".emberglade" to ".tallowreach" when no instance holds it. Never fails.
Resolution resolve_default(const fs::path& home);

// dir/"tallowreach.db", after taking over dir/"emberglade.db" under the folder's
// app.lock when no instance owns the folder. Never fails.
fs::path store_path_in(const fs::path& dir);

// Moves dir/"emberglade.db" to dir/"tallowreach.db" when no other process has it
// open; the caller must hold dir's app.lock. Prints its notices itself and
// returns the store path in use. Never fails.
fs::path rename_old_store(const fs::path& dir);

// An exclusive lock on a folder's "app.lock", released when destroyed.
class AppLock {
 public:
  AppLock() = default;
  explicit AppLock(int fd) : fd_(fd) {}
  AppLock(AppLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  AppLock& operator=(AppLock&& other) noexcept;
  AppLock(const AppLock&) = delete;
  AppLock& operator=(const AppLock&) = delete;
  ~AppLock();

  bool held() const { return fd_ >= 0; }
  // Closes the file, which releases the lock.
  void release();

 private:
  int fd_ = -1;
};

struct LockAttempt {
  enum class Status { held, other_holder, error };
  Status status = Status::error;
  AppLock lock;       // holds the lock when status is held
  std::string error;  // the operating system's error text when status is error
};

// Opens (creating, mode 0666 before the umask, never truncating) dir/"app.lock"
// and tries an exclusive lock without waiting.
LockAttempt try_lock_app(const fs::path& dir);

// ---- config.toml ----------------------------------------------------------

enum class LlmMode { hybrid, local, claude };

// "hybrid", "local" or "claude".
std::string_view to_string(LlmMode mode);

struct LlmConfig {
  LlmMode mode = LlmMode::hybrid;
  std::string ollama_host = "http://127.0.0.1:11434";
  std::string local_model = "qwen3:30b-a3b";
  std::string claude_model = "claude-sonnet-5-5";
  std::string claude_fast_model = "claude-haiku-5-5";

  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

struct TestConfig {
  std::optional<std::string> webdriver_url;
  std::string browser = "chrome";
  // Extra WebDriver capabilities as compact JSON text (any JSON value, normally an object).
  std::optional<std::string> capabilities;
  std::uint64_t timeout_secs = 5;
  std::optional<std::uint64_t> remote_timeout_secs;
  // TALLOWREACH_REMOTE_TIMEOUT_SECS of the environment the settings were loaded in.
  std::optional<std::string> remote_timeout_variable;
  // The Chrome-for-Testing version index; a document's address is this, "/" and its name.
  std::string driver_index_url = "https://googlechromelabs.github.io/chrome-for-testing";

  // How long to wait for a remote browser: remote_timeout_variable when it is a decimal
  // integer after trimming, else remote_timeout_secs, else 120; 0 counts as 1.
  std::chrono::seconds remote_timeout() const;

  friend bool operator==(const TestConfig&, const TestConfig&) = default;
};

struct SyncConfig {
  std::optional<std::string> device_name;
  bool relay = true;
  std::vector<std::string> relay_urls;
  // The "relay_token" key as written in the file; read it through relay_token().
  std::optional<std::string> relay_token_setting;
  std::optional<fs::path> relay_ca_file;
  // TALLOWREACH_RELAY_TOKEN of the environment the settings were loaded in.
  std::optional<std::string> relay_token_variable;

  // relay_token_variable when set, valid UTF-8 and not empty; else the
  // "relay_token" key when not empty; else none.
  std::optional<std::string> relay_token() const;

  friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

struct TelemetryConfig {
  // The usage-telemetry collection service: an HTTPS origin, "https://host" or
  // "https://host:port", without a path, or an http one on this computer's loopback
  // ("http://127.0.0.1:port"); the page's security policy names it. None: usage is
  // neither counted nor sent.
  std::optional<std::string> endpoint;
  // The "enabled" key, the switch of Settings → Privacy: false stops counting and sending.
  bool enabled = true;
  // DO_NOT_TRACK is set to anything but "" or "0": nothing is counted or sent either.
  bool do_not_track = false;

  // Whether usage is counted and sent.
  bool on() const { return endpoint.has_value() && enabled && !do_not_track; }

  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

struct UpdaterConfig {
  // Where the desktop's updater fetches its manifest: an https URL, or an http
  // one on a loopback host (127.0.0.1, [::1], localhost). The updater runs only
  // with both this and `pubkey`; otherwise the package manager updates the program.
  std::optional<std::string> endpoint;
  // The key updates must be signed with: Base64 of a minisign public-key file.
  std::optional<std::string> pubkey;

  friend bool operator==(const UpdaterConfig&, const UpdaterConfig&) = default;
};

struct Config {
  LlmConfig llm;
  TestConfig test;
  SyncConfig sync;
  TelemetryConfig telemetry;
  UpdaterConfig updater;

  // Reads home.config_file(); a missing file gives the defaults.
  // Errors: "reading {path}" or "parsing {path}" with the cause.
  static Config load(const Home& home);

  friend bool operator==(const Config&, const Config&) = default;
};

// Sets (non-empty `urls`) or clears (empty `urls`) the relay keys of [sync] in
// home.config_file(), keeping every other value, and writes the file with mode
// 0600. Returns the file's path.
fs::path set_relay(const Home& home, const std::vector<std::string>& urls, const std::optional<std::string>& token,
                   const std::optional<fs::path>& ca_file);

// Sets "enabled" of [telemetry] in home.config_file() the same way. Returns the file's path.
fs::path set_telemetry_enabled(const Home& home, bool enabled);

}  // namespace tr_core::config
