// The scheduler's passes and thread, and the scheduling service for paired devices.
#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_session/schedule/schedule.hpp"

namespace tr_session::schedule {

using tr_core::Error;
using namespace std::chrono_literals;

namespace {

// Adapter that lets the scheduler work against the Sessions interface while the calls go to the
// Manager held here.
class ManagerSessions final : public Sessions {
 public:
  explicit ManagerSessions(Manager manager) : manager_(std::move(manager)) {}
  std::optional<Status> status(const std::string& id) override {
    // No view gives an empty status, which watch takes for a closed session and start for one that
    // ended too early.
    auto view = manager_.view(id);
    if (!view) return std::nullopt;
    return view->status;
  }
  std::string create_agent(const std::string& folder) override { return manager_.create_agent(folder).id; }
  void send(const std::string& id, const std::string& prompt) override { manager_.send(id, prompt); }
  void close(const std::string& id) override { manager_.close(id); }

 private:
  Manager manager_;
};

std::string chain(const std::exception& e) { return Error::from(e).chain(); }

// Without a start time the schedule is due at once; a start time that cannot be parsed is not due.
bool due(const Schedule& s, Time now) {
  if (!s.start_at) return true;
  const auto at = tr_core::time::parse_memory(*s.start_at);
  return at && *at <= now;
}

// Hours are half-open: 9 to 17 admits 9 through 16. A window from 22 to 6 wraps past midnight and
// admits 22, 23 and 0 through 5. With an end unset, or both ends equal, every hour passes.
bool in_window(const Settings& settings, int hour) {
  if (!settings.window_from || !settings.window_to) return true;
  const auto from = static_cast<int>(*settings.window_from);
  const auto to = static_cast<int>(*settings.window_to);
  if (from < to) return from <= hour && hour < to;
  if (from > to) return hour >= from || hour < to;
  return true;
}

// The result points into f.items, so it is for use inside the with_file callback that supplied the
// file.
Schedule* find(File& f, const std::string& id) {
  for (auto& s : f.items)
    if (s.id == id) return &s;
  return nullptr;
}

// Goes through text to turn ordered_json into the plain json that dispatch returns.
nlohmann::json tree(const nlohmann::ordered_json& v) { return nlohmann::json::parse(v.dump()); }

}  // namespace

std::unique_ptr<Sessions> manager_sessions(Manager manager) {
  return std::make_unique<ManagerSessions>(std::move(manager));
}

// `minute` is the length of one idle minute in watch: at 100 ms, three idle minutes pass in 300
// ms.
Scheduler::Scheduler(Store& store, Sessions& sessions, std::chrono::milliseconds minute)
    : store_(store), sessions_(sessions), clock_(store.clock()), minute_(minute) {}

// One pass over a copy of the list: running items are watched, pending ones started as far as the
// limit, the start time and the window allow. If the list cannot be read, the pass does nothing.
void Scheduler::tick() {
  File snapshot;
  try {
    snapshot = store_.with_file([](File& f) { return f; });
  } catch (const std::exception&) {
    return;
  }
  const Time now = clock_.now();
  // Raised below for each start. A run that ends during this pass still counts, so its slot opens
  // on the next pass.
  std::uint32_t running = 0;
  for (const auto& s : snapshot.items)
    if (s.state == State::running) ++running;
  const Settings& settings = snapshot.settings;

  for (const Schedule& item : snapshot.items) {
    if (item.state == State::done || item.state == State::failed) continue;
    if (item.state == State::running) {
      watch(item, now, clock_.steady());
      continue;
    }
    if (!settings.enabled || running >= settings.max_running || !due(item, now)) continue;
    if (!in_window(settings, clock_.local(now).tm_hour)) continue;
    // Marked on the current list, and only while it is still pending: a cancel since the
    // snapshot wins.
    bool marked = false;
    try {
      marked = store_.with_file([&](File& f) {
        Schedule* s = find(f, item.id);
        if (!s || s->state != State::pending) return false;
        s->state = State::running;
        return true;
      });
    } catch (const std::exception&) {
    }
    // Also false when the store threw, so no session is created on a mark that was not confirmed.
    if (!marked) continue;
    ++running;
    start(item);
  }
}

// Ends a run when its session is gone or has been idle long enough. The idle time comes from the
// steady clock, so a change of the wall clock does not shorten or stretch it.
void Scheduler::watch(const Schedule& item, Time, std::chrono::steady_clock::time_point steady) {
  if (!item.session_id) return;
  const std::string& sid = *item.session_id;
  const std::optional<Status> status = sessions_.status(sid);
  if (!status) {
    idle_since_.erase(sid);
    finish(item, "The session was closed");
    return;
  }
  // Ready and stopped count as idle. Another status drops the timer, so the idle time has to be
  // unbroken.
  if (*status != Status::ready && *status != Status::stopped) {
    idle_since_.erase(sid);
    return;
  }
  // try_emplace keeps the time of the first idle sighting; later passes measure from it. With 5
  // idle minutes the session is closed on the first pass at least 5 minutes after that sighting,
  // with 0 on the sighting itself.
  const auto since = idle_since_.try_emplace(sid, steady).first->second;
  if (steady - since < minute_ * item.idle_minutes) return;
  idle_since_.erase(sid);
  try {
    sessions_.close(sid);
  } catch (const std::exception&) {
  }
  finish(item, fmt::format("Closed after {} idle minutes", item.idle_minutes));
}

// Creates the session, records it on the schedule, waits until it can take input and sends the
// prompt. The wait happens inside tick, so the items after this one are held up meanwhile.
void Scheduler::start(const Schedule& item) {
  std::string sid;
  try {
    sid = sessions_.create_agent(item.cwd);
  } catch (const std::exception& e) {
    fail_start(item, chain(e));
    return;
  }
  try {
    // Recorded before the wait, so the list already names the session while it is still coming up.
    store_.with_file([&](File& f) {
      if (Schedule* s = find(f, item.id)) {
        s->session_id = sid;
        s->state = State::running;
        ++s->runs;
      }
    });
    const auto started = clock_.steady();
    for (;;) {
      const std::optional<Status> status = sessions_.status(sid);
      if (!status || *status == Status::exited) tr_core::fail("the session ended before it was ready");
      if (*status == Status::ready || *status == Status::busy) break;
      if (clock_.steady() - started > 120s) tr_core::fail("the session was not ready within two minutes");
      clock_.sleep(1s);
    }
    sessions_.send(sid, item.prompt);
  } catch (const std::exception& e) {
    // The close has its own try so that an error in it does not hide the first one or skip
    // fail_start.
    try {
      sessions_.close(sid);
    } catch (const std::exception&) {
    }
    fail_start(item, chain(e));
  }
}

// A repeating schedule goes back to pending through finish; a one-time schedule ends as failed,
// with the error as its note.
void Scheduler::fail_start(const Schedule& item, const std::string& error) {
  if (item.repeat != Repeat::once) {
    finish(item, fmt::format("Did not start: {}", error));
    return;
  }
  try {
    store_.with_file([&](File& f) {
      if (Schedule* s = find(f, item.id)) {
        s->state = State::failed;
        s->note = error;
      }
    });
  } catch (const std::exception&) {
  }
}

// A one-time schedule becomes done and the note is not stored. A repeating one returns to pending
// with a new start time and the note. An item no longer in the list is left alone.
void Scheduler::finish(const Schedule& item, const std::string& note) {
  try {
    store_.with_file([&](File& f) {
      Schedule* s = find(f, item.id);
      if (!s) return;
      if (s->repeat == Repeat::once) {
        s->state = State::done;
        return;
      }
      s->state = State::pending;
      s->start_at = next_run(s->repeat, s->time_of_day.value_or(""), clock_.now(), clock_);
      s->note = s->start_at ? fmt::format("{}. The next run is scheduled", note)
                            : fmt::format("{}. No next run: check the time of day", note);
    });
  } catch (const std::exception&) {
  }
}

// The thread is detached and loops without end, so it owns what it uses: the shared pointer keeps
// the store alive for the references Scheduler holds.
void spawn(std::shared_ptr<Store> store, Manager manager, Pace pace) {
  std::thread([store = std::move(store), manager = std::move(manager), pace]() mutable {
    std::unique_ptr<Sessions> sessions = manager_sessions(std::move(manager));
    Scheduler scheduler(*store, *sessions, pace.minute);
    for (;;) {
      // Sleeping comes first, so the first pass runs one pace.tick after the spawn.
      store->clock().sleep(pace.tick);
      try {
        scheduler.tick();
      } catch (const std::exception& e) {
        std::fputs(fmt::format("scheduler: {}\n", chain(e)).c_str(), stderr);
      }
    }
  }).detach();
}

nlohmann::json dispatch(Store& store, const std::function<void(const std::string&)>& close_session,
                        std::string_view operation, const nlohmann::json& args) {
  // Arguments that are not an object are treated like an object without the key.
  const auto member = [&](std::string_view key) -> const nlohmann::json* {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
  };
  const auto text = [&](std::string_view key) {
    const auto* v = member(key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  // Unlike text, this keeps an absent value apart from an empty string.
  const auto optional_text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = member(key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  if (operation == "schedule_list") return tree(to_json(store.list()));
  if (operation == "schedule_settings") return tree(to_json(store.settings()));
  if (operation == "schedule_cancel") return tree(to_json(store.cancel(text("id"), close_session)));
  if (operation == "schedule_settings_save") {
    const auto* v = member("settings");
    return tree(to_json(store.save_settings(read_settings(v ? *v : nlohmann::json::object()))));
  }
  if (operation == "schedule_add") {
    AddRequest r;
    r.prompt = text("prompt");
    r.cwd = text("cwd");
    r.start_at = optional_text("start_at");
    r.time_of_day = optional_text("time_of_day");
    // The range check guards the cast to 32 bits: 5 is taken, while -1, 4294967296 and "5" leave
    // the default of AddRequest.
    if (const auto* v = member("idle_minutes");
        v && v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 4294967295)
      r.idle_minutes = static_cast<std::uint32_t>(v->get<std::int64_t>());
    const std::string repeat = text("repeat");
    // An absent or unknown repeat value means once.
    r.repeat = repeat == "daily" ? Repeat::daily : repeat == "weekdays" ? Repeat::weekdays : Repeat::once;
    return tree(to_json(store.add(r)));
  }
  tr_core::fail("`{}` is not a scheduling call", operation);
}

}  // namespace tr_session::schedule
