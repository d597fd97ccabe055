// The scheduler on a clock of the test's own, starting agent tabs of the real session manager
// that run a scripted fake Claude Code: due times across a weekend and the daylight-saving
// changes, the hours window, how many run at once, idle closing, starts that fail, cancels,
// the scheduler switched off and a restart with a running schedule.
#include <gtest/gtest.h>

#include "manager_fixture.hpp"
#include "schedule_fixture.hpp"
#include "tr_core/base/json.hpp"
#include "tr_session/agents/trust.hpp"
#include "tr_session/schedule/schedule.hpp"
#include "tr_test.hpp"

namespace {

using namespace session_test;
using namespace schedule_test;
using namespace tr_session;
using schedule::Repeat;
using schedule::State;
using Json = nlohmann::json;

// The manager's sessions, with a send that refuses every prompt when told to.
class Refusing final : public schedule::Sessions {
 public:
  explicit Refusing(Manager m) : inner_(schedule::manager_sessions(std::move(m))) {}
  std::optional<Status> status(const std::string& id) override { return inner_->status(id); }
  std::string create_agent(const std::string& folder) override { return inner_->create_agent(folder); }
  // Fails before anything is passed on, so the tab starts and becomes ready as usual but the agent
  // gets no prompt.
  void send(const std::string&, const std::string&) override { tr_core::fail("the agent took no input"); }
  void close(const std::string& id) override { inner_->close(id); }

 private:
  std::unique_ptr<schedule::Sessions> inner_;
};

// Steps the scheduler by hand: time moves only on the fake clock, and a pass happens only in
// tick(). The agent tabs are real processes that work in real time, so a test has to wait for a
// tab's status before it relies on the tab being idle. open_fake() comes before the first tick,
// which needs sessions_.
class Scheduler : public ManagerTest {
 protected:
  Scheduler()
      : script_env_("FAKE_CLAUDE_SCRIPT", (dir_ / "claude-script.jsonl").string()),
        fake_log_env_("FAKE_CLAUDE_LOG", (dir_ / "claude-log.jsonl").string()) {
    // Takes the prompt, answers it and then waits for more.
    script({Json{{"wait", Json{{"type", "user"}}}}, Json{{"reply", "done"}}});
  }
  ~Scheduler() override { stop(); }

  void script(const std::vector<Json>& steps) {
    std::string text;
    for (const auto& step : steps) text += tr_core::json::write(step) + "\n";
    tr_test::write_file(dir_ / "claude-script.jsonl", text);
  }

  // A manager in chat mode running the fake, the work folder trusted.
  Manager& open_fake(std::optional<std::string> claude = std::nullopt, Mode mode = Mode::chat) {
    // Without this the folder-trust question would hold the tabs in the work folder, and schedules
    // there would fail to start.
    trust::Folders::open(data(), user()).trust(work());
    Settings s;
    s.mode = mode;
    s.claude_path =
        claude.value_or(((tr_test::source_dir() / "libs/tr-session/tests/fakes") / "fake_claude.py").string());
    Manager& m = open_saved(s);
    // Belongs to the manager just opened. A scheduler built earlier does not follow along, so a
    // test that calls this twice resets scheduler_ first.
    sessions_ = schedule::manager_sessions(m);
    return m;
  }
  schedule::Store& store() {
    if (!store_) store_ = std::make_unique<schedule::Store>(data(), home(), clock_);
    return *store_;
  }
  void tick() {
    // Built once and kept, because the scheduler remembers between ticks since when a session has
    // been idle. A new one starts that count afresh.
    if (!scheduler_) scheduler_ = std::make_unique<schedule::Scheduler>(store(), *sessions_);
    scheduler_->tick();
  }
  schedule::Schedule add(std::string prompt, Repeat repeat = Repeat::once,
                         std::optional<std::string> time_of_day = std::nullopt, std::uint32_t idle = 1,
                         std::optional<fs::path> folder = std::nullopt) {
    schedule::AddRequest r;
    r.prompt = std::move(prompt);
    r.cwd = folder.value_or(work()).string();
    r.idle_minutes = idle;
    r.repeat = repeat;
    r.time_of_day = std::move(time_of_day);
    return store().add(r);
  }
  schedule::Schedule item(const std::string& id) {
    for (const auto& s : store().list())
      if (s.id == id) return s;
    throw std::runtime_error("no schedule " + id);
  }
  // No value means that the manager has no such tab, which is how the tests see that a tab was
  // closed.
  std::optional<Status> status(const std::string& sid) {
    auto v = manager_->view(sid);
    return v ? std::optional(v->status) : std::nullopt;
  }
  bool wait_status(const std::string& sid, Status want) {
    // Uses the real clock, as the fake processes need real time while the test's clock stands
    // still.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (status(sid) != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // The prompts the fakes received, in order of arrival.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    const fs::path log = dir_ / "claude-log.jsonl";
    if (!fs::exists(log)) return out;
    const std::string text = tr_test::read_file(log);
    std::size_t start = 0;
    // Takes only lines that end in a line break, so a line that a fake is still writing is left
    // out instead of being read by halves.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line = tr_core::json::try_parse(text.substr(start, end - start));
      if (line && line->value("type", "") == "user") out.push_back((*line)["message"]["content"]);
    }
    return out;
  }
  // Starts the schedule's run: due, started, given its prompt and done with it.
  std::string run_to_idle(const std::string& id) {
    // The schedule must be due and a place free, or it stays pending. On return the tab is ready,
    // but its idle time does not count yet: that starts with the next tick, which is the first to
    // see it idle.
    tick();
    const schedule::Schedule s = item(id);
    EXPECT_EQ(s.state, State::running);
    EXPECT_TRUE(s.session_id.has_value());
    const std::string sid = s.session_id.value_or("");
    EXPECT_TRUE(wait_status(sid, Status::ready));
    return sid;
  }

  BerlinTime berlin_;
  tr_test::EnvGuard script_env_;
  tr_test::EnvGuard fake_log_env_;
  FakeClock clock_{at("2026-03-27T05:59:50Z")};  // Friday, 06:59:50 in Berlin
  std::unique_ptr<schedule::Store> store_;
  std::unique_ptr<schedule::Sessions> sessions_;
  std::unique_ptr<schedule::Scheduler> scheduler_;
};

TEST_F(Scheduler, EveryWeekdayAtSevenSkipsTheWeekendAcrossBothDaylightSavingChanges) {
  open_fake();
  struct Case {
    std::string friday_before;  // 06:59:50 local
    std::string saturday, sunday;
    std::string monday;  // 07:00 local
    std::string tuesday;
  };
  // 07:00 in Berlin is 06:00Z in winter and 05:00Z in summer time. In March the change falls
  // between Friday's run at 06:00Z and Monday's at 05:00Z; in October it goes the other way, from
  // 05:00Z to 06:00Z.
  const std::vector<Case> cases = {
      {"2026-03-27T05:59:50Z", "2026-03-28T06:00:00Z", "2026-03-29T05:00:00Z", "2026-03-30T05:00:00Z",
       "2026-03-31T05:00:00Z"},
      {"2026-10-23T04:59:50Z", "2026-10-24T05:00:00Z", "2026-10-25T06:00:00Z", "2026-10-26T06:00:00Z",
       "2026-10-27T06:00:00Z"},
  };
  std::size_t prompts_before = 0;
  for (const auto& c : cases) {
    clock_.advance_to(at(c.friday_before));
    const schedule::Schedule s = add("Fix the failing tests", Repeat::weekdays, "07:00");
    EXPECT_EQ(tr_core::time::parse_record(*s.start_at) - at(c.friday_before), 10s);
    tick();
    EXPECT_EQ(item(s.id).state, State::pending);

    clock_.advance(10s);
    const std::string sid = run_to_idle(s.id);
    EXPECT_EQ(item(s.id).runs, 1u);
    ASSERT_EQ(prompts().size(), prompts_before + 1);
    EXPECT_EQ(prompts().back(), "Fix the failing tests");

    // The minute counts from this tick, not from the agent's answer: 59 seconds later the tab
    // stays, at 60 it closes.
    tick();  // idle from here
    clock_.advance(59s);
    tick();
    EXPECT_EQ(item(s.id).state, State::running);
    clock_.advance(1s);
    tick();
    schedule::Schedule after = item(s.id);
    EXPECT_EQ(after.state, State::pending);
    EXPECT_EQ(after.note, "Closed after 1 idle minutes. The next run is scheduled");
    EXPECT_EQ(after.start_at, c.monday);
    EXPECT_EQ(status(sid), std::nullopt);

    for (const auto& weekend : {c.saturday, c.sunday}) {
      clock_.advance_to(at(weekend));
      tick();
      EXPECT_EQ(item(s.id).state, State::pending) << weekend;
    }
    clock_.advance_to(at(c.monday) - 1s);
    tick();
    EXPECT_EQ(item(s.id).runs, 1u);
    clock_.advance(1s);
    const std::string monday_sid = run_to_idle(s.id);
    EXPECT_EQ(item(s.id).runs, 2u);

    // Stopping the running schedule closes its tab; the next tick schedules the next day.
    EXPECT_EQ(store().cancel(s.id, [&](const std::string& id) { manager_->close(id); }).state, State::running);
    // The tab is gone at once, while the schedule still says running. Only the tick below ends the
    // run, and as the schedule repeats it goes back to pending.
    EXPECT_EQ(status(monday_sid), std::nullopt);
    tick();
    after = item(s.id);
    EXPECT_EQ(after.state, State::pending);
    EXPECT_EQ(after.note, "The session was closed. The next run is scheduled");
    EXPECT_EQ(after.start_at, c.tuesday);
    // Cancelling it while it waits ends the repetition.
    EXPECT_EQ(store().cancel(s.id, {}).note, "Cancelled");
    clock_.advance_to(at(c.tuesday));
    tick();
    EXPECT_EQ(item(s.id).state, State::done);
    prompts_before = prompts().size();
    EXPECT_EQ(prompts_before, 2 * static_cast<std::size_t>(&c - cases.data() + 1));
  }
}

TEST_F(Scheduler, AStartIsAllowedOnlyInsideTheHoursWindowAlsoAcrossMidnight) {
  open_fake();
  struct Case {
    std::uint32_t from, to;
    std::string now;  // local hour in the comment
    bool starts;
  };
  // The first hour belongs to the window and the last does not: with 22 to 6, 05:59 may start and
  // 06:00 may not. Equal ends, 9 to 9, leave the whole day open. Berlin is still at UTC+1 at these
  // times.
  const std::vector<Case> cases = {
      {22, 6, "2026-03-27T22:00:00Z", true},   // 23:00
      {22, 6, "2026-03-28T04:59:00Z", true},   // 05:59
      {22, 6, "2026-03-28T05:00:00Z", false},  // 06:00
      {9, 17, "2026-03-28T07:59:00Z", false},  // 08:59
      {9, 17, "2026-03-28T08:00:00Z", true},   // 09:00
      {22, 6, "2026-03-28T11:00:00Z", false},  // 12:00
      {9, 9, "2026-03-28T12:00:00Z", true},    // 13:00
  };
  for (const auto& c : cases) {
    schedule::Settings settings;
    settings.window_from = c.from;
    settings.window_to = c.to;
    // High enough that the limit on running sessions cannot be what holds a start back.
    settings.max_running = 10;
    store().save_settings(settings);
    clock_.advance_to(at(c.now));
    const schedule::Schedule s = add("window");
    tick();
    const schedule::Schedule after = item(s.id);
    EXPECT_EQ(after.state == State::running, c.starts) << c.from << "-" << c.to << " at " << c.now;
    // A schedule kept back by the window would stay due and could start in a later case, so it is
    // cancelled whichever way the case went.
    store().cancel(s.id, [&](const std::string& id) { manager_->close(id); });
  }
}

TEST_F(Scheduler, NoMoreThanMaxRunningRunAtOnceAndTheNewestStartFirst) {
  open_fake();
  const schedule::Schedule oldest = add("oldest");
  const schedule::Schedule middle = add("middle");
  const schedule::Schedule newest = add("newest");
  // The default limit is two. The list holds the newest first and the starts follow that order, so
  // the oldest has to wait.
  tick();
  EXPECT_EQ(item(newest.id).state, State::running);
  EXPECT_EQ(item(middle.id).state, State::running);
  EXPECT_EQ(item(oldest.id).state, State::pending);
  ASSERT_TRUE(wait_status(*item(newest.id).session_id, Status::ready));
  ASSERT_TRUE(wait_status(*item(middle.id).session_id, Status::ready));
  tick();
  EXPECT_EQ(item(oldest.id).state, State::pending);

  clock_.advance(60s);
  tick();  // both close after their idle minute; the oldest starts in the next tick
  EXPECT_EQ(item(newest.id).state, State::done);
  EXPECT_EQ(item(newest.id).note, std::nullopt);
  EXPECT_EQ(item(oldest.id).state, State::pending);
  tick();
  EXPECT_EQ(item(oldest.id).state, State::running);
  ASSERT_TRUE(wait_status(*item(oldest.id).session_id, Status::ready));
  EXPECT_EQ(prompts().size(), 3u);
}

TEST_F(Scheduler, ABusyOrWaitingSessionIsNeverClosedAndItsIdleTimeStartsAgain) {
  // After the scheduled prompt the fake takes one more message and then stays busy until a third.
  script({Json{{"wait", Json{{"type", "user"}}}}, Json{{"reply", "one"}}, Json{{"wait", Json{{"type", "user"}}}},
          Json{{"wait", Json{{"type", "user"}}}}, Json{{"reply", "two"}}});
  open_fake();
  const schedule::Schedule s = add("work", Repeat::once, std::nullopt, 5);
  const std::string sid = run_to_idle(s.id);
  tick();
  clock_.advance(4min);
  manager_->send(sid, "more");  // busy from here until the fake's reply to the next message
  ASSERT_EQ(status(sid), Status::busy);
  // Far more than the five minutes, but a busy session has no idle time. The four minutes from
  // before are not kept either: 4:59 after the new start the tab is still open, at 5:00 it closes.
  clock_.advance(30min);
  tick();
  EXPECT_EQ(item(s.id).state, State::running);
  manager_->send(sid, "go on");
  ASSERT_TRUE(wait_status(sid, Status::ready));
  tick();  // idle again from here
  clock_.advance(4min + 59s);
  tick();
  EXPECT_EQ(item(s.id).state, State::running);
  clock_.advance(1s);
  tick();
  EXPECT_EQ(item(s.id).state, State::done);
  EXPECT_EQ(item(s.id).note, std::nullopt);
}

TEST_F(Scheduler, AStartThatFailsClosesItsTabAndSaysWhy) {
  struct Case {
    std::string name;
    std::optional<std::string> claude;  // none: the fake
    bool untrusted;                     // the folder-trust question holds the tab
    bool in_home;                       // the home-folder question holds the tab
    bool refuse;
    std::string error;
    Mode mode = Mode::chat;
  };
  // In a terminal, an agent that reads keys but never shows what it is typed.
  write_script(bin() / "deaf-claude", "stty raw -echo\nexec cat >/dev/null\n");
  set_typing_limits(5s, 2s);
  const std::vector<Case> cases = {
      {"never ready", std::nullopt, true, false, false, "the session was not ready within two minutes"},
      {"home folder", std::nullopt, false, true, false, "the session was not ready within two minutes"},
      {"exits", (fs::path("/") / "nowhere" / "claude").string(), false, false, false,
       "the session ended before it was ready"},
      {"refuses the prompt", std::nullopt, false, false, true, "the agent took no input"},
      {"never shows the prompt", (bin() / "deaf-claude").string(), false, false, false,
       "the prompt did not show in the agent's input", Mode::terminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a manager and a scheduler of its own. The scheduler is reset so that the next
    // tick builds one on the new sessions; the store stays, with the ended schedules of earlier
    // cases in it.
    stop();
    manager_.reset();
    scheduler_.reset();
    open_fake(c.claude, c.mode);
    if (c.refuse) sessions_ = std::make_unique<Refusing>(*manager_);
    fs::path folder = c.in_home ? home() : work();
    if (c.untrusted) {
      folder = home() / ("untrusted-" + std::to_string(&c - cases.data()));
      fs::create_directories(folder);
    }
    const schedule::Schedule once = add("once", Repeat::once, std::nullopt, 1, folder);
    const auto started = clock_.steady();
    tick();
    schedule::Schedule after = item(once.id);
    EXPECT_EQ(after.state, State::failed);
    EXPECT_EQ(after.note, c.error);
    // A start that fails counts as a run, and the schedule keeps the id of its tab though the tab
    // is closed.
    EXPECT_EQ(after.runs, 1u);
    ASSERT_TRUE(after.session_id.has_value());
    EXPECT_EQ(status(*after.session_id), std::nullopt);
    // Waiting for a tab to be ready happens inside tick() through the clock's sleep, which moves
    // the fake clock instead of waiting. So the two-minute limit passes on that clock, over 120
    // seconds, without taking two real minutes.
    if (c.untrusted || c.in_home) {
      EXPECT_GT(clock_.steady() - started, 120s);
    } else {
      EXPECT_LT(clock_.steady() - started, 2s);
    }

    // The same failure for a repeating schedule: it does not end as failed but waits for its next
    // day, with the reason in the note.
    const schedule::Schedule daily = add("daily", Repeat::daily, "07:00", 1, folder);
    clock_.advance_to(at(*daily.start_at));
    tick();
    after = item(daily.id);
    EXPECT_EQ(after.state, State::pending);
    EXPECT_EQ(after.note, "Did not start: " + c.error + ". The next run is scheduled");
    // The next day at 07:00 local time.
    const std::tm first = clock_.local(at(*daily.start_at));
    const std::tm next = clock_.local(at(after.start_at.value_or("")));
    EXPECT_EQ(next.tm_hour * 60 + next.tm_min, 7 * 60);
    EXPECT_EQ(next.tm_yday, first.tm_yday + 1);
    // Otherwise the daily schedule would come due in the later cases and run there too.
    store().cancel(daily.id, {});
  }
  EXPECT_TRUE(prompts().empty());
  set_typing_limits(60s, 10s);
}

TEST_F(Scheduler, CancellingAPendingOnceScheduleKeepsItFromStartingAndARunningOneClosesItsTab) {
  open_fake();
  const schedule::Schedule waiting = add("later");
  EXPECT_EQ(store().cancel(waiting.id, {}).note, "Cancelled");
  const schedule::Schedule running = add("now");
  const std::string sid = run_to_idle(running.id);
  EXPECT_EQ(item(waiting.id).state, State::done);
  EXPECT_EQ(item(waiting.id).session_id, std::nullopt);

  store().cancel(running.id, [&](const std::string& id) { manager_->close(id); });
  EXPECT_EQ(status(sid), std::nullopt);
  // Until this tick the schedule is still running. The tick finds the tab gone and, as the
  // schedule runs once, ends it without a note; a repeating one gets a note and a next run.
  tick();
  EXPECT_EQ(item(running.id).state, State::done);
  EXPECT_EQ(item(running.id).note, std::nullopt);
  EXPECT_EQ(prompts(), std::vector<std::string>{"now"});
}

TEST_F(Scheduler, SwitchedOffItStartsNothingButStillClosesIdleSessions) {
  open_fake();
  const schedule::Schedule first = add("first");
  const std::string sid = run_to_idle(first.id);
  schedule::Settings off;
  off.enabled = false;
  store().save_settings(off);
  const schedule::Schedule second = add("second");
  // Starts the idle minute of the first session. The second schedule is due and a place is free,
  // so only the switch holds it back.
  tick();
  clock_.advance(1min);
  tick();
  EXPECT_EQ(item(first.id).state, State::done);
  EXPECT_EQ(status(sid), std::nullopt);
  clock_.advance(1h);
  tick();
  EXPECT_EQ(item(second.id).state, State::pending);

  off.enabled = true;
  store().save_settings(off);
  // The second schedule has been due for over an hour by now; a start held back by the switch is
  // made up and not dropped.
  tick();
  EXPECT_EQ(item(second.id).state, State::running);
}

TEST_F(Scheduler, AfterARestartARunningScheduleIsClosedOnceItsRestoredTabWasIdleLongEnough) {
  open_fake();
  const schedule::Schedule s = add("before the restart", Repeat::daily, "07:00", 2);
  clock_.advance(10s);
  const std::string sid = run_to_idle(s.id);
  tick();

  // The desktop ends and starts again: the tab comes back stopped, the list from the file.
  stop();
  manager_.reset();
  // The scheduler goes before the store it uses. The store is reset too, so the list has to come
  // from the file.
  scheduler_.reset();
  store_.reset();
  open_fake();
  ASSERT_EQ(status(sid), Status::stopped);
  EXPECT_EQ(item(s.id).state, State::running);
  // Longer than the two idle minutes, yet the next tick does not close the tab, because the new
  // scheduler first sees it idle then. Two minutes later it does. A stopped tab counts as idle
  // like a ready one.
  clock_.advance(30min);
  tick();  // the idle time counts from here
  EXPECT_EQ(item(s.id).state, State::running);
  clock_.advance(2min);
  tick();
  EXPECT_EQ(item(s.id).state, State::pending);
  EXPECT_EQ(item(s.id).note, "Closed after 2 idle minutes. The next run is scheduled");
  EXPECT_EQ(status(sid), std::nullopt);
}

}  // namespace
