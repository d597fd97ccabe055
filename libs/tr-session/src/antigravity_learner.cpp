// Antigravity tabs: the plugin installed before each start, the command line of the
// terminal program, and the learner that finds the conversation a new start created.
#include <atomic>
#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "manager_state.hpp"
#include "paths.hpp"
#include "tr_core/base/error.hpp"
#include "tr_session/antigravity.hpp"
#include "tr_session/manager.hpp"

namespace tr_session {

namespace fs = std::filesystem;

namespace {

// At the default interval of 3000 ms, 30 rounds make a learner give up after about 90 seconds.
constexpr int kLearnRounds = 30;
// Atomic because learner threads read it while another thread may set it. It is loaded anew each
// round, so a change reaches a running learner at its next sleep.
std::atomic<std::int64_t> g_learn_interval_ms{3000};

// Seconds since the Unix epoch of a point in time, none before it.
std::uint64_t epoch_secs(std::chrono::system_clock::time_point t) {
  // The cast drops the fraction, so 10.9 s becomes 10 and the result is never later than the real
  // start.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

void set_antigravity_learn_interval(std::chrono::milliseconds interval) { g_learn_interval_ms = interval.count(); }

// Returns true only when the plugin was written, which the caller needs to know before it names
// the agent on the command line.
bool install_antigravity_plugin(Manager::Shared& shared) {
  std::string briefing;
  std::vector<acp::McpServer> servers;
  {
    // The lock covers only the copying; the files are written afterwards from the copies, so slow
    // disk work does not hold up other users of the state.
    std::lock_guard lock(shared.mu);
    briefing = instructions_text(shared.inner).value_or("");
    if (shared.inner.agent) servers = shared.inner.agent->servers;
  }
  const auto config = antigravity::config_dir();
  if (!config) return false;
  try {
    antigravity::ensure_mcp_in(*config, servers);
  } catch (const std::exception& e) {
    // A failure here is only reported. The plugin is still attempted, and its own outcome decides
    // the return value.
    std::fputs(fmt::format("Antigravity mcp_config.json not updated: {}\n", tr_core::Error::from(e).chain()).c_str(),
               stderr);
  }
  try {
    antigravity::install_in(*config / "plugins" / "tallowreach", briefing, servers);
  } catch (const std::exception& e) {
    std::fputs(fmt::format("Antigravity plugin not written, starting without Tallowreach agent: {}\n",
                           tr_core::Error::from(e).chain())
                   .c_str(),
               stderr);
    return false;
  }
  return true;
}

AntigravityStart antigravity_terminal_args(Manager::Shared& shared, std::string_view id,
                                           std::vector<std::string> args) {
  bool yolo = false;
  std::optional<std::string> saved;
  {
    // This block must end before install_antigravity_plugin is called, since that function locks
    // shared.mu itself.
    std::lock_guard lock(shared.mu);
    yolo = shared.inner.settings.permissions == grade::Mode::yolo;
    if (Session* s = shared.inner.find(id)) saved = s->view.engine_session;
  }
  args = antigravity::with_yolo(std::move(args), yolo);
  if (install_antigravity_plugin(shared)) args = antigravity::with_agent(std::move(args));
  args = antigravity::with_resume(std::move(args), saved);
  // The flag is true when no conversation was saved, the case in which a new id remains to be
  // learned.
  return AntigravityStart{std::move(args), !saved.has_value()};
}

void learn_antigravity(Manager::Shared& shared, std::string_view id, std::uint64_t generation,
                       std::chrono::system_clock::time_point since, const fs::path& home,
                       const std::function<bool()>& wait) {
  const std::uint64_t since_secs = epoch_secs(since);
  for (int round = 0; round < kLearnRounds; ++round) {
    // Waiting comes first, giving the program time to create its conversation before the first
    // look. A wait that returns false ends the learning.
    if (!wait()) return;
    // The brain folders are listed without the lock; the claimed ids are read under the
    // same hold that records the new one.
    const std::vector<antigravity::Conversation> found = antigravity::conversations_in(home);
    std::lock_guard lock(shared.mu);
    Session* s = shared.inner.find(id);
    // Stops when the session is gone, has moved to another generation or already has an id, so a
    // learner left from an earlier start cannot write into a later one.
    if (!s || s->generation != generation || s->view.engine_session) return;
    // Gathered from all sessions, so two tabs started close together do not both take the same
    // conversation.
    std::vector<std::string> claimed;
    for (const Session& other : shared.inner.sessions)
      if (other.view.engine_session) claimed.push_back(*other.view.engine_session);
    if (auto picked = antigravity::new_session(found, since_secs, claimed)) {
      s->view.engine_session = std::move(picked);
      shared.save();
      return;
    }
  }
}

void spawn_antigravity_learner(const std::shared_ptr<Manager::Shared>& shared, std::string_view id,
                               std::uint64_t generation, std::chrono::system_clock::time_point since) {
  const auto home = paths::user_home();
  if (!home) return;
  // The thread can outlive this call, so it holds its own share of the state and a string copy of
  // id, which is only a view.
  detached([shared, sid = std::string(id), generation, since, home = *home] {
    const auto wait = [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(g_learn_interval_ms.load()));
      return true;
    };
    learn_antigravity(*shared, sid, generation, since, home, wait);
  });
}

void Manager::learn_antigravity_session(std::string_view id, std::uint64_t generation,
                                        std::chrono::system_clock::time_point since) const {
  spawn_antigravity_learner(shared_, id, generation, since);
}

bool Manager::install_antigravity_plugin() const { return tr_session::install_antigravity_plugin(*shared_); }

}  // namespace tr_session
