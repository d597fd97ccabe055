// Agent programs run by hand in shell tabs: which one is in the foreground of the tab's
// terminal, and which conversation it writes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "manager/manager_state.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/home.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/agents/cli.hpp"

namespace tr_session {

namespace {

// A copy of what is needed from a tab, taken under the state lock so that the process listing can
// run without it.
struct ShellTab {
  std::string id;
  std::int32_t group = 0;  // the terminal's foreground process group
  std::string cwd;
  std::optional<std::int32_t> run_pid;
};

struct Found {
  cli::Engine engine = cli::Engine::claude;
  std::optional<std::string> conversation;
  CliRun run;
};

struct Result {
  std::string id;
  std::optional<Found> found;  // none: the program has gone
};

// Everything a conversation search needs, copied so that the files can be searched without the
// lock. The pid later tells whether the tab still runs the same program.
struct Lookup {
  std::string id;
  std::int32_t pid = 0;
  cli::Engine engine = cli::Engine::claude;
  std::string cwd;
  cli::Clock::time_point started;
};

CliRun run_record(std::string cwd, cli::Clock::time_point started, std::int32_t pid) {
  const auto since = started.time_since_epoch();
  // Floor keeps the nanosecond part from going negative: 12.25 s is stored as 12 and 250000000,
  // and -0.5 s as -1 and 500000000. started_at adds the two parts up again.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return CliRun{std::move(cwd), secs.count(), nanos.count(), pid};
}

cli::Clock::time_point started_at(const CliRun& run) {
  return cli::Clock::time_point(std::chrono::duration_cast<cli::Clock::duration>(
      std::chrono::seconds(run.started_secs) + std::chrono::nanoseconds(run.started_nanos)));
}

std::optional<std::string> find_conversation(const tr_core::UserFolders& user, const Lookup& l,
                                             const std::vector<std::string>& taken) {
  switch (l.engine) {
    case cli::Engine::claude: {
      const auto dir = chat::claude_dir(user);
      if (!dir) return std::nullopt;
      return cli::find_claude(*dir / "projects", l.cwd, l.started, taken);
    }
    case cli::Engine::kiro: {
      if (user.home.empty()) return std::nullopt;
      return cli::find_kiro(user.home / ".kiro" / "sessions", l.cwd, l.started, taken);
    }
    case cli::Engine::antigravity: {
      auto id = cli::find_antigravity(l.pid);
      // The other two searches are given the taken list, but this one goes by pid alone, so an id
      // that another tab holds is rejected here.
      if (id && std::find(taken.begin(), taken.end(), *id) != taken.end()) return std::nullopt;
      return id;
    }
  }
  return std::nullopt;
}

}  // namespace

// Works in steps: copy the shell tabs, list their processes, store the changes, then search for
// missing conversations. The state lock is held for the copying and storing and not for the slow
// steps between. Events are appended for the caller to send.
void learn_cli_agents(const std::shared_ptr<Manager::Shared>& shared, std::vector<SessionEvent>& events) {
  std::vector<ShellTab> shells;
  std::vector<Result> results;
  {
    std::lock_guard lock(shared->mu);
    for (const Session& s : shared->inner.sessions) {
      if (!s.view.shell) continue;
      std::optional<pid_t> group;
      if (const auto* child = std::get_if<PtyChild>(&s.process)) group = child->master.foreground_group();
      if (group) {
        std::optional<std::int32_t> run_pid;
        if (s.cli_run) run_pid = s.cli_run->pid;
        shells.push_back(ShellTab{s.view.id, static_cast<std::int32_t>(*group), s.view.cwd, run_pid});
      } else if (s.cli_run) {
        // With no foreground group to look at, a recorded run is treated as gone.
        results.push_back(Result{s.view.id, std::nullopt});
      }
    }
  }

  if (!shells.empty()) {
    std::vector<std::int32_t> groups;
    groups.reserve(shells.size());
    for (const ShellTab& t : shells) groups.push_back(t.group);
    // A listing that failed says nothing about the programs, so nothing is cleared for it.
    const std::map<std::int32_t, cli::ProcInfo> listed = cli::ps(groups);
    if (!listed.empty()) {
      for (const ShellTab& t : shells) {
        const auto it = listed.find(t.group);
        const auto program = it == listed.end() ? std::nullopt : cli::classify(it->second.args);
        // The foreground program is not a known agent, perhaps just the shell. That is a change
        // only if a run was recorded before.
        if (!program) {
          if (t.run_pid) results.push_back(Result{t.id, std::nullopt});
          continue;
        }
        // The recorded run is still in front, so its record and any conversation already found are
        // kept. A tab without a recorded run never matches, as an empty optional equals no number.
        if (t.run_pid == t.group) continue;
        // The program may have been started in another folder than the tab's, and the search goes
        // by folder, so its own is preferred.
        std::string cwd = cli::proc_cwd(t.group).value_or(t.cwd);
        results.push_back(Result{t.id, Found{program->engine, program->conversation,
                                             run_record(std::move(cwd), it->second.started, t.group)}});
      }
    }
  }

  std::vector<std::string> taken;
  std::vector<Lookup> lookups;
  {
    std::lock_guard lock(shared->mu);
    bool changed = false;
    for (Result& r : results) {
      Session* s = shared->inner.find(r.id);
      // The tab may have been closed while the processes were being listed.
      if (!s) continue;
      if (r.found) {
        s->cli_run = std::move(r.found->run);
        s->view.cli_agent = CliAgent{r.found->engine, std::move(r.found->conversation)};
      } else {
        s->cli_run.reset();
        s->view.cli_agent.reset();
      }
      events.emplace_back(event::ChatReset{r.id});
      changed = true;
    }
    if (changed) events.emplace_back(event::SessionsChanged{});

    // Collected after the changes are stored, so conversations of programs that have gone are free
    // again and those just read from a command line are excluded. Tab ids count too, because a
    // Claude tab's conversation bears its id.
    for (const Session& s : shared->inner.sessions) {
      taken.push_back(s.view.id);
      if (s.view.engine_session) taken.push_back(*s.view.engine_session);
      if (s.view.cli_agent && s.view.cli_agent->conversation) taken.push_back(*s.view.cli_agent->conversation);
    }
    for (const Session& s : shared->inner.sessions) {
      // An agent whose conversation is still unknown is looked up on each call, since it may not
      // have written its file yet.
      if (!s.view.cli_agent || s.view.cli_agent->conversation || !s.cli_run) continue;
      lookups.push_back(
          Lookup{s.view.id, s.cli_run->pid, s.view.cli_agent->engine, s.cli_run->cwd, started_at(*s.cli_run)});
    }
  }

  for (const Lookup& l : lookups) {
    auto id = find_conversation(shared->user, l, taken);
    if (!id) continue;
    std::lock_guard lock(shared->mu);
    Session* s = shared->inner.find(l.id);
    // The search ran without the lock, so the result is stored only if the tab still has the run
    // it was made for.
    if (!s || !s->cli_run || s->cli_run->pid != l.pid || !s->view.cli_agent) continue;
    // Two programs started together in one folder must not both get the first one's file.
    taken.push_back(*id);
    // Moved only after taken has its copy, as the id is empty or unspecified afterwards.
    s->view.cli_agent->conversation = std::move(*id);
    events.emplace_back(event::ChatReset{l.id});
  }
}

}  // namespace tr_session
