#pragma once
// The one session manager of the desktop: the user's agent and shell tabs, saved to
// "sessions.json" and brought back stopped; every tab gets its process through launch().
// Every part is shared, so copies of a Manager are handles on one state. Operations
// naming a tab that is not open fail with "no session {id}" (tr_core::Error).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/home.hpp"
#include "tr_session/agents/acp.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/agents/engines.hpp"
#include "tr_session/agents/history_search.hpp"
#include "tr_session/manager/events.hpp"
#include "tr_session/manager/session.hpp"
#include "tr_session/platform/spawn.hpp"
#include "tr_session/workspace/file_view.hpp"
#include "tr_session/workspace/files.hpp"

namespace tr_session {

// The agent launch set-up the desktop prepares from the memory.
struct AgentLaunch {
  std::vector<std::string> args;  // "--mcp-config", <file>, "--settings", <file>
  std::string note;
  std::vector<acp::McpServer> servers;
  // (conversation id, folder): an agent tab closed.
  std::function<void(const std::string&, const std::string&)> on_end;
  // (folder, message) -> the memory's recall digest for the tab's project.
  std::function<std::optional<std::string>(const std::string&, const std::string&)> recall;
};

class Manager {
 public:
  // Loads "sessions.json" of the home's data folder (never fails) and starts the title watcher
  // and the terminal watcher. The user's folders and the agents' settings of its environment
  // come from the home; children start with the login shell and PATH of `login`.
  static Manager open(const tr_core::Home& home, std::shared_ptr<const spawn::Login> login, EventSink on_event);

  std::optional<SessionView> view(std::string_view id) const;
  std::vector<SessionView> list() const;
  void emit_status(std::string_view id) const;

  // Creating and naming tabs.
  std::string resolve_cwd(const std::optional<std::string>& folder) const;
  SessionView add_session(const std::optional<std::string>& folder, bool agent, bool shell,
                          const std::optional<std::string>& engine, const std::optional<worktree::Worktree>& worktree,
                          const std::optional<std::string>& claude_agent,
                          const std::optional<std::string>& custom_command);
  SessionView create(const std::optional<std::string>& folder);
  SessionView create_agent(const std::optional<std::string>& folder);
  SessionView create_shell(const std::optional<std::string>& folder);
  SessionView create_claude_agent(const std::optional<std::string>& folder, std::string_view name);
  // An agent tab in a new git worktree of the folder's repository, on a branch of its own.
  SessionView create_worktree(const std::optional<std::string>& folder);
  void ensure(std::string_view id);
  void rename(std::string_view id, std::string_view title);
  void set_active(std::string_view id);
  std::optional<std::string> active() const;
  std::string cwd(std::string_view id) const;

  // Settings and what the desktop hands over.
  Settings settings() const;
  void set_settings(Settings settings);
  void set_plain_args(std::vector<std::string> args);
  // Whether this process runs as the root user, to whom Claude Code refuses "Allow everything".
  void set_as_root(bool as_root);
  void set_note(std::optional<std::string> note);
  void set_agent(std::optional<AgentLaunch> agent);
  void set_has_phone(bool has_phone);
  void enable_power();

  // Closing, reopening, history.
  void close(std::string_view id);
  SessionView reopen(std::string_view id);
  void forget(std::string_view id);
  std::vector<HistoryEntry> history() const;
  // Searches the conversations of the recently closed sessions, newest first; never fails.
  history_search::Results history_search(std::string_view query, std::size_t limit) const;
  void shutdown();

  // Launching, and terminal tabs.
  void launch(std::string_view id);
  void write(std::string_view id, std::string_view bytes);
  void resize(std::string_view id, std::uint16_t cols, std::uint16_t rows);
  ScreenText pty_screen(std::string_view id) const;
  Snapshot pty_snapshot(std::string_view id) const;

  // Answers the tab's question: the home-folder and folder-trust questions of a launch, or
  // the question on a terminal agent's screen (keys typed to pick the option `key`, or
  // "esc"). Fails with "no session {id}", "nothing to answer" or "no option {key}".
  void answer(std::string_view id, std::string_view key);
  // Remembers the folder (in the form launches use) as trusted for agents.
  void trust_folder(const std::filesystem::path& folder);
  // The permission view: {"mode", "trusted" (the folder's trust records; null without a
  // folder), "projects" (every project's records), "stats" (by grade), "recent" (the 50
  // newest logged requests)}.
  nlohmann::json permissions(const std::optional<std::string>& folder) const;
  // Forgets the trust the signature earned in the folder's project; fails with "nothing
  // learned about {signature} there" when it had none.
  void revoke_trust(std::string_view folder, std::string_view signature);

  // Chat and protocol tabs, and the agent of a terminal tab, which gets the message typed in
  // and entered once its screen shows it; the call returns once the input took it.
  void send(std::string_view id, std::string_view message);
  void interrupt(std::string_view id);
  void respond(std::string_view id, std::string_view request_id, chat::Decision decision);
  std::vector<chat::ChatItem> chat_log(std::string_view id) const;
  chat::Tail chat_log_tail(std::string_view id, std::uint64_t budget) const;

  // Antigravity: writes its MCP entry and the workbench's plugin from the briefing and the
  // agent launch set-up's servers; false when there is no configuration folder or the plugin
  // was not written (failures are a line on standard error).
  bool install_antigravity_plugin() const;
  // Starts the thread that records the conversation an Antigravity start of the tab (under
  // the run generation, at `since`) created; nothing without a home folder. Returns at once.
  void learn_antigravity_session(std::string_view id, std::uint64_t generation,
                                 std::chrono::system_clock::time_point since) const;

  // Engines and custom commands.
  std::vector<engines::EngineView> engines() const;
  SessionView create_engine(const std::optional<std::string>& folder, std::string_view engine);
  SessionView create_command(const std::optional<std::string>& folder, std::string_view command);

  // Automatic titles. set_title only ever raises the title's source (folder to prompt,
  // folder or prompt to generated) and sends a title event when the title changed;
  // name_from_prompt sets the request's quick title and asks the model for a better one on
  // a thread of its own. Both do nothing while auto_titles is off or the tab is gone.
  void set_title(std::string_view id, std::string_view title, TitleSource source);
  void name_from_prompt(std::string_view id, std::string_view prompt);

  // The files the session touched, with their git states, and without them. Both fail with
  // "no session {id}" and with the chat log's errors.
  std::vector<files::TouchedFile> files(std::string_view id) const;
  std::vector<files::TouchedFile> files_plain(std::string_view id) const;
  // The view of a file the session touched or of one in its folder. Fails with "no session
  // {id}", the chat log's errors and those of files::view.
  files::FileView file_view(std::string_view id, std::string_view path) const;

  // The files made through the session's file commands. A folder among the made paths
  // stands for the first 200 regular files found in it. Each throws tr_core::Error when the
  // made list could not be saved, and the list stays as saved before.
  void note_made(std::string_view id, const std::vector<std::string>& paths);
  void note_deleted(std::string_view id, const std::vector<std::string>& paths);
  // Moves the touched files at or under `from` to `to` in the made list; `to` alone when
  // none was, if it is a regular file.
  void note_renamed(std::string_view id, std::string_view from, std::string_view to);
  // Tells the page and the phones that the session's files changed.
  void files_changed(std::string_view id) const;

  const std::filesystem::path& data_folder() const;
  const tr_core::UserFolders& user() const;
  const std::shared_ptr<const spawn::Login>& login() const;

  struct Shared;  // the state every handle shares

 private:
  explicit Manager(std::shared_ptr<Shared> shared);
  // Launches the session just listed (a failed start shows in its tab), tells of the change and gives its view.
  SessionView start_listed(const SessionView& v);
  // Every few seconds titles the Claude tabs that still need one; ends at shutdown() or once
  // the state is gone.
  void spawn_title_watcher() const;
  // Every 300 ms reads the terminal tabs' screens into their status and question, follows
  // the conversation files of their agents and, every fifth round, the agent programs run
  // in shell tabs. Ends at shutdown() or once the state is gone.
  void spawn_terminal_watcher() const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tr_session
