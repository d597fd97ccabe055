// Kiro's chat in a terminal tab: its command line and profile at the start, and the learner
// that finds the Kiro session a new start created.
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "manager/manager_state.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/home.hpp"
#include "tr_session/agents/kiro.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session {

namespace {

// Writes the workbench's profile; false, with a line on standard error, when it cannot.
bool install_profile(const tr_core::UserFolders& user, const AgentBriefing& briefing) {
  try {
    const std::optional<std::filesystem::path> dir = kiro::agents_dir(user);
    // Thrown inside the try, so a missing home folder takes the same way out as a failed write:
    // one line on standard error, and Kiro starts without the profile.
    if (!dir) tr_core::fail("no home folder");
    kiro::install_in(*dir, kiro::profile(briefing.text, briefing.servers));
    return true;
  } catch (const std::exception& e) {
    std::fputs(fmt::format("Kiro agent profile not written, starting Kiro without memory: {}\n",
                           tr_core::Error::from(e).chain())
                   .c_str(),
               stderr);
    return false;
  }
}

}  // namespace

void launch_kiro_chat(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                      const std::filesystem::path& program, std::vector<std::string> args, bool yolo,
                      const std::filesystem::path& folder, std::uint16_t rows, std::uint16_t cols) {
  // The arguments grow in steps: yolo, then the agent, then the session to resume. The state lock
  // is taken twice and briefly, because the profile is written to disk in between.
  args = kiro::with_yolo(args, yolo);
  AgentBriefing briefing;
  {
    std::lock_guard lock(shared->mu);
    briefing = agent_briefing(shared->inner);
  }
  // With nothing to brief, no profile is written. The agent argument is added only once the
  // profile is in place, as it relies on that profile.
  if ((!briefing.text.empty() || !briefing.servers.empty()) && install_profile(shared->user, briefing))
    args = kiro::with_agent(args);

  std::optional<std::string> remembered;
  {
    std::lock_guard lock(shared->mu);
    Session* s = shared->inner.find(id);
    // The tab may have been closed while the profile was being written.
    if (!s) tr_core::fail("no session {}", id);
    remembered = s->view.engine_session;
  }
  args = kiro::with_resume(args, remembered);
  // Read before the launch and set back two seconds, as a margin for the session's own time stamp:
  // a start at 10:00:05 gives 10:00:03.
  const tr_core::time::Time started =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
      std::chrono::seconds(2);
  launch_pty(shared, id, generation, program.string(), args, folder, rows, cols);
  // A tab that resumes a remembered session already has its id, so there is nothing to learn.
  if (!remembered) learn_kiro_session(shared, std::string(id), generation, program.string(), folder, started);
}

void learn_kiro_session(const std::shared_ptr<Manager::Shared>& shared, std::string id, std::uint64_t generation,
                        std::string program, std::filesystem::path folder, tr_core::time::Time started) {
  // The outer function lists the saved sessions without the state lock; the one it returns picks
  // among them under that lock, given the ids already claimed. Everything is captured by value,
  // since both run on another thread after this call has returned.
  run_learner(
      shared, std::move(id), generation,
      [program = std::move(program), folder = std::move(folder), started, login = shared->login]() -> LearnPick {
        std::vector<kiro::Saved> saved = kiro::saved_sessions(program, folder, login->path());
        return [saved = std::move(saved), started](const std::vector<std::string>& claimed) {
          return kiro::new_session(saved, started, claimed);
        };
      });
}

}  // namespace tr_session
