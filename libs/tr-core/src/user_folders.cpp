// The user's folders from the environment: home, Claude Code's, the XDG folders, Antigravity's;
// and the bundle's folders it names.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"

namespace tr_core {

namespace fs = std::filesystem;

namespace {

// The home folder of the running user in the password database; empty when it has none.
fs::path account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fixed starting size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // The entry did not fit, so the buffer doubles and the call is repeated. From 16384 bytes this
    // stops at 1048576, where a further ERANGE falls through to the empty result.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A return of 0 with a null result means that the user has no entry, which is not an error for
    // getpwuid_r.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
    // pw_dir points into the buffer, so the text must be copied into the path before the function
    // returns.
    return fs::path(found->pw_dir);
  }
}

// The folder a variable names when it is set and not empty; empty otherwise.
fs::path named(const UserFolders::Lookup& env, std::string_view name) {
  auto v = env(name);
  return v && !v->empty() ? fs::path(*v) : fs::path();
}

// An XDG base folder: the variable when it names an absolute path, else `fallback`
// under the home folder (none without a home).
fs::path xdg(const UserFolders::Lookup& env, std::string_view name, const fs::path& home, const char* fallback) {
  fs::path p = named(env, name);
  // A relative value is ignored as if unset; an empty path is not absolute either, so both cases
  // reach the fallback.
  if (p.is_absolute()) return p;
  return home.empty() || fallback == nullptr ? fs::path() : home / fallback;
}

}  // namespace

UserFolders UserFolders::from(const Lookup& env, const fs::path& account_home) {
  UserFolders u;
  u.home = named(env, "HOME");
  // HOME wins when set and not empty. Every default below builds on this value, so it has to be
  // settled first.
  if (u.home.empty()) u.home = account_home;
  u.claude = named(env, "CLAUDE_CONFIG_DIR");
  // Remembered because claude_json looks in a different place when the folder was named
  // explicitly. A named folder is taken as it stands, even when relative.
  u.claude_named = !u.claude.empty();
  if (!u.claude_named && !u.home.empty()) u.claude = u.home / ".claude";
  u.config = xdg(env, "XDG_CONFIG_HOME", u.home, ".config");
  u.data = xdg(env, "XDG_DATA_HOME", u.home, ".local/share");
  u.cache = xdg(env, "XDG_CACHE_HOME", u.home, ".cache");
  u.state = xdg(env, "XDG_STATE_HOME", u.home, ".local/state");
  // There is no default for the runtime folder: without an absolute XDG_RUNTIME_DIR it stays
  // empty.
  u.runtime = xdg(env, "XDG_RUNTIME_DIR", u.home, nullptr);
  u.antigravity = named(env, "AGY_CONFIG_DIR");
  if (u.antigravity.empty() && !u.home.empty()) u.antigravity = u.home / ".gemini" / "config";
  return u;
}

UserFolders UserFolders::from(const Environment& env) {
  // The password database is consulted only when the environment gives no home, as its answer
  // would go unused otherwise.
  return from([&env](std::string_view name) { return env.get(name); },
              Environment::nonempty(env.home) ? fs::path() : account_home());
}

Bundle Bundle::from(const Environment& env) {
  const auto named = [](const Environment::Value& v) -> std::optional<fs::path> {
    if (!Environment::nonempty(v)) return std::nullopt;
    return fs::path(*v);
  };
  // On unless switched off by one of four words in any ASCII case: "OFF" and "False" disable it,
  // while an unset, empty or unknown value leaves it on.
  bool parallel = true;
  if (const auto v = Environment::nonempty(env.tokenizers_parallelism)) {
    const std::string s = text::ascii_lower(*v);
    parallel = !(s == "false" || s == "0" || s == "off" || s == "no");
  }
  return Bundle{.models = named(env.models_dir),
                .vec0 = named(env.vec0_path),
                .bin = named(env.bin_dir),
                .parallel_tokens = parallel};
}

namespace {

// Guards the process-wide bundle; take it before calling process_bundle, which does no locking
// itself.
std::mutex bundle_lock;
Bundle& process_bundle() {
  static Bundle bundle;
  return bundle;
}

}  // namespace

Bundle Bundle::current() {
  const std::lock_guard lock(bundle_lock);
  // Returns a copy made under the lock, so a later use() does not change what the caller holds.
  return process_bundle();
}

void Bundle::use(Bundle bundle) {
  const std::lock_guard lock(bundle_lock);
  process_bundle() = std::move(bundle);
}

fs::path UserFolders::claude_json() const {
  // A named folder holds the file itself. Otherwise it sits beside the default folder, not in it:
  // with home "/home/u" the result is "/home/u/.claude.json", while the folder is
  // "/home/u/.claude".
  if (claude_named) return claude / ".claude.json";
  if (home.empty()) return {};
  return home / ".claude.json";
}

std::optional<fs::path> UserFolders::known_home() const {
  // Turns the empty path that stands for an unknown home into an empty optional, so that callers
  // cannot join names onto it by mistake.
  if (home.empty()) return std::nullopt;
  return home;
}

std::string_view location_name(Location location) {
  // There is no default label, so a compiler that checks switches over enumerations can point out
  // a Location added without a name.
  switch (location) {
    case Location::config:
      return "config.toml";
    case Location::store:
      return "tallowreach.db";
    case Location::old_store:
      return "emberglade.db";
    case Location::app_lock:
      return "app.lock";
    case Location::memory:
      return "memory";
    case Location::library:
      return "library";
    case Location::live_socket:
      return "live.sock";
    case Location::screenshots:
      return "screenshots";
    case Location::browser:
      return "browser.json";
    case Location::tests:
      return "tests";
    case Location::teams:
      return "teams";
    case Location::push:
      return "push";
    case Location::agents:
      return "agents";
    case Location::sync:
      return "sync";
    case Location::drivers:
      return "drivers";
    case Location::browser_profile:
      return "browser-profile";
    case Location::captures:
      return "captures";
    case Location::recordings:
      return "recordings";
    case Location::browser_recording:
      return "browser-recording.side";
    case Location::telemetry:
      return "telemetry";
    case Location::sessions:
      return "sessions.json";
    case Location::sessions_backup:
      return "sessions.json.bak";
    case Location::claude_tabs:
      return "claude-tabs.txt";
    case Location::trust:
      return "trust.json";
    case Location::trust_lock:
      return "trust.json.lock";
    case Location::grades:
      return "grades.jsonl";
    case Location::schedules:
      return "schedules.json";
    case Location::files_made:
      return "files-made.json";
  }
  // Reached only by a value that matches no enumerator.
  return {};
}

}  // namespace tr_core
