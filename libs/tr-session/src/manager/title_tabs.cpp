// Automatic tab titles: the title watcher, naming a tab from its first request, and the one
// place where automatic titles are stored.
#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manager/manager_state.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/agents/titles.hpp"
#include "tr_session/manager/claude_args.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session {

namespace {

std::atomic<std::int64_t> interval_ms{3000};
std::atomic<std::size_t> naming_count{0};

// Titles only move up, from folder to prompt to generated. So prompt to generated is allowed,
// generated to prompt or to generated again is not, and a manual title is never replaced.
bool may_raise(TitleSource from, TitleSource to) {
  if (to == TitleSource::generated) return from == TitleSource::folder || from == TitleSource::prompt;
  if (to == TitleSource::prompt) return from == TitleSource::folder;
  return false;
}

// A copy of what the watcher needs, so it can work after the lock is released without pointing
// into the session list.
struct Candidate {
  std::string id;
  Mode mode = Mode::terminal;
};

// The tabs that may still get an automatic title; none while auto_titles is off.
std::vector<Candidate> candidates(Manager::Shared& shared) {
  std::lock_guard lock(shared.mu);
  std::vector<Candidate> out;
  if (!shared.inner.settings.auto_titles) return out;
  for (const Session& s : shared.inner.sessions) {
    const TitleSource src = s.view.title_source;
    if (src != TitleSource::folder && src != TitleSource::prompt) continue;
    // A tab being named is skipped so that a slow generation is not started twice.
    if (s.naming || s.view.shell || s.view.custom_command) continue;
    if (std::holds_alternative<std::monostate>(s.process)) continue;
    out.push_back(Candidate{s.view.id, s.view.mode});
  }
  return out;
}

}  // namespace

std::chrono::milliseconds title_interval() { return std::chrono::milliseconds(interval_ms.load()); }

void set_title_interval(std::chrono::milliseconds interval) { interval_ms.store(interval.count()); }

std::size_t naming_threads() { return naming_count.load(); }

// The one gate for automatic titles: every condition is checked under the lock at the moment of
// storing, so a manual title set while one was being generated wins. A refused title is dropped
// silently.
void Manager::set_title(std::string_view id, std::string_view title, TitleSource source) {
  std::optional<event::Title> changed;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->inner.settings.auto_titles) return;
    Session* s = shared_->inner.find(id);
    if (!s || !may_raise(s->view.title_source, source) || s->view.title == title) return;
    s->view.title = std::string(title);
    s->view.title_source = source;
    shared_->save();
    changed = event::Title{s->view.id, s->view.title, source};
  }
  // Sent after the lock is released, from a copy, since the session may be gone by now.
  shared_->emit(*changed);
}

// Names a tab in two stages: a quick title from the prompt at once, then a generated one from a
// background thread.
void Manager::name_from_prompt(std::string_view id, std::string_view prompt) {
  std::optional<std::filesystem::path> program;
  {
    std::lock_guard lock(shared_->mu);
    const Settings& settings = shared_->inner.settings;
    Session* s = shared_->inner.find(id);
    if (!s || !settings.auto_titles) return;
    const TitleSource src = s->view.title_source;
    if (src == TitleSource::generated || src == TitleSource::manual || s->naming) return;
    // Set under the same lock as the check above, so two callers cannot both start naming this
    // tab.
    s->naming = true;
    try {
      program = claude_args::claude_bin(settings, shared_->login->path());
    } catch (const std::exception&) {
      // No program: the quick title stays.
    }
  }
  // Runs outside the block above because set_title takes the same lock.
  if (auto quick = titles::quick_title(prompt)) set_title(id, *quick, TitleSource::prompt);
  // Counted before the thread starts, so naming_threads() already includes it when this call
  // returns.
  ++naming_count;
  detached([m = Manager(shared_), sid = std::string(id), request = std::string(prompt),
            program = std::move(program)]() mutable {
    if (program) {
      if (auto title = titles::generate(*program, request, m.shared_->login->path()))
        m.set_title(sid, *title, TitleSource::generated);
    }
    {
      std::lock_guard lock(m.shared_->mu);
      // The tab is looked up again because it may have closed meanwhile. The flag is cleared even
      // when no title came, which lets a later round try again.
      if (Session* s = m.shared_->inner.find(sid)) s->naming = false;
    }
    --naming_count;
  });
}

void Manager::spawn_title_watcher() const {
  // The weak pointer lets the shared state be destroyed while the watcher sleeps; the stop signal
  // is held separately so it outlives that state.
  detached([state = std::weak_ptr<Shared>(shared_), stop = shared_->title_watch] {
    for (;;) {
      {
        std::unique_lock lock(stop->mu);
        // Waits first, so the first look comes one interval after the start. A timeout gives false
        // and begins a round; a stop ends the wait early.
        if (stop->cv.wait_for(lock, title_interval(), [&] { return stop->stopped; })) break;
      }
      const std::shared_ptr<Shared> shared = state.lock();
      if (!shared) break;
      Manager m(shared);
      for (const Candidate& c : candidates(*shared)) {
        // Chat tabs go through the two-stage naming. Terminal tabs take the title from their
        // transcript, or until there is one, a quick title from the first prompt.
        if (c.mode == Mode::chat) {
          if (auto prompt = chat::first_prompt(shared->user, c.id)) m.name_from_prompt(c.id, *prompt);
          continue;
        }
        if (auto own = titles::transcript_title(shared->user, c.id)) {
          m.set_title(c.id, *own, TitleSource::generated);
        } else if (auto prompt = chat::first_prompt(shared->user, c.id)) {
          if (auto quick = titles::quick_title(*prompt)) m.set_title(c.id, *quick, TitleSource::prompt);
        }
      }
    }
    {
      // Set under the mutex before the notify, so a thread waiting on this flag cannot miss the
      // change.
      std::lock_guard lock(stop->mu);
      stop->ended = true;
    }
    stop->cv.notify_all();
  });
}

}  // namespace tr_session
