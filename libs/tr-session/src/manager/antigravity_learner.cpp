// Antigravity tabs: the plugin installed before each start, the command line of the
// terminal program, and the learner that finds the conversation a new start created.
#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "manager/manager_state.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/home.hpp"
#include "tr_session/agents/antigravity.hpp"
#include "tr_session/manager/manager.hpp"

namespace tr_session {

namespace grade = tr_grade::grade;
namespace fs = std::filesystem;

namespace {

// Seconds since the Unix epoch of a point in time, none before it.
std::uint64_t epoch_secs(std::chrono::system_clock::time_point t) {
  // The cast cuts toward zero, so 1000.9 s gives 1000 and the result is never later than the real
  // time. A negative count is caught first, since the unsigned cast would turn it into a huge
  // number.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

// Returns true only when the plugin was written. Briefing and servers are copied under the lock,
// so the file work runs without it; with no agent the server list is empty and the plugin is still
// written.
bool install_antigravity_plugin(Manager::Shared& shared) {
  std::string briefing;
  std::vector<acp::McpServer> servers;
  {
    std::lock_guard lock(shared.mu);
    briefing = instructions_text(shared.inner).value_or("");
    if (shared.inner.agent) servers = shared.inner.agent->servers;
  }
  const auto config = antigravity::config_dir(shared.user);
  // No config folder means no plugin, and this case prints nothing.
  if (!config) return false;
  try {
    // A failure here is only reported: the plugin below is still tried and alone decides the
    // result.
    antigravity::ensure_mcp_in(*config, servers);
  } catch (const std::exception& e) {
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
    std::lock_guard lock(shared.mu);
    // Both values are read under one lock, which must be released before
    // install_antigravity_plugin takes the same mutex.
    yolo = shared.inner.settings.permissions == grade::Mode::yolo;
    if (Session* s = shared.inner.find(id)) saved = s->view.engine_session;
  }
  args = antigravity::with_yolo(std::move(args), yolo);
  // The agent is named on the command line only when its plugin is in place, so a failed install
  // still gives a start without it.
  if (install_antigravity_plugin(shared)) args = antigravity::with_agent(std::move(args));
  args = antigravity::with_resume(std::move(args), saved);
  // The flag is true when no conversation was saved for the tab, which is when there is a new one
  // to learn.
  return AntigravityStart{std::move(args), !saved.has_value()};
}

// Works in two stages: the outer function reads the conversations on disk, and the pick it returns
// chooses among that list without reading again. The claimed ids are handed over only at the pick,
// so they can be newer than the list.
std::function<LearnPick()> antigravity_collector(fs::path home, std::chrono::system_clock::time_point since) {
  return [home = std::move(home), since_secs = epoch_secs(since)]() -> LearnPick {
    std::vector<antigravity::Conversation> found = antigravity::conversations_in(home);
    return [found = std::move(found), since_secs](const std::vector<std::string>& claimed) {
      return antigravity::new_session(found, since_secs, claimed);
    };
  };
}

void spawn_antigravity_learner(const std::shared_ptr<Manager::Shared>& shared, std::string_view id,
                               std::uint64_t generation, std::chrono::system_clock::time_point since) {
  // Without a home folder there is nowhere to look, so no learner starts.
  if (shared->user.home.empty()) return;
  run_learner(shared, std::string(id), generation, antigravity_collector(shared->user.home, since));
}

void Manager::learn_antigravity_session(std::string_view id, std::uint64_t generation,
                                        std::chrono::system_clock::time_point since) const {
  spawn_antigravity_learner(shared_, id, generation, since);
}

// The qualified name is needed: unqualified, it would find this member and not the free function.
bool Manager::install_antigravity_plugin() const { return tr_session::install_antigravity_plugin(*shared_); }

}  // namespace tr_session
