#pragma once
// The manager's shared state: the tabs with their runtime parts, the saved state's
// reader and writer, and the terminal operations the launch uses.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/encoding.hpp"
#include "platform/threads.hpp"
#include "tr_core/base/time.hpp"
#include "tr_grade/grade.hpp"
#include "tr_session/agents/acp.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/agents/cli.hpp"
#include "tr_session/agents/trust.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_session/platform/power.hpp"
#include "tr_session/platform/proc.hpp"
#include "tr_session/platform/pty.hpp"
#include "tr_session/platform/terminal.hpp"
#include "tr_session/workspace/made.hpp"

namespace tr_session {

// Seconds since the epoch now, 0 before it.
inline std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

inline constexpr std::size_t kRingBytes = 524288;
inline constexpr std::uint16_t kRows = 30;
inline constexpr std::uint16_t kCols = 100;
inline constexpr std::size_t kRecentMax = 200;

// The input side of a terminal child. Writers take its own mutex, never the state lock,
// so a child that does not read blocks only the callers writing to it.
struct PtyInput {
  std::mutex mu;
  pty::Writer writer;
};

// A one-way flag that threads wait on: the waiter sets it once the child has been reaped (a
// stop waits on it before it kills); the reader sets it at the end of the output (the waiter
// waits on it so the exit line comes after the child's last output).
struct ChildEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;

  void set() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
  template <class Duration>
  bool wait_for(Duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return ended; });
  }
};

struct PtyChild {
  pid_t pid = -1;
  pty::Master master;
  std::shared_ptr<PtyInput> input;
  pty::Killer killer;
  std::shared_ptr<ChildEnd> end;
};

// Claude Code as a streamed-JSON chat child. Its input is written under the state lock
// (each write waits at most proc::kWriteLimit); the output reader reaps the child.
struct ChatChild {
  std::shared_ptr<proc::Child> child;
  std::shared_ptr<proc::Writer> input;  // closed when the tab lets go of the child
  std::shared_ptr<ChildEnd> end;        // set once the output reader has reaped the child
};

// An engine speaking the Agent Client Protocol.
struct AcpChild {
  std::shared_ptr<acp::Conn> conn;
  std::optional<std::string> session_id;    // set by the handshake
  std::optional<std::string> instructions;  // sent ahead of the first prompt
  bool sandboxed = false;
};

// A tab's process: none, a child in a pseudo-terminal, a chat child or a protocol agent.
using Process = std::variant<std::monostate, PtyChild, ChatChild, AcpChild>;

struct Session {
  explicit Session(SessionView v) : view(std::move(v)) {}

  SessionView view;
  std::vector<chat::ChatItem> items;
  std::string ring;
  std::uint64_t offset = 0;
  terminal::Screen screen{kRows, kCols};
  std::uint16_t rows = kRows;
  std::uint16_t cols = kCols;
  std::vector<std::string> lessons;
  Process process;
  std::uint64_t generation = 0;
  std::optional<CliRun> cli_run;
  bool naming = false;
  bool home_ok = false;
};

// A shell tab that runs no agent program, or a custom command: no agent reads its terminal.
inline bool runs_no_agent(const Session& s) { return (s.view.shell && !s.cli_run) || s.view.custom_command; }

struct Inner {
  std::vector<std::string> plain_args;
  bool as_root = false;
  Settings settings;
  std::vector<Session> sessions;      // tab order
  std::vector<RecentSession> recent;  // newest first
  std::optional<std::string> note;
  std::optional<AgentLaunch> agent;
  std::optional<std::string> active;

  Session* find(std::string_view id);
  // Fails with "no session {id}".
  Session& session_mut(std::string_view id);
};

// The saved form of an open tab.
struct SavedSession {
  std::string id;
  std::string title;
  TitleSource title_source = TitleSource::folder;
  std::string cwd;
  bool agent = false;
  bool shell = false;
  std::optional<std::string> engine;
  std::optional<std::string> engine_session;
  std::optional<worktree::Worktree> worktree;
  std::optional<std::string> claude_agent;
  std::optional<std::string> custom_command;
};

struct SavedState {
  Settings settings;
  std::vector<SavedSession> sessions;
  std::vector<RecentSession> recent;
  std::optional<std::string> active;
};

// Strict reader of the file's text; fails (tr_core::Error) on anything unreadable.
SavedState read_saved_state(std::string_view text);
// The file's text: two-space indentation, sorted keys.
std::string render_saved_state(const Inner& inner);

struct LoadedState {
  SavedState state;
  // sessions.json itself loaded (or did not exist), so it may become the backup.
  bool file_good = true;
};
// Loads sessions.json of the folder, falling back to the backup; never fails.
LoadedState load_saved_state(const std::filesystem::path& folder);
// The tabs of a loaded state, stopped.
std::vector<Session> restore_sessions(const SavedState& state);

// Tells a watcher thread to end. The watcher holds it, not the state, while it waits.
struct WatchStop {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;  // under mu
  bool ended = false;    // under mu: the watcher's thread is past its last use of the state

  void stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
  }
};

// How often the title watcher looks at the tabs (3 s); tests shorten it.
std::chrono::milliseconds title_interval();
void set_title_interval(std::chrono::milliseconds interval);
// The naming threads of the process still running (tests wait for them before they change
// the environment the threads' children are started with).
std::size_t naming_threads();

struct Manager::Shared {
  std::filesystem::path folder;
  std::filesystem::path path;  // sessions.json
  tr_core::UserFolders user;
  std::shared_ptr<const spawn::Login> login;
  std::optional<std::string> effort_level;  // CLAUDE_CODE_EFFORT_LEVEL of the home's environment
  mutable std::mutex mu;
  Inner inner;            // under mu
  bool file_good = true;  // under mu: sessions.json on disk may refresh the backup
  // Under mu: the last run generation given out. Generations are unique across the manager,
  // so a tab closed and reopened under the same id never matches a thread of its old run.
  std::uint64_t generations = 0;
  EventSink on_event;

  std::mutex power_mu;
  std::unique_ptr<power::KeepAwake> power;  // under power_mu
  std::atomic<bool> has_phone{false};

  std::mutex grades_mu;
  std::optional<tr_grade::grade::Store> grades;  // under grades_mu

  std::mutex trust_mu;
  std::optional<trust::Folders> trust;  // under trust_mu

  std::mutex made_mu;
  std::optional<made::Made> made;  // under made_mu

  std::shared_ptr<WatchStop> title_watch = std::make_shared<WatchStop>();
  std::shared_ptr<WatchStop> terminal_watch = std::make_shared<WatchStop>();

  void emit(const SessionEvent& e) const {
    if (on_event) on_event(e);
  }
  // Rewrites sessions.json from the state; called with mu held. A failure is one line on
  // standard error.
  void save();
  // Keep-awake on exactly when the settings ask for it and a phone is connected; takes
  // power_mu, then mu.
  void apply_power();
  // The same with power_mu held.
  void apply_power_locked();
  void emit_status(std::string_view id) const;
  // Takes the tab's process away under a new run generation; mu held.
  Process take_process(Session& session) {
    session.generation = ++generations;
    return std::exchange(session.process, std::monostate{});
  }
};

// The environment changes every agent child gets: the login PATH `login_path`, TR_PERMISSION_MODE
// only in the yolo mode (a value the desktop itself inherited never reaches children), and Claude
// Code's own variables removed.
std::vector<std::pair<std::string, std::optional<std::string>>> agent_env(const std::string& login_path,
                                                                          tr_grade::grade::Mode permissions);

// Starts the program in a pseudo-terminal for the tab under the run generation, with its
// reader and waiter threads; fails (tr_core::Error) when the child cannot be started.
void launch_pty(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& cwd,
                std::uint16_t rows, std::uint16_t cols);
// Adds a chunk to the tab's output and screen and sends it as a pty event; mu held.
void feed_pty(const Manager::Shared& shared, Session& session, std::string_view bytes);
// Writes to a terminal tab's input outside the state lock; a child that does not read blocks
// only this caller.
void write_pty(const std::shared_ptr<PtyInput>& input, std::string_view bytes);
// Types a prompt into the agent of a terminal tab's run: once an agent reads keys (a shell
// or custom command at once), the text as one bracketed paste, then, once the screen shows
// it at the cursor, Enter on its own, and Enter once more when the text is still there.
// Fails (tr_core::Error) when the agent does not start reading keys, when the text does not
// show, when it does not leave the input, or when the run ends first. No lock held.
void type_prompt(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                 const std::shared_ptr<PtyInput>& input, std::string_view text);
// How long a typed prompt may wait for its agent to read keys and then to show (60 s each:
// the agent may still be starting), and to leave the input after each Enter (10 s); tests
// shorten them.
void set_typing_limits(std::chrono::milliseconds show, std::chrono::milliseconds take);
// Appends a chat item and sends its chat event; mu held.
void push_chat_item(const Manager::Shared& shared, Session& session, chat::ChatItem item);
// Stops a process taken out of its tab; no lock held; never fails.
void stop_process(Process process);

// What the launch hands a Claude chat start.
struct ChatLaunch {
  Settings settings;
  bool has_conversation = false;
  std::optional<std::string> extra;  // the note for the agent (--append-system-prompt)
  std::optional<AgentLaunch> agent;  // present for agent tabs with the memory's set-up
  std::vector<std::string> plain_args;
  std::filesystem::path folder;
  std::uint16_t rows = kRows;
  std::uint16_t cols = kCols;
};
// Starts Claude Code for the tab: a streamed-JSON child in chat mode, a pseudo-terminal
// child in terminal mode. Fails (tr_core::Error) when the child cannot be started; the
// caller reports it in the tab.
void launch_chat(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                 const std::filesystem::path& program, const ChatLaunch& launch);

// Starts the engine for the tab (terminal program or protocol child) and reports a failure
// in the tab before it fails with it.
void launch_acp(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                const Settings& settings, const std::filesystem::path& folder, std::uint16_t rows, std::uint16_t cols,
                std::string_view engine);
// What a tab's agent is briefed with: the set-up's text after the manager's note (or the
// note alone, or nothing) and the set-up's MCP servers; mu held.
struct AgentBriefing {
  std::string text;
  std::vector<acp::McpServer> servers;
};
AgentBriefing agent_briefing(const Inner& inner);

// Learners of the conversation a terminal agent created (Kiro, Antigravity): a detached
// thread per new start that looks for it a few seconds apart and records its id as the
// tab's engine_session.
inline constexpr int kLearnerPasses = 30;
// The wait before each pass (3 s); tests shorten it.
std::chrono::milliseconds learner_interval();
void set_learner_interval(std::chrono::milliseconds interval);
// The learner threads of the process still running.
std::size_t learner_threads();
// The agent's own conversation ids the tabs remember; mu held.
std::vector<std::string> claimed_ids(const Inner& inner);
// Given the ids claimed when it is asked (mu held), the id to record, or none.
using LearnPick = std::function<std::optional<std::string>(const std::vector<std::string>& claimed)>;
// Starts the learner of the tab's run: before each of at most kLearnerPasses passes it
// waits learner_interval(), then calls `collect` without the lock and the pick it gives
// under the lock; an id is recorded and sessions.json saved under that same lock. Ends once
// an id is recorded, when the tab is gone, restarted or has an id by other means, or at
// shutdown.
void run_learner(const std::shared_ptr<Manager::Shared>& shared, std::string id, std::uint64_t generation,
                 std::function<LearnPick()> collect);
// Kiro's learner: the sessions `program` lists for `folder` that changed at or after
// `started` (two seconds before the start).
void learn_kiro_session(const std::shared_ptr<Manager::Shared>& shared, std::string id, std::uint64_t generation,
                        std::string program, std::filesystem::path folder, tr_core::time::Time started);
// Starts Kiro's chat in the tab: the trust options in the yolo mode, the workbench's profile
// and agent when the briefing has anything, the resume option with the tab's remembered
// session, and the learner when there is none. Fails as launch_pty does.
void launch_kiro_chat(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                      const std::filesystem::path& program, std::vector<std::string> args, bool yolo,
                      const std::filesystem::path& folder, std::uint16_t rows, std::uint16_t cols);

// How long the handshake waits for "initialize" (60 s) and for "session/new" or "session/load"
// (120 s); tests shorten them.
void set_acp_time_limits(std::chrono::milliseconds initialize, std::chrono::milliseconds session);
// The reply to a "session/prompt": the turn's "done" item and the status.
void on_prompt_done(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                    acp::Reply reply);

// Why an engine agent's write of `path` may not go ahead, or none: a relative path, a tab that
// has gone (no folder), the classifier's refusal in every mode, a rating of G4 or G5 in the
// autonomous mode. `data_folder` is the manager's, `home` the user's home folder.
std::optional<std::string> write_refusal(std::string_view path, const std::filesystem::path& folder,
                                         const std::filesystem::path& data_folder, const std::filesystem::path& home,
                                         tr_grade::grade::Mode mode);

// A permission decision the grade store made at once, with the notice text.
struct AutoAnswer {
  chat::Decision decision = chat::Decision::deny;
  std::string text;
};
// Grades a permission item as it arrives; none for other items and for "ask". mu held.
std::optional<AutoAnswer> auto_answer(Manager::Shared& shared, Session& session, const chat::ChatItem& item);
// After a turn: the lessons of its items become the tab's pending lessons and a notice. mu held.
void offer_lessons(const Manager::Shared& shared, Session& session);
// Sends chat_update for the item at `seq`; mu held.
void update_chat_item(const Manager::Shared& shared, Session& session, std::size_t seq);

// A line the program writes into a terminal in red, ended by a carriage return and line feed.
std::string red_line(std::string_view text);
// The tab while it still carries the run generation, or null; mu held.
Session* current(Manager::Shared& shared, std::string_view id, std::uint64_t generation);

// What a child just started found of its tab: gone, taken over by a newer launch, or still its own.
enum class Claim { gone, taken_over, ours };
// Under the lock, hands the tab to `take` when it still carries the run generation.
template <class Take>
Claim claim_tab(Manager::Shared& shared, std::string_view id, std::uint64_t generation, Take take) {
  std::lock_guard lock(shared.mu);
  Session* s = shared.inner.find(id);
  if (!s) return Claim::gone;
  if (s->generation != generation) return Claim::taken_over;
  take(*s);
  return Claim::ours;
}

// Shows a failed start in the tab: exited, with the message as a notice in chat mode or as a
// red line in the terminal; a tab restarted or closed meanwhile is left alone. No lock held.
void report_start_failure(Manager::Shared& shared, std::string_view id, std::uint64_t generation, Mode mode,
                          const std::string& message);

// The agent's conversation a tab's chat log is read from: the program found in a shell tab,
// the engine's own session for Kiro and Antigravity (none until it is known), the tab's own
// id for every other agent tab; none for a custom command tab.
std::optional<cli::Convo> conversation_of(const SessionView& v);

// The conversation a terminal tab's agent writes.
struct WatchedConvo {
  std::string tab;
  cli::Engine engine = cli::Engine::claude;
  std::string id;
};
// One pass of the terminal watcher over the tabs: each terminal tab's question and status
// from its screen (an event for each change, the question first) and the conversation to
// follow. mu held.
void read_screens(Inner& inner, std::vector<SessionEvent>& events, std::vector<WatchedConvo>& convos);

// The terminal watcher's record of the conversation files it follows, by tab id.
class TranscriptTable {
 public:
  // Forgets the tabs that no longer show the same conversation, then reads each file's size:
  // a size other than last round's adds chat_reset for the tab; a first sighting adds nothing.
  // Files are located once per tab and conversation, among the user's folders. No lock held.
  void check(const tr_core::UserFolders& user, const std::vector<WatchedConvo>& convos,
             std::vector<SessionEvent>& events);

 private:
  struct Seen {
    cli::Engine engine = cli::Engine::claude;
    std::string id;
    std::filesystem::path path;
    std::uintmax_t size = 0;
  };
  std::map<std::string, Seen> seen_;
};

// Whether the agent on the screen shows that it is working: Antigravity's last non-blank line
// begins with "esc to cancel"; every other agent shows "esc to interrupt" somewhere.
bool screen_busy(const Session& session, std::string_view screen);
// Finds the agent program in the foreground of each shell tab's terminal, records it on the
// tab (or clears it once it has gone) and looks for the conversation it writes. Takes and
// releases mu itself; appends the changes' events to `events`. Never fails.
void learn_cli_agents(const std::shared_ptr<Manager::Shared>& shared, std::vector<SessionEvent>& events);

// Antigravity tabs.
// The briefing for a new conversation: the note and the set-up's instruction text joined by
// a blank line, either alone when only one is there; mu held.
std::optional<std::string> instructions_text(const Inner& inner);
// Writes the MCP entry and the plugin into Antigravity's configuration folder from the
// briefing and the set-up's servers; false when there is no folder or the plugin was not
// written. Failures are a line on standard error. Takes mu itself.
bool install_antigravity_plugin(Manager::Shared& shared);
struct AntigravityStart {
  std::vector<std::string> args;
  bool learn = false;  // the tab has no conversation id yet
};
// The terminal program's arguments for the tab: skipping permissions in the yolo mode, the
// workbench's agent once the plugin is written, the saved conversation. Takes mu itself.
AntigravityStart antigravity_terminal_args(Manager::Shared& shared, std::string_view id, std::vector<std::string> args);
// Antigravity's learner: the newest conversation under the home folder's brain folders
// that changed at or after `since` and that no tab claimed.
std::function<LearnPick()> antigravity_collector(std::filesystem::path home,
                                                 std::chrono::system_clock::time_point since);
// run_learner with antigravity_collector over the user's home; nothing without one.
void spawn_antigravity_learner(const std::shared_ptr<Manager::Shared>& shared, std::string_view id,
                               std::uint64_t generation, std::chrono::system_clock::time_point since);

}  // namespace tr_session
