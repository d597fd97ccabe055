#pragma once
// Helpers for tests: temporary folders, environment guards and running the
// real executable.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tr_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the scope.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working folder for the scope.
class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  fs::path old_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view content);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  std::optional<std::string> stdin_data;
  std::optional<fs::path> cwd;
  int timeout_secs = 60;
};

// Runs a program (argv[0] is the path) and collects its output.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// The build's bin folder (tallowreach, tr, vec0.so).
fs::path bin_dir();
// Runs the built `tr` link with the given arguments.
RunResult run_tr(const std::vector<std::string>& args, const RunOptions& opts = {});

// True when a private Secret Service session was set up by scripts/with-keyring.
bool secret_service_available();

}  // namespace tr_test
