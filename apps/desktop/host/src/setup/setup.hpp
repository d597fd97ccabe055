#pragma once
// The set-up card's checks of what this computer offers the sessions (each outside program
// run with a time limit), the Claude Code installer, the command-line link, the start-up
// step that adds a "tr" link beside one left under the former name and the one that installs
// the built-in testing skills.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_core/home.hpp"
#include "tr_session/platform/proc.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_desktop_lib::setup {

// Claude Code's package on the npm registry, at the version this build is tested with.
inline constexpr std::string_view kClaudePackage = "@anthropic-ai/claude-code@2.1.328";

// What the checks are computed from, resolved once by the caller.
struct Facts {
  tr_core::Home home;                     // the data folder and its memory settings
  std::filesystem::path user_home;        // the user's home folder
  std::string path;                       // the login shell's PATH
  std::filesystem::path launcher;         // the command-line tool inside the application, or "tr"
  std::chrono::milliseconds scale{1000};  // one second of the time limits (tests shorten it)
  std::filesystem::path shell{};          // the user's login shell; "/bin/sh" is asked as well

  // The running process's facts: the user's home, the login shell and its PATH, the tool beside the executable.
  static Facts current(const tr_core::Home& home, const tr_session::spawn::Login& login);
};

// A program's output and exit status; none when it could not be started or did not end
// within the limit (it is killed then).
struct Run {
  std::string out;
  std::string err;
  int status = -1;
  bool succeeded() const { return status == 0; }
};
std::optional<Run> run_for(const tr_session::proc::Command& command, std::chrono::milliseconds limit);

// The first line of the bytes (invalid UTF-8 replaced), without its line break, trimmed.
std::string first_line(std::string_view bytes);

// The tool inside the application: the canonical path of "tr" beside the executable (or
// of the other places an installed application keeps it), else the bare name "tr".
std::filesystem::path tr_command(const std::filesystem::path& executable_dir);

// The checks; each gives its member of the status and never fails.
tr_core::json::Value system(const Facts& facts);
tr_core::json::Value claude(const Facts& facts, const std::optional<std::string>& claude_path);
tr_core::json::Value kiro(const Facts& facts);
tr_core::json::Value chrome(const Facts& facts);
tr_core::json::Value docker(const Facts& facts);
tr_core::json::Value memory_graph(const Facts& facts);
tr_core::json::Value tr(const Facts& facts);
// All seven, one after the other.
tr_core::json::Value status(const Facts& facts, const std::optional<std::string>& claude_path);

// The installer's command line: npm into the user's own prefix, no shell between.
std::vector<std::string> installer(const Facts& facts);
// Runs it (10 minutes at most): its output's lines that are not blank. A failure says why in
// its first line, "the installer failed (<status>): <npm's reason>", and the output follows.
std::string install_claude(const Facts& facts);

// The PATH of each login shell of the user (its own and "/bin/sh", HOME set to the user's
// home), as a new terminal would have it now: a profile may add a folder only once it exists.
std::vector<std::string> login_shell_paths(const Facts& facts);
// Why a "tr" in `folder` would shadow the system's `tr` on the desktop's PATH or in a login
// shell (asked after the folder is made), and how to call the tool instead; none when a
// link there is safe.
std::optional<std::string> shadows(const Facts& facts, const std::filesystem::path& folder);
// Makes the folder's link `name` ("tr" unless told) point at the tool.
void link_tr(const std::filesystem::path& tool, const std::filesystem::path& folder, std::string_view name = "tr");
// The command: {"dir_on_path", "link"} after linking "tallowreach" into ~/.local/bin (never
// "tr", which a login shell may find before the system's), or the failure.
tr_core::json::Value link_command(const Facts& facts);
// Whether "~/.local/bin/eg" links to an "eg" in a "bin" folder that holds a "tr", with no
// "tr" in "~/.local/bin" yet.
bool former_link_waits(const std::filesystem::path& user_home);
// The start-up step beside a "~/.local/bin/eg" link; its failure is a line on standard error.
void replace_former_link(const Facts& facts);
// The start-up step of the built-in testing skills: unless the memory settings turn the web
// tests off (settings that do not read count as on), each agent's skills folder under the
// user's home gets them, nothing forced; each folder that fails is a line on standard error.
// Slow on a busy disk: the caller runs it on a thread of its own.
void install_testing_skills(const tr_core::Home& home);

}  // namespace tr_desktop_lib::setup
