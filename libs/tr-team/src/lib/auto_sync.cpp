// Syncing a team with each teammate in turn and recording how each exchange went, and the task
// that does so in cycles and then backs up every team.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_team {

namespace {

// One exchange on its worker thread, as the waiting side sees it.
struct PendingExchange {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool abandoned = false;
  Channel* channel = nullptr;  // set while the worker uses it
  std::optional<SyncReport> report;
  std::string error;
};

}  // namespace

struct AutoSync::Progress {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::uint64_t cycles = 0;
  bool ended = false;
};

std::uint64_t AutoSync::cycles() const {
  std::lock_guard lock(progress_->mutex);
  return progress_->cycles;
}

bool AutoSync::ended() const {
  std::lock_guard lock(progress_->mutex);
  return progress_->ended;
}

bool AutoSync::wait_for_cycles(std::uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(progress_->mutex);
  return progress_->changed.wait_for(lock, timeout, [&] { return progress_->cycles >= n || progress_->ended; }) &&
         progress_->cycles >= n;
}

bool AutoSync::wait_until_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(progress_->mutex);
  return progress_->changed.wait_for(lock, timeout, [&] { return progress_->ended; });
}

SyncOutcome Teams::sync_peer(Dialer& dialer, std::string_view id, const std::string& member,
                             std::chrono::nanoseconds limit) const {
  // The exchange runs on a worker so that it can be abandoned where it waits: past the limit
  // its channel is abandoned, and the worker stops at its next wait. The team file stays whole,
  // since every change of it is one locked replacement.
  PendingExchange x;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string team(id);
  std::thread worker([&] {
    std::optional<SyncReport> report;
    std::string error;
    try {
      auto channel = dialer.dial(team, member);
      {
        std::lock_guard lock(x.mutex);
        if (x.abandoned) throw tr_core::Error("sync timed out");
        x.channel = channel.get();
      }
      try {
        report = sync_through(team, member, *channel);
      } catch (...) {
        std::lock_guard lock(x.mutex);
        x.channel = nullptr;
        throw;
      }
      std::lock_guard lock(x.mutex);
      x.channel = nullptr;
    } catch (const std::exception& e) {
      error = tr_core::Error::from(e).chain();
    }
    std::lock_guard lock(x.mutex);
    x.report = std::move(report);
    x.error = std::move(error);
    x.done = true;
    x.changed.notify_all();
  });
  {
    std::unique_lock lock(x.mutex);
    if (!x.changed.wait_until(lock, deadline, [&] { return x.done; })) {
      x.abandoned = true;
      if (x.channel != nullptr) x.channel->abandon();
    }
  }
  worker.join();

  SyncOutcome outcome;
  if (x.abandoned)
    outcome.error = "sync timed out";
  else if (x.report)
    outcome.report = std::move(x.report);
  else
    outcome.error = std::move(x.error);
  try {
    std::optional<std::string> last_sync_at;
    if (outcome.report) {
      last_sync_at = log::now();
    } else {
      const TeamFile file = load(id);
      if (auto it = file.peers.find(member); it != file.peers.end()) last_sync_at = it->second.last_sync_at;
    }
    const std::optional<std::string> last_error =
        outcome.report ? std::nullopt : std::optional<std::string>(outcome.error);
    locked(id, [&](TeamFile& file) { file.peers.insert_or_assign(member, PeerStatus{last_sync_at, last_error}); });
  } catch (const std::exception& e) {
    outcome.report.reset();
    outcome.error = tr_core::Error::from(e).chain();
  }
  return outcome;
}

std::vector<std::pair<std::string, SyncOutcome>> Teams::sync_team(Dialer& dialer, std::string_view id,
                                                                  std::chrono::nanoseconds limit) const {
  const log::State state = load(id).log.state();
  if (state.current(id_) == nullptr) throw tr_core::Error(fmt::format("this device is no longer in {}", state.name));
  std::vector<std::string> mates;
  for (const auto& m : state.members)
    if (!m.left_at && m.id != id_) mates.push_back(m.id);
  std::vector<std::pair<std::string, SyncOutcome>> out;
  for (const auto& mate : mates) out.emplace_back(mate, sync_peer(dialer, id, mate, limit));
  return out;
}

std::vector<std::tuple<std::string, std::string, SyncOutcome>> Teams::sync_all(Dialer& dialer,
                                                                               std::chrono::nanoseconds limit) const {
  std::vector<std::tuple<std::string, std::string, SyncOutcome>> out;
  for (const auto& view : list()) {
    if (!view.role) continue;
    for (auto& [mate, outcome] : sync_team(dialer, view.id, limit)) out.emplace_back(view.id, mate, std::move(outcome));
  }
  return out;
}

AutoSync Teams::spawn_auto_sync(const std::shared_ptr<const Teams>& store, std::shared_ptr<Dialer> dialer,
                                std::chrono::nanoseconds every, std::chrono::nanoseconds limit) {
  auto progress = std::make_shared<AutoSync::Progress>();
  std::thread([weak = std::weak_ptr<const Teams>(store), dialer = std::move(dialer), every, limit, progress] {
    for (;;) {
      // The interval runs from the end of one cycle to the start of the next.
      std::this_thread::sleep_for(every);
      std::shared_ptr<const Teams> teams = weak.lock();
      if (!teams) break;
      // A cycle's outcome is what it records in the team files.
      try {
        teams->sync_all(*dialer, limit);
      } catch (const std::exception&) {
        // The backups of the cycle still run.
      }
      try {
        teams->backup_all();
      } catch (const std::exception&) {
        // The next cycle tries again.
      }
      teams.reset();
      std::lock_guard lock(progress->mutex);
      ++progress->cycles;
      progress->changed.notify_all();
    }
    std::lock_guard lock(progress->mutex);
    progress->ended = true;
    progress->changed.notify_all();
  }).detach();
  return AutoSync(std::move(progress));
}

}  // namespace tr_team
