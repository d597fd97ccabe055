// The attention notifier, the session-event sink, status telemetry and the
// broadcast channel, with a session manager of the test's own.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notify/notify.hpp"
#include "notify/session_events.hpp"
#include "tr_core/base/broadcast.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_test.hpp"

namespace {
namespace notify_test {

using namespace std::chrono_literals;
using tr_core::json::Value;
using tr_desktop_lib::SessionEventSink;
using namespace tr_desktop_lib::notify;
namespace broadcast = tr_core::broadcast;
namespace telemetry = tr_desktop_lib::telemetry;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Characters (Unicode scalar values) of valid UTF-8 text.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(NotifyTest, BodiesAreCleanedToOneLineOf240Characters) {
  // One short of the limit, so that the ellipsis makes the 240th character.
  const std::string x239 = repeat("x", 239);
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"  Run the\n\n tests?\t(y/n)\r\n", "Run the tests? (y/n)"},
      {"a\u3000b\u00a0\u00a0c\u2028d", "a b c d"},
      {repeat("x", 240), repeat("x", 240)},
      {repeat("x", 300), x239 + "\u2026"},
      {repeat("\u00e9", 241), repeat("\u00e9", 239) + "\u2026"},
      {x239 + " y", x239 + "\u2026"},                 // the blank is the 240th character
      {repeat("ab ", 80), repeat("ab ", 79) + "ab"},  // the end's blank goes: 239 characters
      {" \n\t ", ""},
  };
  for (const auto& c : cases) {
    std::string got = clean_body(c.body);
    EXPECT_EQ(got, c.want) << c.body;
    // Holds for the cut bodies too, since the ellipsis counts towards the limit.
    EXPECT_LE(chars(got), kMaxBody);
  }
}

// Builds a pending request with an empty object as its input, so a case names only what differs.
PermissionRequest request(std::string tool, std::optional<std::string> description, Value input = Value::object(),
                          bool decided = false) {
  return PermissionRequest{std::move(tool), std::move(description), std::move(input), decided};
}

TEST(NotifyTest, WaitingBodyComesFromTheQuestionOrThePendingRequest) {
  // This session shows no prompt, so the body has to come from the requests.
  const SessionView plain{"s1", "api", std::nullopt};
  // Two questions, of which only the first may appear in the body.
  const Value questions = {{"questions", Value::array({{{"question", "Which database?"}}, {{"question", "Later"}}})}};
  struct Case {
    const char* name;
    SessionView session;
    std::optional<std::vector<PermissionRequest>> requests;
    std::string want;
  };
  // The prompt on the screen comes first, then the newest request not yet decided, then a fixed
  // sentence. Requests run from oldest to newest: with Read pending and Bash decided after it,
  // Read is named. AskUserQuestion gives its first question if that is text, and otherwise falls
  // back to the form of any other tool.
  const Case cases[] = {
      {"question and detail",
       {"s1", "api", Prompt{"Apply this edit?", "src/main.rs"}},
       {},
       "Apply this edit? src/main.rs"},
      {"question alone", {"s1", "api", Prompt{"Apply this edit?", ""}}, {}, "Apply this edit?"},
      {"prompt wins over requests", {"s1", "api", Prompt{"Go on?", ""}}, {{request("Bash", "ls")}}, "Go on?"},
      {"tool and description", plain, {{request("Bash", "run ls")}}, "Allow Bash: run ls?"},
      {"tool alone", plain, {{request("Write", std::nullopt)}}, "Allow Write?"},
      {"decided newest skipped",
       plain,
       {{request("Read", std::nullopt), request("Bash", "rm", Value::object(), true)}},
       "Allow Read?"},
      {"newest undecided wins",
       plain,
       {{request("Read", std::nullopt), request("Edit", "a.txt")}},
       "Allow Edit: a.txt?"},
      {"ask user question", plain, {{request("AskUserQuestion", "ignored", questions)}}, "Which database?"},
      {"ask user question, empty list",
       plain,
       {{request("AskUserQuestion", "pick", {{"questions", Value::array()}})}},
       "Allow AskUserQuestion: pick?"},
      {"ask user question, none", plain, {{request("AskUserQuestion", std::nullopt)}}, "Allow AskUserQuestion?"},
      {"ask user question, not text",
       plain,
       {{request("AskUserQuestion", std::nullopt, {{"questions", Value::array({{{"question", 3}}})}})}},
       "Allow AskUserQuestion?"},
      {"all decided", plain, {{request("Bash", "ls", Value::object(), true)}}, "Claude is waiting for your answer."},
      {"no requests", plain, {{}}, "Claude is waiting for your answer."},
      {"unreadable log", plain, std::nullopt, "Claude is waiting for your answer."},
  };
  for (const auto& c : cases) EXPECT_EQ(waiting_body(c.session, c.requests), c.want) << c.name;
}

// A session manager with fixed sessions and chat logs.
class FakeSessions : public Sessions {
 public:
  std::vector<SessionView> sessions;
  std::map<std::string, std::vector<PermissionRequest>> logs;  // a session without one cannot be read
  // Returns a copy, so a caller keeps nothing that points into the list.
  std::optional<SessionView> find(const std::string& id) const override {
    for (const auto& s : sessions)
      if (s.id == id) return s;
    return std::nullopt;
  }
  std::vector<PermissionRequest> permission_requests(const std::string& id) const override {
    auto it = logs.find(id);
    // A missing entry stands for a log that cannot be read, which is different from an entry with
    // no requests in it.
    if (it == logs.end()) throw tr_core::Error("no chat log");
    return it->second;
  }
};

// A notifier with recorded outlets and a clock the test moves.
struct Rig {
  // With no value for focused the focus outlet stays unset, as on a desktop that offers no such
  // query. The callbacks hold this, so a Rig has to stay where it was built.
  explicit Rig(std::optional<bool> focused = false) {
    Outlets outlets;
    outlets.emit = [this](const Event& e) {
      // observe delivers its notice from a thread of its own, so the recorded lists need the lock.
      std::lock_guard<std::mutex> guard(mutex);
      emitted.push_back(e.dump());
    };
    if (focused) outlets.main_focused = [v = *focused] { return v; };
    outlets.show = [this](const std::string& title, const std::string& text) {
      std::lock_guard<std::mutex> guard(mutex);
      shown.emplace_back(title, text);
    };
    // Time stands still until a case moves the clock, which lets the windows be tested to the
    // second without waiting.
    outlets.now = [this] { return Clock::time_point(std::chrono::seconds(clock.load())); };
    notifier = Notifier::create(std::move(outlets), sender);
    // s1 has no prompt and takes its text from the log; s2 has one that is used directly.
    sessions->sessions = {{"s1", "api", std::nullopt}, {"s2", "web", Prompt{"Run npm test?", "in web/"}}};
    notifier->set_sessions(sessions);
  }
  // Takes the same lock as the outlet that fills the list.
  std::size_t emitted_count() {
    std::lock_guard<std::mutex> guard(mutex);
    return emitted.size();
  }

  std::atomic<long> clock{1000};
  std::mutex mutex;
  std::vector<std::string> emitted;
  std::vector<std::pair<std::string, std::string>> shown;
  // Has to come before phones, which subscribes to it while the members are being built and so
  // misses no later notice.
  tr_core::broadcast::Sender<Event> sender = tr_core::broadcast::channel<Event>(16);
  tr_core::broadcast::Receiver<Event> phones = sender.subscribe();
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  // Declared last and so released first, while the lists and the lock its callbacks reach are
  // still there.
  std::shared_ptr<Notifier> notifier;
};

TEST(NotifyTest, NoticeGoesToPagePhonesAndSystemWithItsFieldsInOrder) {
  Rig rig;
  EXPECT_TRUE(rig.notifier->notify({"s1", "api", std::nullopt}, "api needs you", "Allow  Bash:\n ls?", "waiting"));
  // The exact text fixes the order of the fields as well as their values. The body has already
  // been cleaned to one line.
  const std::string want =
      R"({"type":"notify","id":"s1","title":"api needs you","body":"Allow Bash: ls?","reason":"waiting","at_mac":false})";
  ASSERT_EQ(rig.emitted.size(), 1u);
  EXPECT_EQ(rig.emitted[0], want);
  auto got = rig.phones.try_recv();
  // A receive can also report lost values or the end of the channel, so the kind is checked before
  // the event is taken out.
  ASSERT_TRUE(got && std::holds_alternative<Event>(*got));
  EXPECT_EQ(std::get<Event>(*got).dump(), want);
  ASSERT_EQ(rig.shown.size(), 1u);
  // The system notification gets the cleaned body too, not the text passed in.
  EXPECT_EQ(rig.shown[0], (std::pair<std::string, std::string>{"api needs you", "Allow Bash: ls?"}));
}

TEST(NotifyTest, FocusDecidesTheSystemNotificationUnlessAsked) {
  struct Case {
    std::optional<bool> focused;  // none: the desktop gives no focus query
    const char* reason;
    bool at_mac;
    bool shown;
  };
  // A waiting notice is shown by the system only when the window is not in front; an asked one is
  // shown either way. No focus query counts as not focused. at_mac reports the focus itself, so it
  // is true in both focused rows.
  const Case cases[] = {
      {true, "waiting", true, false}, {false, "waiting", false, true}, {std::nullopt, "waiting", false, true},
      {true, "asked", true, true},    {false, "asked", false, true},
  };
  for (const auto& c : cases) {
    Rig rig(c.focused);
    ASSERT_TRUE(rig.notifier->notify({"s1", "api", std::nullopt}, "t", "b", c.reason));
    ASSERT_EQ(rig.emitted.size(), 1u);
    EXPECT_EQ(Value::parse(rig.emitted[0])["at_mac"], c.at_mac) << c.reason;
    EXPECT_EQ(rig.shown.size(), c.shown ? 1u : 0u) << c.reason << " focused " << c.focused.value_or(false);
  }
}

TEST(NotifyTest, FailingOutletsNeverFailTheNotice) {
  Outlets outlets;
  // The page is only one of the outlets: although it throws, the phone still gets the event and
  // notify still reports success.
  outlets.emit = [](const Event&) { throw std::runtime_error("page gone"); };
  outlets.main_focused = []() -> bool { throw std::runtime_error("no window"); };
  std::atomic<int> shows{0};
  outlets.show = [&](const std::string&, const std::string&) {
    // Counted before the throw, so the test can tell that the outlet was reached.
    ++shows;
    throw tr_core::Error("no notification server");
  };
  auto sender = tr_core::broadcast::channel<Event>(4);
  auto phones = sender.subscribe();
  auto notifier = Notifier::create(std::move(outlets), sender);
  EXPECT_TRUE(notifier->notify({"s1", "api", std::nullopt}, "t", "b", "waiting"));
  EXPECT_EQ(shows.load(), 1);  // the focus query failed: at_mac is false
  auto got = phones.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<Event>(*got));
  EXPECT_EQ(std::get<Event>(*got)["at_mac"], false);
}

TEST(NotifyTest, RepeatsAreSuppressedWithinTheirWindows) {
  // One notice at a moment of the clock, and whether it should go out.
  struct Step {
    long at;  // seconds on the test's clock
    const char* id;
    const char* body;
    const char* reason;
    bool sent;
  };
  // Steps of a case share one notifier, so the earlier ones decide the later. The same text of a
  // session is held back for 120 s: refused at 119, sent at 120. An asked notice is also refused
  // within 5 s of any notice of its session, whatever its text; a waiting notice with new text is
  // not.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the last case the refusal at 100 must not restart the window: counted from 0 the notice at
  // 120 goes out, counted from 100 it would be only 20 s old. Texts are compared after cleaning,
  // so `Go  on?` with a line break equals `Go on?`. A clock set back from 100 to 50 still counts
  // as inside the window.
  const Case cases[] = {
      {"same text within 119 s", {{0, "s1", "Go on?", "waiting", true}, {119, "s1", "Go  on?\n", "waiting", false}}},
      {"same text after 120 s",
       {{0, "s1", "Go on?", "waiting", true},
        {119, "s1", "Go on?", "waiting", false},
        {120, "s1", "Go on?", "waiting", true}}},
      {"different text", {{0, "s1", "Go on?", "waiting", true}, {1, "s1", "Stop?", "waiting", true}}},
      {"other session", {{0, "s1", "Go on?", "waiting", true}, {0, "s2", "Go on?", "waiting", true}}},
      {"asked within 4 s, other text",
       {{0, "s1", "Build done", "asked", true}, {4, "s1", "Tests done", "asked", false}}},
      {"asked at 5 s", {{0, "s1", "Build done", "asked", true}, {5, "s1", "Tests done", "asked", true}}},
      {"asked after a waiting notice", {{0, "s1", "Go on?", "waiting", true}, {3, "s1", "Done", "asked", false}}},
      {"waiting after an asked notice", {{0, "s1", "Done", "asked", true}, {3, "s1", "Go on?", "waiting", true}}},
      {"clock went backwards", {{100, "s1", "Go on?", "waiting", true}, {50, "s1", "Go on?", "waiting", false}}},
      {"suppressed notice keeps the first instant",
       {{0, "s1", "Go on?", "waiting", true},
        {100, "s1", "Go on?", "waiting", false},
        {120, "s1", "Go on?", "waiting", true}}},
  };
  for (const auto& c : cases) {
    // A new notifier, so nothing remembered from another case can hold back a step.
    Rig rig;
    std::size_t sent = 0;
    for (const auto& s : c.steps) {
      // Offsets count from 1000, the value the Rig's clock starts at.
      rig.clock = 1000 + s.at;
      EXPECT_EQ(rig.notifier->notify({s.id, "api", std::nullopt}, "t", s.body, s.reason), s.sent)
          << c.name << " at " << s.at;
      // Adds one for a notice that should go out and nothing for a refused one.
      sent += s.sent;
    }
    // A refused notice must not reach the page either, whatever notify returned.
    EXPECT_EQ(rig.emitted.size(), sent) << c.name;
  }
}

// Success gives an empty text, so one comparison covers both outcomes. Only tr_core::Error is
// turned into text.
std::string ask_error(Notifier& n, const std::string& id, const std::optional<std::string>& title,
                      const std::string& msg) {
  try {
    n.ask(id, title, msg);
    return "";
  } catch (const tr_core::Error& e) {
    return e.chain();
  }
}

TEST(NotifyTest, AskChecksTheSessionTheMessageAndRepeats) {
  {
    // No session manager yet.
    auto notifier = Notifier::create({}, tr_core::broadcast::channel<Event>(4));
    // A notifier without a session manager answers just like one that does not know the session.
    EXPECT_EQ(ask_error(*notifier, "s1", std::nullopt, "hi"), "no Tallowreach session s1 is running here");
  }
  Rig rig;
  EXPECT_EQ(ask_error(*rig.notifier, "s9", std::nullopt, "hi"), "no Tallowreach session s9 is running here");
  // A message of nothing but blanks is empty once it is cleaned.
  EXPECT_EQ(ask_error(*rig.notifier, "s1", std::nullopt, " \n\t "), "empty message");
  // Neither refusal let anything out to the page.
  EXPECT_EQ(rig.emitted_count(), 0u);

  EXPECT_EQ(ask_error(*rig.notifier, "s1", std::string("   "), "  Build is green\n"), "");
  ASSERT_EQ(rig.emitted.size(), 1u);
  auto first = Value::parse(rig.emitted[0]);
  EXPECT_EQ(first["title"], "api");  // a blank title gives the session's
  EXPECT_EQ(first["body"], "Build is green");
  EXPECT_EQ(first["reason"], "asked");

  // Four seconds after the first notice is still inside the window for asked ones, although title
  // and text are new.
  rig.clock += 4;
  EXPECT_EQ(ask_error(*rig.notifier, "s1", std::string("Deploy"), "something else"),
            "the same notification was just sent");
  // Now five seconds have passed since the notice that was sent. The refused one in between does
  // not count, or this would still be too early.
  rig.clock += 1;
  // The blanks around the title are taken off, as the check of the emitted title shows.
  EXPECT_EQ(ask_error(*rig.notifier, "s1", std::string(" Deploy "), "something else"), "");
  ASSERT_EQ(rig.emitted.size(), 2u);
  EXPECT_EQ(Value::parse(rig.emitted[1])["title"], "Deploy");
  // The Rig's window is not focused and both notices were asked for, so both were shown by the
  // system.
  EXPECT_EQ(rig.shown.size(), 2u);
}

TEST(NotifyTest, TheSessionManagerIsSetOnce) {
  Rig rig;
  auto other = std::make_shared<FakeSessions>();
  other->sessions = {{"x1", "other", std::nullopt}};
  // The second call is ignored without an error: the sessions of the first manager stay known, and
  // those of the second are not found.
  rig.notifier->set_sessions(other);
  EXPECT_TRUE(rig.notifier->session("s1"));
  EXPECT_FALSE(rig.notifier->session("x1"));
}

// Runs one attention check and waits for its thread to end.
void observe_and_wait(Notifier& n, const std::string& id) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  n.observe(id, [&] {
    // The flag is set and the signal given under the lock, so the waiting side cannot return and
    // destroy m and cv in the middle of it.
    std::lock_guard<std::mutex> guard(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  // Waits on the flag, not just the signal, so a check that ends before the wait begins is not
  // missed.
  cv.wait(lock, [&] { return done; });
}

TEST(NotifyTest, ObserverComposesOneWaitingNotice) {
  struct Case {
    const char* id;
    std::optional<std::vector<PermissionRequest>> log;  // none: unreadable
    std::string title;
    std::string body;
  };
  // The prompt of s2 is enough by itself, so its unreadable log does no harm. s1 has no prompt:
  // with a log it names the pending tool, without one it gets the fixed sentence.
  const Case cases[] = {
      {"s2", std::nullopt, "web needs you", "Run npm test? in web/"},
      {"s1", std::vector<PermissionRequest>{request("Bash", "npm install")}, "api needs you",
       "Allow Bash: npm install?"},
      {"s1", std::nullopt, "api needs you", "Claude is waiting for your answer."},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Left out when the case has no log, which makes the fake manager throw.
    if (c.log) rig.sessions->logs[c.id] = *c.log;
    observe_and_wait(*rig.notifier, c.id);
    auto got = rig.phones.try_recv();
    ASSERT_TRUE(got && std::holds_alternative<Event>(*got)) << c.id;
    const Event& e = std::get<Event>(*got);
    EXPECT_EQ(e["title"], c.title);
    EXPECT_EQ(e["body"], c.body);
    EXPECT_EQ(e["reason"], "waiting");
    // The queue is empty after the first event, so one check sends one notice.
    EXPECT_FALSE(rig.phones.try_recv());
  }
}

TEST(NotifyTest, ObserverSendsNothingWithoutTheSession) {
  Rig rig;
  // The completion callback runs even when there is no session to report on; otherwise this call
  // would wait forever.
  observe_and_wait(*rig.notifier, "gone");
  EXPECT_FALSE(rig.phones.try_recv());

  auto sender = tr_core::broadcast::channel<Event>(4);
  auto phones = sender.subscribe();
  std::atomic<int> emitted{0};
  // Only the page outlet is given; the other three stay empty.
  auto unset = Notifier::create({[&](const Event&) { ++emitted; }, {}, {}, {}}, sender);
  observe_and_wait(*unset, "s1");  // no session manager yet
  EXPECT_FALSE(phones.try_recv());
  EXPECT_EQ(emitted.load(), 0);
}

// Shapes the event as a session manager reports it. Members keep the order in which they are set
// here, which the comparison of dumped text further down relies on.
Event status(const std::string& id, const std::string& s) {
  Event e;
  e["type"] = "status";
  e["id"] = id;
  e["status"] = s;
  e["mode"] = "chat";
  return e;
}

TEST(SessionEventsTest, OnlyAWaitingStatusStartsAnObserver) {
  tr_test::TempDir home;
  auto sender = tr_core::broadcast::channel<Event>(8);
  std::vector<std::string> observed;
  // The page outlet is left empty, so the observer callback is all that this test can see.
  SessionEventSink sink(
      tr_core::Home::at(home.path()), [&](const std::string& id) { observed.push_back(id); }, {}, sender);
  for (const char* s : {"busy", "ready", "starting", "stopped", "exited", "waiting"}) sink(status("obs-a", s));
  // Carries the status waiting but is of another type, so it must not start an observer. Both
  // members have to match.
  Event prompt;
  prompt["type"] = "prompt";
  prompt["id"] = "obs-b";
  prompt["status"] = "waiting";
  sink(prompt);
  sink(status("obs-c", "waiting"));
  // obs-a appears once, for the last of its six statuses.
  EXPECT_EQ(observed, (std::vector<std::string>{"obs-a", "obs-c"}));
}

TEST(SessionEventsTest, EveryEventReachesThePageAndThePhonesInOrder) {
  tr_test::TempDir home;
  auto sender = tr_core::broadcast::channel<Event>(8);
  std::vector<std::string> page;
  SessionEventSink sink(
      tr_core::Home::at(home.path()), {}, [&](const Event& e) { page.push_back(e.dump()); }, sender);
  Event pty;
  pty["type"] = "pty";
  pty["id"] = "order-1";
  pty["offset"] = 0;
  pty["data"] = "aGk=";
  // Sent before the subscription below, so the phone must not receive it later.
  sink(pty);  // no phone connected: the page still gets it
  auto phones = sender.subscribe();
  sink(status("order-1", "busy"));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0], R"({"type":"pty","id":"order-1","offset":0,"data":"aGk="})");
  EXPECT_EQ(page[1], R"({"type":"status","id":"order-1","status":"busy","mode":"chat"})");
  auto got = phones.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<Event>(*got));
  // Page and phone are given the same event, member for member.
  EXPECT_EQ(std::get<Event>(*got).dump(), page[1]);
  EXPECT_FALSE(phones.try_recv());
}

// The outbox's events as "name outcome" texts.
std::vector<std::string> outbox(const std::filesystem::path& home) {
  std::vector<std::string> out;
  for (const auto& line : tr_core::telemetry::pending_in(home)) {
    auto v = Value::parse(line);
    // The properties are stored as JSON text inside the JSON line, so they have to be parsed a
    // second time.
    auto props = Value::parse(v["ep"].get<std::string>());
    // session_started has no outcome and appears as the bare name; turn_finished appears as
    // `turn_finished done` or `turn_finished exited`.
    out.push_back(v["e"].get<std::string>() +
                  (props.contains("outcome") ? " " + props["outcome"].get<std::string>() : ""));
  }
  return out;
}

TEST(SessionEventsTest, StatusChangesRecordUsageTelemetry) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    std::vector<std::string> want;
  };
  // busy or waiting opens a turn; the next ready or exited closes it, and that closing is what
  // gets recorded. So busy, waiting, ready is one turn, and ready or exited with no turn open
  // records nothing. After exited the session is forgotten, so a later ready has nothing to close.
  const Case cases[] = {
      {"busy then ready", {"busy", "ready"}, {"turn_finished done"}},
      {"waiting then ready", {"waiting", "ready"}, {"turn_finished done"}},
      {"waiting then exited", {"waiting", "exited"}, {"turn_finished exited"}},
      {"busy then exited", {"busy", "exited"}, {"turn_finished exited"}},
      {"ready then exited", {"ready", "exited"}, {}},
      {"exited unknown", {"exited"}, {}},
      {"ready first", {"ready"}, {}},
      {"every starting", {"starting", "ready", "starting"}, {"session_started", "session_started"}},
      {"a whole turn", {"starting", "ready", "busy", "waiting", "ready"}, {"session_started", "turn_finished done"}},
      {"exited forgets", {"busy", "exited", "ready"}, {"turn_finished exited"}},
  };
  tr_core::telemetry::set_counting(true);
  for (const auto& c : cases) {
    // A new folder keeps the outbox of one case apart from the others, and the new table below
    // starts with no statuses remembered.
    tr_test::TempDir dir;
    auto home = tr_core::Home::at(dir.path());
    telemetry::StatusTable table;
    for (const auto& s : c.statuses) table.update(home, status("t1", s));
    EXPECT_EQ(outbox(dir.path()), c.want) << c.name;
  }
}

TEST(SessionEventsTest, SinkRecordsTelemetryPerSession) {
  tr_core::telemetry::set_counting(true);
  tr_test::TempDir dir;
  auto home = tr_core::Home::at(dir.path());
  SessionEventSink sink(home, {}, {}, tr_core::broadcast::channel<Event>(4));
  // Only sink-a has a turn open. The two sessions are interleaved to show that their statuses are
  // kept apart: the ready of sink-b must not close the turn of sink-a.
  sink(status("sink-a", "busy"));
  sink(status("sink-b", "ready"));
  Event title;
  title["type"] = "title";
  title["id"] = "sink-a";
  // The word ready is here a title and not a status, so it closes nothing.
  title["title"] = "ready";
  sink(title);
  sink(status("sink-a", "ready"));
  sink(status("sink-b", "exited"));
  // One turn only: sink-b went from ready to exited and so never had one open.
  EXPECT_EQ(outbox(dir.path()), (std::vector<std::string>{"turn_finished done"}));
}

TEST(SessionEventsTest, SetupWiresTheSinkToTheNotifier) {
  tr_test::TempDir dir;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> page;
  Outlets outlets;
  outlets.emit = [&](const Event& e) {
    // Called both from the sink's caller and from the observer thread.
    std::lock_guard<std::mutex> guard(m);
    page.push_back(e["type"].get<std::string>());
    cv.notify_all();
  };
  auto events = tr_desktop_lib::sessions::setup(tr_core::Home::at(dir.path()), outlets);
  auto sessions = std::make_shared<FakeSessions>();
  // The prompt gives the notice its text, so no chat log is needed.
  sessions->sessions = {{"w1", "api", Prompt{"Proceed?", ""}}};
  events.notifier->set_sessions(sessions);
  auto phones = events.sender.subscribe();
  events.sink(status("w1", "waiting"));
  {
    // The observer thread runs beside the sink: the two may arrive in either order.
    std::unique_lock<std::mutex> lock(m);
    // Has no time limit: if one of the two events never came, the test would hang here instead of
    // failing.
    cv.wait(lock, [&] { return page.size() == 2; });
    std::sort(page.begin(), page.end());
    EXPECT_EQ(page, (std::vector<std::string>{"notify", "status"}));
  }
  // Stored by type, since the phone may see the two in either order as well.
  std::map<std::string, Event> sent;
  for (int i = 0; i < 2; ++i) {
    // The waiting form of receive is used because an event may reach the page before it reaches
    // the channel.
    auto got = phones.recv();
    ASSERT_TRUE(std::holds_alternative<Event>(got));
    sent[std::get<Event>(got)["type"].get<std::string>()] = std::get<Event>(got);
  }
  EXPECT_EQ(sent["notify"]["title"], "api needs you");
  EXPECT_EQ(sent["notify"]["body"], "Proceed?");
  EXPECT_EQ(sent["status"]["status"], "waiting");
}

TEST(BroadcastTest, SlowReceiverLosesTheOldestAndIsTold) {
  auto sender = tr_core::broadcast::channel<int>(4);
  auto rx = sender.subscribe();
  // Two more than the channel holds: 1 and 2 are pushed out, 3 to 6 remain. Sending goes on
  // succeeding, so a slow receiver does not hold up the sender.
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(sender.send(i));
  auto first = rx.recv();
  ASSERT_TRUE(std::holds_alternative<tr_core::broadcast::Lagged>(first));
  // The loss is reported once, with its count, ahead of the values that are left.
  EXPECT_EQ(std::get<tr_core::broadcast::Lagged>(first).missed, 2u);
  for (int want = 3; want <= 6; ++want) {
    auto got = rx.recv();
    ASSERT_TRUE(std::holds_alternative<int>(got));
    EXPECT_EQ(std::get<int>(got), want);
  }
  EXPECT_FALSE(rx.try_recv());
  sender.send(7);  // back in step after the resync
  auto got = rx.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<int>(*got));
  EXPECT_EQ(std::get<int>(*got), 7);
}

TEST(BroadcastTest, WithoutReceiversValuesAreDropped) {
  auto sender = tr_core::broadcast::channel<int>(4);
  // The result tells whether there was a receiver. The value is not kept for one that subscribes
  // later.
  EXPECT_FALSE(sender.send(1));
  {
    auto rx = sender.subscribe();
    // The count follows the receiver's lifetime: it ends with this block, so the next send finds
    // nobody again.
    EXPECT_EQ(sender.receiver_count(), 1u);
  }
  EXPECT_FALSE(sender.send(2));
  auto rx = sender.subscribe();
  EXPECT_FALSE(rx.try_recv());  // nothing from before it subscribed
  EXPECT_TRUE(sender.send(3));
  auto got = rx.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<int>(*got));
  EXPECT_EQ(std::get<int>(*got), 3);
}

TEST(BroadcastTest, ConcurrentSendersReachEveryReceiverInTheirOrder) {
  constexpr int kSenders = 4, kEach = 500;
  // Room for all 2000 values, so a receiver that reads nothing until the end still loses none and
  // the checks below cannot meet a gap report.
  auto sender = tr_core::broadcast::channel<int>(kSenders * kEach);
  auto a = sender.subscribe();
  auto b = sender.subscribe();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenders; ++t)
      threads.emplace_back([s = sender, t] {
        // Packs sender and position into one number: sender 2 at position 203 sends 2 * 500 + 203
        // = 1203.
        for (int i = 0; i < kEach; ++i) s.send(t * kEach + i);
      });
    // All values are in the channel before reading starts; try_recv does not wait, so an empty
    // answer then really means the end.
    for (auto& t : threads) t.join();
  }
  for (auto* rx : {&a, &b}) {
    // Starts at -1 so that position 0 of a sender counts as an increase.
    std::vector<int> last(kSenders, -1);
    int count = 0;
    while (auto got = rx->try_recv()) {
      ASSERT_TRUE(std::holds_alternative<int>(*got));
      int v = std::get<int>(*got);
      // Order is promised per sender only; values of different senders may be mixed. 1203 is
      // checked as position 203 against the last one seen from sender 2.
      EXPECT_GT(v % kEach, last[v / kEach]);
      last[v / kEach] = v % kEach;
      ++count;
    }
    // Positions rise strictly per sender, so there are no duplicates, and the full count then
    // means that none is missing.
    EXPECT_EQ(count, kSenders * kEach);
  }
}

TEST(BroadcastTest, ReceiverWaitsForAValueAndSeesTheEnd) {
  // Held by pointer so that the thread can destroy the only sender while the receiver lives on.
  auto sender = std::make_unique<tr_core::broadcast::Sender<int>>(tr_core::broadcast::channel<int>(4));
  auto rx = sender->subscribe();
  std::thread later([&] {
    sender->send(42);
    // Dropping the last sender closes the channel. The value sent just before must still be
    // delivered, and the end reported only after it.
    sender.reset();
  });
  auto got = rx.recv();
  // Joined before the assertion, which leaves the function when it fails; destroying a thread that
  // is still joinable would end the whole program.
  later.join();
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_EQ(std::get<int>(got), 42);
  EXPECT_TRUE(std::holds_alternative<tr_core::broadcast::Closed>(rx.recv()));
}

}  // namespace notify_test
}  // namespace
