/*
 * Holds the list of tabs and what is done to it: loading the saved state, adding, renaming,
 * closing and reopening tabs, changing settings, and answering questions about history and files.
 * Tabs and settings change under the state lock and are saved there, while events, process stops
 * and git mostly wait until it is released. New and reopened tabs are listed and saved first and
 * launched second, so a failed start still leaves a tab that can show the reason. Power, grades
 * and made files have locks of their own.
 */
#include "tr_session/manager/manager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "manager/manager_state.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"
#include "tr_session/agents/antigravity.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/agents/engines.hpp"
#include "tr_session/agents/kiro.hpp"
#include "tr_session/manager/claude_args.hpp"
#include "tr_session/platform/spawn.hpp"
#include "tr_session/workspace/file_view.hpp"
#include "tr_session/workspace/files.hpp"
#include "tr_session/workspace/ignore.hpp"
#include "tr_session/workspace/worktree.hpp"

namespace tr_session {

namespace grade = tr_grade::grade;
namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) { return tr_core::text::trim_unicode(s).empty(); }

// "~" for the home folder itself, else the last part of the folder, else the folder.
std::string title_for(const std::string& base, const fs::path& home) {
  if (!home.empty() && home.native() == base) return "~";
  std::string_view b = base;
  while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  // For "/srv/app/" the loop above leaves "/srv/app" and the title becomes "app". For "/" nothing
  // follows the slash, so the folder itself is returned.
  const auto slash = b.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? b : b.substr(slash + 1);
  if (last.empty() || last == "/") return base;
  // A folder name need not be valid UTF-8, but the title is written into JSON.
  return tr_core::text::lossy_utf8(last);
}

std::string chain_of(const std::exception& e) { return tr_core::Error::from(e).chain(); }

// What the history finds of a tab's conversation.
struct ConversationLookup {
  // Leaves a closed session out of the history; open tabs are listed either way.
  bool no_conversation = false;
  std::optional<std::string> preview;
  std::optional<std::uint64_t> time;
};

// Claude tabs are looked up by the tab's id, engine tabs by the id the engine gave its
// conversation. This goes to the agents' files, so history calls it without the state lock.
ConversationLookup look_up(const tr_core::UserFolders& user, const std::string& id,
                           const std::optional<std::string>& engine, const std::optional<std::string>& engine_session) {
  if (!engine) {
    auto prompt = chat::first_prompt(user, id);
    if (!prompt) return ConversationLookup{.no_conversation = true, .preview = std::nullopt, .time = std::nullopt};
    return ConversationLookup{
        .no_conversation = false, .preview = std::move(prompt), .time = chat::last_active(user, id)};
  }
  // The engine's conversation id has not been learned, so there is nothing to look up.
  if (!engine_session)
    return ConversationLookup{.no_conversation = true, .preview = std::nullopt, .time = std::nullopt};
  if (*engine == "kiro") {
    // When Kiro's record is not found, control falls to the last return: the session still counts
    // as a conversation, but without preview or time.
    if (std::optional<kiro::Conversation> c = kiro::conversation(user, *engine_session)) {
      return ConversationLookup{
          .no_conversation = false, .preview = c->first_prompt ? c->first_prompt : c->title, .time = c->modified};
    }
  }
  if (*engine == "antigravity") {
    // A missing summary turns into an empty one, which keeps the session in the history.
    auto summary = antigravity::conversation(user, *engine_session).value_or(antigravity::ConversationSummary{});
    return ConversationLookup{
        .no_conversation = false, .preview = std::move(summary.first_prompt), .time = summary.modified};
  }
  return ConversationLookup{.no_conversation = false, .preview = std::nullopt, .time = std::nullopt};
}

}  // namespace

// The pointer leads into the session list, so it is good only while the caller holds the state
// lock and adds or removes no tab.
Session* Inner::find(std::string_view id) {
  for (auto& s : sessions)
    if (s.view.id == id) return &s;
  return nullptr;
}

// For callers that cannot go on without the tab: an unknown id throws instead of giving null.
Session& Inner::session_mut(std::string_view id) {
  if (Session* s = find(id)) return *s;
  tr_core::fail("no session {}", id);
}

// Takes the state lock itself, so no caller may hold it. A tab that is gone sends nothing.
void Manager::Shared::emit_status(std::string_view id) const {
  // Sent under the lock, so that reports of one tab go out in the order its status changed.
  std::lock_guard lock(mu);
  for (const auto& s : inner.sessions)
    if (s.view.id == id) emit(event::StatusChange{s.view.id, s.view.status, s.view.mode});
}

// Lock order is power_mu first and the state lock inside it. Taking them the other way round
// elsewhere could deadlock.
void Manager::Shared::apply_power() {
  std::lock_guard lock(power_mu);
  apply_power_locked();
}

void Manager::Shared::apply_power_locked() {
  // Nothing to switch until enable_power has made the object.
  if (!power) return;
  // Read under power_mu, so of two changes racing the later one decides.
  bool wanted = false;
  {
    std::lock_guard lock(mu);
    wanted = inner.settings.keep_awake;
  }
  // Both conditions are needed: with keep_awake on and no phone, the result is false.
  power->set(wanted && has_phone.load());
}

Manager::Manager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Fills the shared state from the saved files before any thread exists, which is why no lock is
// taken here.
Manager Manager::open(const tr_core::Home& home, std::shared_ptr<const spawn::Login> login, EventSink on_event) {
  const fs::path& data_folder = home.dir;
  auto shared = std::make_shared<Shared>();
  shared->folder = data_folder;
  shared->user = home.user;
  shared->login = std::move(login);
  shared->effort_level = home.environment().claude_effort_level;
  shared->path = tr_core::home_file(data_folder, tr_core::Location::sessions);
  shared->on_event = std::move(on_event);
  LoadedState loaded = load_saved_state(data_folder);
  shared->file_good = loaded.file_good;
  // Has to come before the lines below, which move parts out of the loaded state.
  shared->inner.sessions = restore_sessions(loaded.state);
  shared->inner.settings = std::move(loaded.state.settings);
  shared->inner.recent = std::move(loaded.state.recent);
  // Close puts the latest session in front, so cutting the list at its end drops the oldest.
  if (shared->inner.recent.size() > kRecentMax) shared->inner.recent.resize(kRecentMax);
  shared->inner.active = std::move(loaded.state.active);
  shared->grades = grade::Store::open(data_folder, home.user.home);
  // The grade store follows the loaded settings from the start, as set_settings keeps it doing
  // later.
  shared->grades->set_mode(shared->inner.settings.permissions);
  shared->trust = trust::Folders::open(data_folder, home.user);
  shared->made = made::Made::open(data_folder);
  Manager manager(std::move(shared));
  // The watchers start last, when everything they may read is in place.
  manager.spawn_title_watcher();
  manager.spawn_terminal_watcher();
  return manager;
}

std::optional<SessionView> Manager::view(std::string_view id) const {
  std::lock_guard lock(shared_->mu);
  // Returns a copy, so the caller needs no lock to read it.
  if (Session* s = shared_->inner.find(id)) return s->view;
  return std::nullopt;
}

std::vector<SessionView> Manager::list() const {
  std::lock_guard lock(shared_->mu);
  std::vector<SessionView> out;
  out.reserve(shared_->inner.sessions.size());
  for (const auto& s : shared_->inner.sessions) out.push_back(s.view);
  return out;
}

void Manager::emit_status(std::string_view id) const { shared_->emit_status(id); }

// Picks the given folder, then the default from the settings, then the home folder, then "/".
// Blank text counts as not given: folder "  " with the default " /srv " gives "/srv". Throws when
// the result is not an existing folder.
std::string Manager::resolve_cwd(const std::optional<std::string>& folder) const {
  std::string candidate;
  if (folder && !blank(*folder)) {
    candidate = *folder;
  } else {
    std::optional<std::string> default_cwd;
    {
      std::lock_guard lock(shared_->mu);
      default_cwd = shared_->inner.settings.default_cwd;
    }
    if (default_cwd && !blank(*default_cwd))
      candidate = *default_cwd;
    else
      candidate = shared_->user.home.empty() ? std::string("/") : shared_->user.home.native();
  }
  const std::string result = spawn::expand_home(tr_core::text::trim_unicode(candidate), shared_->user.home);
  std::error_code ec;
  // With the error code, a path that cannot be checked ends in this message and not in a
  // filesystem exception.
  if (!fs::is_directory(result, ec)) tr_core::fail("folder does not exist: {}", result);
  return result;
}

SessionView Manager::add_session(const std::optional<std::string>& folder, bool agent, bool shell,
                                 const std::optional<std::string>& engine,
                                 const std::optional<worktree::Worktree>& worktree,
                                 const std::optional<std::string>& claude_agent,
                                 const std::optional<std::string>& custom_command) {
  // Takes the state lock itself, so it runs before the block below. A bad folder throws here,
  // before anything is listed.
  const std::string cwd = resolve_cwd(folder);
  SessionView v;
  {
    std::lock_guard lock(shared_->mu);
    v.id = random_uuid();
    // A worktree tab is named after its repository, not after the worktree's own folder.
    v.title = title_for(worktree ? worktree->repo : cwd, shared_->user.home);
    v.title_source = TitleSource::folder;
    v.cwd = cwd;
    v.mode = shell || custom_command ? Mode::terminal : shared_->inner.settings.mode;
    v.status = Status::starting;
    v.agent = agent;
    v.shell = shell;
    v.engine = engine;
    v.worktree = worktree;
    v.claude_agent = claude_agent;
    v.custom_command = custom_command;
    // Listed and saved before the launch, which finds the tab by its id.
    shared_->inner.sessions.emplace_back(v);
    shared_->save();
  }
  return start_listed(v);
}

// Launches a tab that is already in the list and returns its view as the launch left it.
SessionView Manager::start_listed(const SessionView& v) {
  try {
    launch(v.id);
  } catch (const std::exception&) {
    // The launch shows start failures in the tab itself.
  }
  // Sent after the launch attempt, so a listener that fetches the list sees its outcome.
  shared_->emit(event::SessionsChanged{});
  if (auto now = view(v.id)) return *now;
  // The tab was closed during the launch, so the caller gets the view as it was listed.
  return v;
}

SessionView Manager::create(const std::optional<std::string>& folder) { return create_agent(folder); }

SessionView Manager::create_agent(const std::optional<std::string>& folder) {
  return add_session(folder, true, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

SessionView Manager::create_shell(const std::optional<std::string>& folder) {
  return add_session(folder, false, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

SessionView Manager::create_claude_agent(const std::optional<std::string>& folder, std::string_view name) {
  const std::string_view trimmed = tr_core::text::trim_unicode(name);
  // Checked before add_session, so an empty name leaves no tab behind.
  if (trimmed.empty()) tr_core::fail("no agent named");
  return add_session(folder, true, false, std::nullopt, std::nullopt, std::string(trimmed), std::nullopt);
}

SessionView Manager::create_worktree(const std::optional<std::string>& folder) {
  const std::string cwd = resolve_cwd(folder);
  const fs::path root = worktree::root(shared_->user.home);
  // git runs without the state's lock; add_session takes it.
  const worktree::Worktree made = worktree::create_in(root, cwd, random_uuid());
  // The tab works in the new worktree, while the record passed along lets close release it and
  // reopen restore it.
  return add_session(made.path, true, false, std::nullopt, made, std::nullopt, std::nullopt);
}

// Starts only a stopped tab. One that has exited or waits on a question is left as it is. The
// status is read in its own block because launch takes the same lock.
void Manager::ensure(std::string_view id) {
  Status status = Status::stopped;
  {
    std::lock_guard lock(shared_->mu);
    status = shared_->inner.session_mut(id).view.status;
  }
  if (status == Status::stopped) launch(id);
}

void Manager::rename(std::string_view id, std::string_view title) {
  std::string trimmed;
  {
    std::lock_guard lock(shared_->mu);
    trimmed = std::string(tr_core::text::trim_unicode(title));
    if (trimmed.empty()) tr_core::fail("title is empty");
    Session& s = shared_->inner.session_mut(id);
    s.view.title = trimmed;
    // Marks the title as chosen by hand, so it can be told apart from one taken from the folder.
    s.view.title_source = TitleSource::manual;
    shared_->save();
  }
  shared_->emit(event::Title{std::string(id), trimmed, TitleSource::manual});
}

void Manager::set_active(std::string_view id) {
  std::lock_guard lock(shared_->mu);
  // Called for its check alone: an unknown id throws before the active tab changes.
  shared_->inner.session_mut(id);
  // Choosing the same tab again writes no file.
  if (shared_->inner.active != id) {
    shared_->inner.active = std::string(id);
    shared_->save();
  }
}

std::optional<std::string> Manager::active() const {
  std::lock_guard lock(shared_->mu);
  const auto& active = shared_->inner.active;
  // Close does not reset the active id, so it may name a tab that is gone; such an id counts as
  // none.
  if (active && shared_->inner.find(*active)) return active;
  return std::nullopt;
}

std::string Manager::cwd(std::string_view id) const {
  std::lock_guard lock(shared_->mu);
  return shared_->inner.session_mut(id).view.cwd;
}

Settings Manager::settings() const {
  std::lock_guard lock(shared_->mu);
  return shared_->inner.settings;
}

namespace {

// The agent tabs that the change from `old` to `now` starts again.
std::vector<std::string> tabs_to_relaunch(const Inner& inner, const Settings& old, const Settings& now) {
  std::vector<std::string> relaunch;
  // A change of mode restarts the running agent tabs, busy ones included, while a change of
  // permissions restarts only ready ones and so interrupts no work. Other settings restart
  // nothing.
  const bool mode_changed = now.mode != old.mode;
  // Only switching to or from yolo counts here; a change between two other permission values
  // leaves this false.
  const bool yolo_changed = (now.permissions == grade::Mode::yolo) != (old.permissions == grade::Mode::yolo);
  const bool claude_mode_changed = claude_args::permission_mode(now) != claude_args::permission_mode(old);
  if (!mode_changed && !yolo_changed && !claude_mode_changed) return relaunch;
  for (const auto& s : inner.sessions) {
    // Shells and custom commands use neither the mode nor the permissions.
    if (s.view.shell || s.view.custom_command) continue;
    const Status st = s.view.status;
    const bool running = st == Status::starting || st == Status::ready || st == Status::busy || st == Status::waiting;
    // With yolo switched on, a ready tab restarts and a busy one goes on. If the mode changes too,
    // both restart.
    bool restart = st == Status::ready;
    if (mode_changed)
      restart = running;
    else if (!yolo_changed)
      restart = restart && !s.view.engine;  // only Claude tabs run in Claude Code's permission mode
    if (restart) relaunch.push_back(s.view.id);
  }
  return relaunch;
}

}  // namespace

// Works in three steps: check that the new settings can be used, store them, then restart the tabs
// they affect. A failed check throws with the old settings still in force; a failed restart throws
// with the new ones stored.
void Manager::set_settings(Settings settings) {
  // Nothing changes unless the tabs that the change restarts can start under it.
  bool claude_tabs = false;
  std::vector<std::string> engine_tabs;
  {
    std::lock_guard lock(shared_->mu);
    Inner& inner = shared_->inner;
    // A newly chosen Claude program must be one, with or without tabs to restart.
    claude_tabs = settings.claude_path != inner.settings.claude_path &&
                  !tr_core::text::trim_unicode(settings.claude_path.value_or("")).empty();
    // A trial run that only collects which programs the restarts will need.
    for (const auto& id : tabs_to_relaunch(inner, inner.settings, settings)) {
      // The ids come from this same list under the same lock, so find cannot give null here.
      const SessionView& v = inner.find(id)->view;
      if (v.engine)
        engine_tabs.push_back(*v.engine);
      else
        claude_tabs = true;
    }
  }
  // The result is dropped; the call is made so that a missing program fails now. The state lock is
  // already released.
  if (claude_tabs) claude_args::claude_bin(settings, shared_->login->path());
  for (const auto& engine : engine_tabs) {
    if (!engines::find(settings.engines, engine)) tr_core::fail("no coding agent called {}", engine);
  }

  {
    // Grades have their own lock, which is let go before the state lock is taken.
    std::lock_guard lock(shared_->grades_mu);
    if (shared_->grades) shared_->grades->set_mode(settings.permissions);
  }
  std::vector<std::string> relaunch;
  {
    std::lock_guard lock(shared_->mu);
    Inner& inner = shared_->inner;
    // Worked out again, because tabs may have changed since the check. It has to come before the
    // settings are moved in, as it compares with the old ones.
    relaunch = tabs_to_relaunch(inner, inner.settings, settings);
    inner.settings = std::move(settings);
    shared_->save();
  }
  // A tab that fails to start does not hold back the others. The first error is kept and thrown at
  // the very end.
  std::exception_ptr first;
  for (const auto& id : relaunch) {
    try {
      launch(id);
    } catch (const std::exception&) {
      if (!first) first = std::current_exception();
    }
  }
  // Runs before the rethrow, so a changed keep_awake takes effect even when a tab failed to start.
  shared_->apply_power();
  if (first) std::rethrow_exception(first);
}

void Manager::set_plain_args(std::vector<std::string> args) {
  std::lock_guard lock(shared_->mu);
  // Like the other launch inputs below, this is read when a Claude tab starts; running tabs keep
  // what they were started with.
  shared_->inner.plain_args = std::move(args);
}

void Manager::set_as_root(bool as_root) {
  std::lock_guard lock(shared_->mu);
  shared_->inner.as_root = as_root;
}

void Manager::set_note(std::optional<std::string> note) {
  std::lock_guard lock(shared_->mu);
  shared_->inner.note = std::move(note);
}

void Manager::set_agent(std::optional<AgentLaunch> agent) {
  std::lock_guard lock(shared_->mu);
  shared_->inner.agent = std::move(agent);
}

void Manager::set_has_phone(bool has_phone) {
  // The exchange stores the value and reports the old one in a single step, so power is touched
  // only on a real change.
  if (shared_->has_phone.exchange(has_phone) != has_phone) shared_->apply_power();
}

void Manager::enable_power() {
  std::lock_guard lock(shared_->power_mu);
  // A second call keeps the existing object.
  if (!shared_->power) shared_->power = std::make_unique<power::KeepAwake>();
  // The locked form, since power_mu is already held here.
  shared_->apply_power_locked();
}

// Takes the tab out of the list and records it as recent under one lock, then does the slow work
// without it: the event, the process stop, the worktree and the end callback, in that order.
void Manager::close(std::string_view id) {
  Process process;
  std::optional<worktree::Worktree> worktree;
  std::function<void(const std::string&, const std::string&)> on_end;
  std::string end_id;
  std::string end_cwd;
  {
    std::lock_guard lock(shared_->mu);
    Inner& inner = shared_->inner;
    auto it =
        std::find_if(inner.sessions.begin(), inner.sessions.end(), [&](const Session& s) { return s.view.id == id; });
    if (it == inner.sessions.end()) tr_core::fail("no session {}", id);
    // Moved out before the erase, so its fields stay usable afterwards.
    Session closed = std::move(*it);
    inner.sessions.erase(it);
    // Keeps an id from appearing twice in the recent list.
    std::erase_if(inner.recent, [&](const RecentSession& r) { return r.id == id; });
    const SessionView& v = closed.view;
    // Shells and custom commands have no conversation to come back to, so they leave no recent
    // entry.
    if (!v.shell && !v.custom_command) {
      RecentSession r;
      r.id = v.id;
      r.title = v.title;
      r.title_source = v.title_source;
      r.cwd = v.cwd;
      r.closed_at = now_secs();
      r.agent = v.agent;
      r.engine = v.engine;
      r.engine_session = v.engine_session;
      r.worktree = v.worktree;
      r.claude_agent = v.claude_agent;
      // The latest goes in front, so the resize below drops the oldest.
      inner.recent.insert(inner.recent.begin(), std::move(r));
    }
    if (inner.recent.size() > kRecentMax) inner.recent.resize(kRecentMax);
    shared_->save();
    if (inner.agent && inner.agent->on_end && v.agent) {
      // Copied here and called after the lock is released, so the callback may use the manager.
      on_end = inner.agent->on_end;
      // The engine's own conversation id when it is known, otherwise the tab's id.
      end_id = v.engine_session.value_or(v.id);
      end_cwd = v.cwd;
    }
    // Threads of this run see the tab gone and stay silent.
    process = shared_->take_process(closed);
    worktree = v.worktree;
  }
  shared_->emit(event::SessionsChanged{});
  // Comes before the worktree is released, since the process may still be working in that folder.
  stop_process(std::move(process));
  if (worktree) {
    // The tab is already gone, so a failure here is only reported and the end callback still runs.
    try {
      worktree::release(*worktree);
    } catch (const std::exception& e) {
      std::fputs(fmt::format("couldn't tidy the worktree {}: {}\n", worktree->path, chain_of(e)).c_str(), stderr);
    }
  }
  if (on_end) on_end(end_id, end_cwd);
}

SessionView Manager::reopen(std::string_view id) {
  SessionView v;
  {
    std::lock_guard lock(shared_->mu);
    Inner& inner = shared_->inner;
    // A tab that is already open is returned as it is, without a new start.
    if (Session* open = inner.find(id)) return open->view;
    auto it =
        std::find_if(inner.recent.begin(), inner.recent.end(), [&](const RecentSession& r) { return r.id == id; });
    if (it == inner.recent.end()) tr_core::fail("no session {}", id);
    // Moves the entry from the recent list into the open tabs under one lock, so no other thread
    // finds it in both or in neither.
    RecentSession r = std::move(*it);
    inner.recent.erase(it);
    v.id = r.id;
    v.title = r.title;
    v.title_source = r.title_source;
    v.cwd = r.cwd;
    v.engine = r.engine;
    v.engine_session = r.engine_session;
    v.worktree = r.worktree;
    v.claude_agent = r.claude_agent;
    // Close records only tabs that are neither shells nor custom commands, so what comes back is
    // an agent tab.
    v.agent = true;
    v.shell = false;
    v.mode = inner.settings.mode;
    v.status = Status::starting;
    inner.sessions.emplace_back(v);
    shared_->save();
  }
  // Done before the launch, which needs the folder. If it fails, the launch is tried all the same
  // and shows its own error in the tab.
  if (v.worktree) {
    try {
      worktree::restore(*v.worktree);
    } catch (const std::exception& e) {
      std::fputs(fmt::format("couldn't bring back the worktree {}: {}\n", v.worktree->path, chain_of(e)).c_str(),
                 stderr);
    }
  }
  return start_listed(v);
}

void Manager::forget(std::string_view id) {
  std::lock_guard lock(shared_->mu);
  const auto removed = std::erase_if(shared_->inner.recent, [&](const RecentSession& r) { return r.id == id; });
  // An open tab's id fails here too, because only the recent list is searched.
  if (removed == 0) tr_core::fail("no closed session {}", id);
  shared_->save();
}

std::vector<HistoryEntry> Manager::history() const {
  // Both lists are copied, because the lookups below go to the agents' files and should not hold
  // up the tabs.
  std::vector<SessionView> open;
  std::vector<RecentSession> recent;
  {
    std::lock_guard lock(shared_->mu);
    for (const auto& s : shared_->inner.sessions) open.push_back(s.view);
    recent = shared_->inner.recent;
  }
  std::vector<HistoryEntry> out;
  for (const auto& v : open) {
    ConversationLookup l = look_up(shared_->user, v.id, v.engine, v.engine_session);
    out.push_back(HistoryEntry{.id = v.id,
                               .title = v.title,
                               .cwd = v.cwd,
                               .open = true,
                               .status = v.status,
                               .last_active = l.time,
                               .preview = l.preview,
                               .shell = v.shell,
                               .engine = v.engine});
  }
  std::vector<HistoryEntry> closed;
  for (const auto& r : recent) {
    ConversationLookup l = look_up(shared_->user, r.id, r.engine, r.engine_session);
    // A closed session without a conversation is left out, whereas open tabs above are always
    // listed.
    if (l.no_conversation) continue;
    closed.push_back(HistoryEntry{.id = r.id,
                                  .title = r.title,
                                  .cwd = r.cwd,
                                  .open = false,
                                  .status = std::nullopt,
                                  .last_active = l.time.value_or(r.closed_at),
                                  .preview = l.preview,
                                  .shell = false,
                                  .engine = r.engine});
  }
  // The times can be read without a check, because each closed entry fell back to closed_at. Open
  // tabs stay in front in their own order and are not sorted.
  std::stable_sort(closed.begin(), closed.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return *a.last_active > *b.last_active; });
  out.insert(out.end(), closed.begin(), closed.end());
  return out;
}

void Manager::shutdown() {
  // Both watchers are told to stop before either is waited for, so they wind down together.
  for (const auto& watch : {shared_->title_watch, shared_->terminal_watch}) watch->stop();
  for (const auto& watch : {shared_->title_watch, shared_->terminal_watch}) {
    std::unique_lock lock(watch->mu);
    // Waits until the thread itself reports its end, so no watcher is at work while the processes
    // are taken below.
    watch->cv.wait(lock, [&] { return watch->ended; });
  }
  std::unique_ptr<power::KeepAwake> power;
  {
    std::lock_guard lock(shared_->power_mu);
    // Taken out under the lock, so a later apply_power finds no object and does nothing.
    power = std::move(shared_->power);
  }
  if (power) power->set(false);
  power.reset();
  std::vector<Process> processes;
  {
    std::lock_guard lock(shared_->mu);
    for (auto& s : shared_->inner.sessions) {
      // Only gathers the processes; stopping them can take time and happens after the lock is
      // released.
      processes.push_back(shared_->take_process(s));
    }
  }
  // Every child gets its hang-up first, so their grace periods run together.
  for (auto& p : processes)
    if (auto* child = std::get_if<PtyChild>(&p)) child->killer.hangup();
  for (auto& p : processes) stop_process(std::move(p));
}

const fs::path& Manager::data_folder() const { return shared_->folder; }
const tr_core::UserFolders& Manager::user() const { return shared_->user; }
const std::shared_ptr<const spawn::Login>& Manager::login() const { return shared_->login; }

}  // namespace tr_session

namespace tr_session {

namespace {

// The most regular files a made folder stands for.
constexpr std::size_t kMadeFolderFiles = 200;

// The path itself, or for a folder the first regular files inside it, hidden ones too,
// without those its ignore files exclude.
void collect_made(const Manager::Shared& shared, const std::string& path, std::vector<std::string>& out) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    // A path that is not a folder is noted as it stands, even when nothing exists there.
    out.push_back(path);
    return;
  }
  std::size_t taken = 0;
  ignore::walk(shared.user, shared.login->path(), path, [&](const ignore::Entry& e) {
    // Only regular files count towards the limit; folders are passed over.
    if (e.kind == ignore::Kind::file) {
      out.push_back(e.path.string());
      ++taken;
    }
    // Turns false at the limit, so a folder with 500 files adds 200 of them.
    return taken < kMadeFolderFiles;
  });
}

}  // namespace

void Manager::note_made(std::string_view id, const std::vector<std::string>& paths) {
  std::vector<std::string> made;
  // Walks the folders before made_mu is taken, so a large one does not block other users of the
  // list.
  for (const auto& p : paths) collect_made(*shared_, p, made);
  std::lock_guard lock(shared_->made_mu);
  if (shared_->made) shared_->made->add(id, made);
}

void Manager::note_deleted(std::string_view id, const std::vector<std::string>& paths) {
  std::lock_guard lock(shared_->made_mu);
  if (shared_->made) shared_->made->deleted(id, paths);
}

// Joins the files seen in the chat with those noted as made by the tab, without asking git. The
// state lock and made_mu are taken one after the other, never together. An unknown tab throws.
std::vector<files::TouchedFile> Manager::files_plain(std::string_view id) const {
  std::string folder;
  {
    std::lock_guard lock(shared_->mu);
    folder = shared_->inner.session_mut(id).view.cwd;
  }
  std::vector<std::string> made;
  {
    std::lock_guard lock(shared_->made_mu);
    if (shared_->made) made = shared_->made->of(id);
  }
  const std::vector<chat::ChatItem> items = chat_log(id);
  return files::touched_with(items, folder, made, shared_->user.known_home());
}

std::vector<files::TouchedFile> Manager::files(std::string_view id) const {
  std::vector<files::TouchedFile> touched = files_plain(id);
  // Fills in the git state on the finished list and takes no lock for it.
  files::git_status(shared_->login->path(), touched);
  return touched;
}

files::FileView Manager::file_view(std::string_view id, std::string_view path) const {
  std::string folder;
  {
    std::lock_guard lock(shared_->mu);
    folder = shared_->inner.session_mut(id).view.cwd;
  }
  const std::vector<chat::ChatItem> items = chat_log(id);
  return files::view(shared_->user, shared_->login->path(), items, folder, id, path);
}

void Manager::note_renamed(std::string_view id, std::string_view from, std::string_view to) {
  std::vector<files::TouchedFile> touched;
  // When the list cannot be read, for instance because the tab is gone, it stays empty and the
  // rename is still noted below.
  try {
    touched = files_plain(id);
  } catch (const std::exception&) {
  }
  std::vector<std::string> moved;
  for (const auto& f : touched) {
    // Renaming "/a/b" to "/a/c" turns "/a/b/x.txt" into "/a/c/x.txt": the cut after from and its
    // slash leaves "x.txt". A file that is itself renamed takes the new path directly.
    if (f.path == from)
      moved.emplace_back(to);
    else if (made::is_under(f.path, from))
      moved.push_back(fmt::format("{}/{}", to, std::string_view(f.path).substr(from.size() + 1)));
  }
  std::error_code ec;
  // A renamed file that the tab's list did not hold is still noted under its new path; a folder is
  // not.
  if (moved.empty() && fs::is_regular_file(fs::path(to), ec)) moved.emplace_back(to);
  std::lock_guard lock(shared_->made_mu);
  if (shared_->made) shared_->made->renamed(id, from, to, moved);
}

// The event carries only the tab's id, so a listener has to fetch the list itself.
void Manager::files_changed(std::string_view id) const { shared_->emit(event::Files{std::string(id)}); }

}  // namespace tr_session
