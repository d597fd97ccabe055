// sessions.json: the open tabs, the recently closed ones, the active tab and the settings.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "manager/manager_state.hpp"
#include "manager/record_readers.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/home.hpp"
#include "tr_grade/sessions_file.hpp"

namespace tr_session {

namespace fs = std::filesystem;
namespace json = tr_core::json;
using json::Value;

namespace {

// An entry without id, title or cwd fails the read. Nothing catches that per entry, so one bad tab
// makes load_saved_state reject the whole text.
SavedSession read_saved_session(const json::Node& n) {
  json::Fields f(n, "SavedSession",
                 {"id", "title", "title_source", "cwd", "agent", "shell", "engine", "engine_session", "worktree",
                  "claude_agent", "custom_command"});
  SavedSession s;
  s.id = f.required<std::string>("id");
  s.title = f.required<std::string>("title");
  // Falling back to folder gives the lowest title rank, so an automatic title may still replace
  // this one.
  s.title_source = f.with_default<TitleSource>("title_source", TitleSource::folder);
  s.cwd = f.required<std::string>("cwd");
  s.agent = f.with_default<bool>("agent", false);
  s.shell = f.with_default<bool>("shell", false);
  s.engine = f.optional<std::string>("engine");
  s.engine_session = f.optional<std::string>("engine_session");
  s.worktree = records::read_optional_worktree(f);
  s.claude_agent = f.optional<std::string>("claude_agent");
  s.custom_command = f.optional<std::string>("custom_command");
  return s;
}

// Status, mode, prompt and cli_agent are not saved; restore_sessions sets the first two afresh.
// The keys must match those read_saved_session accepts.
Value saved_session_tree(const Session& s) {
  const SessionView& v = s.view;
  return Value{{"id", v.id},
               {"title", v.title},
               {"title_source", name(v.title_source)},
               {"cwd", v.cwd},
               {"agent", v.agent},
               {"shell", v.shell},
               {"engine", records::text_or_null(v.engine)},
               {"engine_session", records::text_or_null(v.engine_session)},
               {"worktree", v.worktree ? worktree::to_json(*v.worktree) : Value(nullptr)},
               {"claude_agent", records::text_or_null(v.claude_agent)},
               {"custom_command", records::text_or_null(v.custom_command)}};
}

// Writes the whole text to the file and flushes it to disk.
void write_synced(const fs::path& file, std::string_view text) {
  // O_TRUNC drops what an earlier interrupted save may have left, and O_CLOEXEC keeps the
  // descriptor out of the programs started for tabs.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw tr_core::Error(tr_core::os_error(errno));
  int err = tr_core::platform::write_all(fd, text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed on every path, and a close error counts only if nothing failed
  // earlier, so the first cause is the one thrown.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw tr_core::Error(tr_core::os_error(err));
}

}  // namespace

// Throws on text that does not fit. An object without keys is a valid state with default settings,
// no tabs and no active one.
SavedState read_saved_state(std::string_view text) {
  json::Document doc = json::Document::parse(text);
  json::Fields f(doc.node(), "SavedState", {"settings", "sessions", "recent", "active"});
  SavedState s;
  s.settings = f.with_default<Settings>("settings", Settings{});
  if (auto sessions = f.maybe_node("sessions")) {
    json::detail::expect_list(*sessions, "a sequence");
    for (std::size_t i = 0; i < sessions->value().size(); ++i)
      s.sessions.push_back(read_saved_session(sessions->at(i)));
  }
  s.recent = f.with_default<std::vector<RecentSession>>("recent", {});
  s.active = f.optional<std::string>("active");
  return s;
}

// Reads the live state without locking, so the caller must hold the shared lock.
std::string render_saved_state(const Inner& inner) {
  Value sessions = Value::array();
  for (const auto& s : inner.sessions) sessions.push_back(saved_session_tree(s));
  Value recent = Value::array();
  for (const auto& r : inner.recent) recent.push_back(to_json(r));
  return json::write_pretty(Value{{"settings", to_json(inner.settings)},
                                  {"sessions", sessions},
                                  {"recent", recent},
                                  {"active", records::text_or_null(inner.active)}});
}

LoadedState load_saved_state(const fs::path& folder) {
  LoadedState out;
  std::optional<SavedState> state;
  const auto read = tr_grade::sessions_file::read(folder, [&](std::string_view text) {
    try {
      // The assignment happens only after a complete read, so a text that fails halfway leaves no
      // partial state. Returning false reports the text as unusable.
      state = read_saved_state(text);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  if (read.damaged) {
    // While this is false, save() does not copy the current file over the backup.
    out.file_good = false;
    const fs::path damaged = folder / fmt::format("sessions.json.damaged-{}", now_secs());
    std::error_code ec;
    fs::copy_file(tr_core::home_file(folder, tr_core::Location::sessions), damaged,
                  fs::copy_options::overwrite_existing, ec);
    std::fputs(fmt::format("sessions file was damaged; kept it as {} and used the backup\n", damaged.string()).c_str(),
               stderr);
  }
  // If no text could be read, out.state keeps its initial value.
  if (state) out.state = std::move(*state);
  return out;
}

// Rebuilds the tabs without starting anything: each comes back stopped and holds no process.
std::vector<Session> restore_sessions(const SavedState& state) {
  std::vector<Session> out;
  out.reserve(state.sessions.size());
  for (const auto& s : state.sessions) {
    // Shell and custom command tabs always open in terminal mode and keep their saved agent flag.
    // Other tabs take the mode from the settings and count as agents even if saved with agent
    // false.
    const bool plain = s.shell || s.custom_command.has_value();
    SessionView v;
    v.id = s.id;
    v.title = s.title;
    v.title_source = s.title_source;
    v.cwd = s.cwd;
    v.mode = plain ? Mode::terminal : state.settings.mode;
    v.status = Status::stopped;
    v.agent = s.agent || !plain;
    v.shell = s.shell;
    v.engine = s.engine;
    v.worktree = s.worktree;
    v.claude_agent = s.claude_agent;
    v.custom_command = s.custom_command;
    v.engine_session = s.engine_session;
    out.emplace_back(std::move(v));
  }
  return out;
}

// Must be called with the shared lock held, as set_title does. The text goes to a temporary file,
// the current file is copied to the backup, and the rename comes last. Errors of type
// tr_core::Error are printed and not passed on, so the caller does not learn of them.
void Manager::Shared::save() {
  const std::string text = render_saved_state(inner);
  const fs::path tmp = folder / "sessions.json.tmp";
  const fs::path backup = tr_core::home_file(folder, tr_core::Location::sessions_backup);
  try {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw tr_core::Error(ec.message());
    write_synced(tmp, text);
    // The backup is refreshed only from a file that loaded or that this manager wrote, so a
    // damaged file never replaces a good backup.
    if (file_good && fs::exists(path, ec)) fs::copy_file(path, backup, fs::copy_options::overwrite_existing, ec);
    // The rename swaps the file in one step, and the temporary one is already flushed, so a crash
    // leaves either the old file or the complete new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw tr_core::Error(tr_core::os_error(errno));
    // After a damaged load, the first save skips the backup and sets this; the second then backs
    // up what the first wrote.
    file_good = true;
    // Flushing the folder makes the rename itself last through a power loss. A failure here is
    // ignored because the new file is already in place.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  } catch (const tr_core::Error& e) {
    std::fputs(fmt::format("could not save sessions: {}\n", e.message()).c_str(), stderr);
  }
}

}  // namespace tr_session
