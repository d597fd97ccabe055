#pragma once
// The records of the session manager: tab views, closed tabs, history rows, the
// desktop settings, and the replies for terminal snapshots and screen text.
// Their JSON forms are what the page, paired phones and "sessions.json" see.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_grade/grade.hpp"
#include "tr_session/agents/cli.hpp"
#include "tr_session/agents/engines.hpp"
#include "tr_session/platform/terminal.hpp"
#include "tr_session/workspace/worktree.hpp"

namespace tr_session {

enum class Status : std::uint8_t { stopped, starting, ready, busy, waiting, exited };
enum class Mode : std::uint8_t { terminal, chat };
enum class TitleSource : std::uint8_t { folder, prompt, generated, manual };
enum class Theme : std::uint8_t { system, light, dark };

std::string_view name(Status s);
std::string_view name(Mode m);
std::string_view name(TitleSource t);
std::string_view name(Theme t);

// An agent program found running inside a shell tab; the conversation id is never written.
struct CliAgent {
  cli::Engine engine = cli::Engine::claude;
  std::optional<std::string> conversation;
  friend bool operator==(const CliAgent&, const CliAgent&) = default;
};

// Runtime record of that program's process; never saved.
struct CliRun {
  std::string cwd;
  std::int64_t started_secs = 0;
  std::int64_t started_nanos = 0;
  std::int32_t pid = 0;
};

// The shown and copied part of one tab.
struct SessionView {
  std::string id;
  std::string title;
  TitleSource title_source = TitleSource::folder;
  std::string cwd;
  Mode mode = Mode::terminal;
  Status status = Status::stopped;
  bool agent = false;
  bool shell = false;
  std::optional<std::string> engine;
  std::optional<terminal::Prompt> prompt;
  std::optional<worktree::Worktree> worktree;
  std::optional<CliAgent> cli_agent;
  std::optional<std::string> claude_agent;
  std::optional<std::string> custom_command;
  std::optional<std::string> engine_session;  // learned after start; never in the JSON form
};

struct RecentSession {
  std::string id;
  std::string title;
  TitleSource title_source = TitleSource::folder;
  std::string cwd;
  std::uint64_t closed_at = 0;
  bool agent = false;
  std::optional<std::string> engine;
  std::optional<std::string> engine_session;
  std::optional<worktree::Worktree> worktree;
  std::optional<std::string> claude_agent;
};

struct HistoryEntry {
  std::string id;
  std::string title;
  std::string cwd;
  bool open = false;
  std::optional<Status> status;
  std::optional<std::uint64_t> last_active;
  std::optional<std::string> preview;
  bool shell = false;
  std::optional<std::string> engine;
};

struct Snapshot {
  std::string data;  // standard Base64 of the output ring
  std::uint64_t offset = 0;
};

struct ScreenText {
  std::string text;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct CustomCommand {
  std::string id;
  std::string label;
  std::string command;
  std::optional<std::string> cwd;
  friend bool operator==(const CustomCommand&, const CustomCommand&) = default;
};

struct Settings {
  Mode mode = Mode::terminal;
  Theme theme = Theme::system;
  std::optional<std::string> default_cwd;
  std::optional<std::string> claude_path;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  bool auto_titles = true;
  bool keep_awake = true;
  bool open_at_login = true;
  std::vector<engines::Engine> engines;
  std::vector<CustomCommand> custom_commands;
  tr_grade::grade::Mode permissions = tr_grade::grade::Mode::shadow;
  std::optional<std::string> phone_web_url;
  std::optional<std::string> agent;
  std::optional<std::string> app_url;
  std::optional<std::string> app_start;
  bool allow_home = false;
};

// JSON value trees (objects with sorted keys), as the session commands, phones
// and "sessions.json" write them. Optional keys follow the records' rules.
nlohmann::json to_json(const SessionView& v);
nlohmann::json to_json(const RecentSession& r);
nlohmann::json to_json(const HistoryEntry& h);
nlohmann::json to_json(const Snapshot& s);
nlohmann::json to_json(const ScreenText& s);
nlohmann::json to_json(const CustomCommand& c);
nlohmann::json to_json(const Settings& s);

// Readers; an error (tr_core::Error) names what did not read. Settings refuse a repeated
// key, so they are read from text as well as from a tree.
Settings settings_from_json(const nlohmann::json& v);
Settings settings_from_text(std::string_view text);
RecentSession recent_from_json(const nlohmann::json& v);
CustomCommand custom_command_from_json(const nlohmann::json& v);
// The mode of a phone's mode change: "terminal", "chat", or {"terminal": null}.
Mode mode_from_json(const nlohmann::json& v);

}  // namespace tr_session
