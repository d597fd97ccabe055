// The learners of the conversations terminal agents create: the retry loop they share and
// the ids the tabs have claimed.
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "manager/manager_state.hpp"

namespace tr_session {

namespace {

// Both values belong to the whole process and are atomic, because learner threads use them without
// a lock.
std::atomic<std::int64_t> g_interval_ms{3000};
std::atomic<std::size_t> g_running{0};

}  // namespace

std::chrono::milliseconds learner_interval() { return std::chrono::milliseconds(g_interval_ms.load()); }

void set_learner_interval(std::chrono::milliseconds interval) { g_interval_ms.store(interval.count()); }

std::size_t learner_threads() { return g_running.load(); }

// The caller holds the state lock. Tabs that have not learned an id yet add nothing.
std::vector<std::string> claimed_ids(const Inner& inner) {
  std::vector<std::string> out;
  for (const Session& s : inner.sessions)
    if (s.view.engine_session) out.push_back(*s.view.engine_session);
  return out;
}

void run_learner(const std::shared_ptr<Manager::Shared>& shared, std::string id, std::uint64_t generation,
                 std::function<LearnPick()> collect) {
  // Counted before the thread starts, so a learner just asked for is already included.
  ++g_running;
  // The manager's state is held weakly, so a waiting learner does not keep it alive. The watch is
  // held strongly, as the thread waits on it.
  detached([state = std::weak_ptr<Manager::Shared>(shared), stop = shared->terminal_watch, id = std::move(id),
            generation, collect = std::move(collect)] {
    for (int pass = 0; pass < kLearnerPasses; ++pass) {
      {
        std::unique_lock lock(stop->mu);
        // Each pass begins with the wait, which gives the agent time to save its conversation. A
        // stop ends the wait at once.
        if (stop->cv.wait_for(lock, learner_interval(), [&] { return stop->stopped; })) break;
      }
      // Runs without the state lock, since it may read files or start a program.
      const LearnPick pick = collect();
      const std::shared_ptr<Manager::Shared> s = state.lock();
      if (!s) break;
      std::lock_guard lock(s->mu);
      Session* session = s->inner.find(id);
      // Ends when the tab was closed, started again or already has its id.
      if (!session || session->generation != generation || session->view.engine_session) break;
      // The claimed ids are read and the new one is stored under one lock, so two learners cannot
      // settle on the same conversation unnoticed.
      if (std::optional<std::string> found = pick(claimed_ids(s->inner))) {
        session->view.engine_session = std::move(found);
        s->save();
        break;
      }
    }
    --g_running;
  });
}

}  // namespace tr_session
