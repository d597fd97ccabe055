// Starting a tab's process by its kind: custom command, shell, engine, Claude Code.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "manager/manager_state.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/agents/claude_tabs.hpp"
#include "tr_session/agents/engines.hpp"
#include "tr_session/agents/trust.hpp"
#include "tr_session/manager/claude_args.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session {

namespace grade = tr_grade::grade;
namespace fs = std::filesystem;

namespace {

// Reports a failed start in the tab: status exited, the red line in its screen; then fails
// with the error.
[[noreturn]] void fail_in_tab(Manager::Shared& shared, std::string_view id, std::uint64_t generation,
                              const std::string& line, const tr_core::Error& error) {
  {
    std::lock_guard lock(shared.mu);
    // An outdated start finds no tab here and leaves the screen of the newer one alone, but its
    // error is still thrown below.
    if (Session* s = current(shared, id, generation)) {
      s->view.status = Status::exited;
      feed_pty(shared, *s, line);
    }
  }
  // emit_status takes the state lock itself, so the block above has to release it first.
  shared.emit_status(id);
  throw error;
}

// An agent's failed start: a notice in chat mode, a red line in terminal mode.
[[noreturn]] void fail_agent(Manager::Shared& shared, std::string_view id, std::uint64_t generation, Mode mode,
                             std::string_view program, const tr_core::Error& error) {
  report_start_failure(shared, id, generation, mode, fmt::format("Could not start {}: {}", program, error.chain()));
  throw error;
}

// Places a question on the tab in place of a start.
void place_question(Manager::Shared& shared, std::string_view id, std::uint64_t generation, terminal::Prompt prompt) {
  {
    std::lock_guard lock(shared.mu);
    // Throws when the tab was closed in the meantime.
    Session& s = shared.inner.session_mut(id);
    if (s.generation != generation) return;  // a newer launch decides
    // The state holds a copy of the question before the event goes out, so whoever reacts to the
    // event by reading the tab finds it there.
    s.view.prompt = prompt;
    s.view.status = Status::waiting;
  }
  shared.emit(event::PromptChange{std::string(id), std::move(prompt)});
  shared.emit_status(id);
}

}  // namespace

// Red is switched off again after the text, so later output keeps its colours. The carriage return
// puts the next line at the left edge, which a line feed alone does not do in a terminal.
std::string red_line(std::string_view text) { return fmt::format("\x1b[31m{}\x1b[0m\r\n", text); }

// A newer launch or a close leaves a late report of an older start without a tab to write to.
std::vector<std::pair<std::string, std::optional<std::string>>> agent_env(const std::string& login_path,
                                                                          grade::Mode permissions) {
  // TR_PERMISSION_MODE has a value only under yolo. Otherwise the entry is still listed, without a
  // value, as the Claude variables below are.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"PATH", login_path},
      {"TR_PERMISSION_MODE",
       permissions == grade::Mode::yolo ? std::optional<std::string>("bypassPermissions") : std::nullopt},
  };
  for (const char* name : spawn::kClaudeVariables) env.emplace_back(name, std::nullopt);
  return env;
}

// Gives the tab only while it is still on the launch that asks: a report of generation 3 gets null
// once the tab is at 4. Call it with the state lock held and use the pointer only under that lock.
Session* current(Manager::Shared& shared, std::string_view id, std::uint64_t generation) {
  Session* s = shared.inner.find(id);
  return s && s->generation == generation ? s : nullptr;
}

void report_start_failure(Manager::Shared& shared, std::string_view id, std::uint64_t generation, Mode mode,
                          const std::string& message) {
  {
    std::lock_guard lock(shared.mu);
    Session* s = current(shared, id, generation);
    // An outdated report ends here, without a status event.
    if (!s) return;
    s->view.status = Status::exited;
    // The mode is the one the caller passes for the failed start, not the one the tab's view holds
    // now.
    if (mode == Mode::chat)
      push_chat_item(shared, *s, chat::Notice{message});
    else
      feed_pty(shared, *s, red_line(message));
  }
  shared.emit_status(id);
}

// Stops what the tab runs, resets its view and then branches by kind: custom command, shell, and
// last the agents, which may be held up by a question about the folder. The generation goes along
// to each later step, so that a step can tell when a newer launch has replaced it. An unknown tab
// or a failed start throws; a question placed on the tab returns normally.
void Manager::launch(std::string_view id) {
  Shared& shared = *shared_;
  Process old;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared.mu);
    Session& s = shared.inner.session_mut(id);
    old = shared.take_process(s);
    // Read after the process is taken and under the same lock, so it is the number of this launch.
    generation = s.generation;
  }
  // Stopping can wait for the process to end, so it runs without the lock.
  stop_process(std::move(old));

  Settings settings;
  std::string folder;
  std::uint16_t rows = kRows;
  std::uint16_t cols = kCols;
  bool shell = false;
  bool home_ok = false;
  bool cleared_prompt = false;
  std::optional<std::string> custom_command;
  std::optional<std::string> engine;
  {
    std::lock_guard lock(shared.mu);
    settings = shared.inner.settings;
    Session& s = shared.inner.session_mut(id);
    if (s.generation != generation) return;  // a newer launch of the tab took over
    // The tab's own agent replaces the general one in this local copy only; the stored settings
    // stay as they are.
    if (s.view.claude_agent) settings.agent = s.view.claude_agent;
    const bool plain = s.view.shell || s.view.custom_command.has_value();
    // Shells and custom commands know only the terminal. Agent tabs take the mode from the
    // settings at each launch, which is how a change of mode reaches them.
    s.view.mode = plain ? Mode::terminal : settings.mode;
    s.view.status = Status::starting;
    if (s.view.prompt) {
      s.view.prompt.reset();
      cleared_prompt = true;
    }
    folder = s.view.cwd;
    rows = s.rows;
    cols = s.cols;
    shell = s.view.shell;
    custom_command = s.view.custom_command;
    engine = s.view.engine;
    home_ok = s.home_ok;
  }
  // Events go out after the state lock is released; only output and chat items are sent under it.
  if (cleared_prompt) shared.emit(event::PromptChange{std::string(id), std::nullopt});
  shared.emit_status(id);

  if (custom_command) {
    try {
      const fs::path program = shared.login->shell();
      // Looked up by id at each start, so an edited command counts from the next start on, and a
      // removed one fails with a message in the tab.
      auto entry = std::find_if(settings.custom_commands.begin(), settings.custom_commands.end(),
                                [&](const CustomCommand& c) { return c.id == *custom_command; });
      if (entry == settings.custom_commands.end())
        tr_core::fail("custom command `{}` is no longer configured", *custom_command);
      if (tr_core::text::trim_unicode(entry->command).empty())
        tr_core::fail("custom command `{}` is empty", entry->label);
      launch_pty(shared_, id, generation, program.string(), spawn::shell_command_args(entry->command),
                 spawn::usable_cwd(folder, shared.user.home), rows, cols);
    } catch (const std::exception& e) {
      const tr_core::Error error = tr_core::Error::from(e);
      fail_in_tab(shared, id, generation, red_line(fmt::format("Could not start custom command: {}", error.chain())),
                  error);
    }
    return;
  }

  if (shell) {
    const fs::path program = shared.login->shell();
    try {
      launch_pty(shared_, id, generation, program.string(), spawn::shell_tab_args(),
                 spawn::usable_cwd(folder, shared.user.home), rows, cols);
    } catch (const std::exception& e) {
      const tr_core::Error error = tr_core::Error::from(e);
      fail_in_tab(shared, id, generation,
                  red_line(fmt::format("Could not start {}: {}", program.string(), error.chain())), error);
    }
    return;
  }

  std::string label = "Claude";
  if (engine) {
    label = *engine;
    // The configured label replaces the engine's id in the questions below; an engine missing from
    // the settings keeps its id.
    if (auto row = engines::find(settings.engines, *engine)) label = row->label;
  }
  const fs::path usable = spawn::usable_cwd(folder, shared.user.home);
  // Asked before the trust question and in both modes, unless the settings allow the home folder
  // or this tab has been cleared for it.
  if (!settings.allow_home && !home_ok && trust::is_home(usable, shared.user.home)) {
    place_question(shared, id, generation, trust::home_prompt(label));
    return;
  }
  // Only chat mode asks for trust; terminal mode goes straight on. Without a trust store the
  // folder counts as not trusted, so the question appears.
  if (settings.mode == Mode::chat) {
    bool trusted = false;
    {
      std::lock_guard lock(shared.trust_mu);
      trusted = shared.trust && shared.trust->trusted(usable);
    }
    if (!trusted) {
      place_question(shared, id, generation, trust::prompt(usable.string(), label));
      return;
    }
  }

  // From here on the tab is a Claude tab.
  if (engine) {
    launch_acp(shared_, id, generation, settings, folder, rows, cols, *engine);
    return;
  }

  ChatLaunch chat;
  chat.has_conversation = chat::has_conversation(shared.user, id);
  std::optional<std::string> note;
  bool as_root = false;
  {
    std::lock_guard lock(shared.mu);
    Session& s = shared.inner.session_mut(id);
    note = shared.inner.note;
    // Only tabs marked as agent tabs get the agent's launch data.
    if (s.view.agent) chat.agent = shared.inner.agent;
    chat.plain_args = shared.inner.plain_args;
    as_root = shared.inner.as_root;
  }
  std::optional<std::string> agent_note;
  if (chat.agent && !chat.agent->note.empty()) agent_note = chat.agent->note;
  // Both notes are joined with an empty line between them, the general one first. An agent note
  // that is empty was already dropped above.
  if (note && agent_note)
    chat.extra = fmt::format("{}\n\n{}", *note, *agent_note);
  else if (note)
    chat.extra = note;
  else
    chat.extra = agent_note;
  chat.folder = usable;
  chat.rows = rows;
  chat.cols = cols;
  // Moved, so the code below reads the settings through chat.settings.
  chat.settings = std::move(settings);

  try {
    // Thrown inside the try, so the refusal shows in the tab like any other failed start.
    if (as_root && claude_args::allows_everything(chat.settings))
      tr_core::fail(
          "Claude Code refuses \"Allow everything\" for the root user; choose another permission mode in Settings "
          "or run Tallowreach as another user");
    launch_chat(shared_, id, generation, claude_args::claude_bin(chat.settings, shared.login->path()), chat);
  } catch (const std::exception& e) {
    fail_agent(shared, id, generation, chat.settings.mode, "claude", tr_core::Error::from(e));
  }
  // Reached only after a start that worked, because fail_agent never returns.
  note_claude_tab(shared.folder, id);
}

}  // namespace tr_session
