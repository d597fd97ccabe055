// The session server over real connections: a paired phone's requests and events, refusals and revocation.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "byte_streams.hpp"
#include "server_fixture.hpp"
#include "tr_session/manager/api.hpp"

namespace remote_test {
namespace {

using namespace std::chrono_literals;
using tr_remote::server::LiveFeed;

// For hooks that have their answer at once. The value is set before the local promise goes, so the
// future stays usable after the return.
std::future<Value> ready(Value v) {
  std::promise<Value> p;
  p.set_value(std::move(v));
  return p.get_future();
}

// What a hook was called with.
struct Calls {
  // Hooks run on the server's side while the test thread waits for a reply or reads `seen`, so
  // both take this lock.
  std::mutex lock;
  std::vector<Value> seen;
  void add(std::string_view name, const Value& args) {
    std::lock_guard hold(lock);
    seen.push_back(Value{{"args", args}, {"name", name}});
  }
};

// Replies are compared as exact text. Keys are written in name order, so a success reads id, ok,
// value.
std::string reply_text(const Value& id, const Value& value) {
  return tr_core::json::write(Value{{"id", id}, {"ok", true}, {"value", value}});
}
// In name order a failure reads error, id, ok.
std::string failure_text(const Value& id, const std::string& error) {
  return tr_core::json::write(Value{{"error", error}, {"id", id}, {"ok", false}});
}

TEST_F(ServerTest, RequestsOfABareServerAreAnsweredAsTheProtocolSays) {
  // None of the optional parts is added, so requests for them have to be answered as being off.
  install(base());
  auto phone = connect();
  tr_session::Manager manager = *manager_;
  // The same call made directly on the manager gives the expected value, so the cases show that
  // the server adds only the envelope around it.
  const Value list = tr_session::api::dispatch(manager, "list", Value::object());
  struct Case {
    Value request;
    std::string reply;
  };
  // The id comes back as it was sent, be it a number, text or an object, and null when there was
  // none. Names are matched by exact case, and a name that is missing or no text reads as empty.
  // An optional part that is off says so in its own words, unlike a name that a phone may not use
  // at all.
  const std::vector<Case> cases = {
      {Value{{"id", 7}, {"name", "list"}}, reply_text(7, list)},
      {Value{{"id", "x"}, {"name", "list"}, {"args", Value::object()}}, reply_text("x", list)},
      {Value{{"name", "set_status"}}, failure_text(nullptr, "`set_status` is not available from a phone")},
      {Value{{"id", 1}, {"name", "LIST"}}, failure_text(1, "`LIST` is not available from a phone")},
      {Value{{"id", 2}, {"name", 5}}, failure_text(2, "`` is not available from a phone")},
      {Value{{"id", 3}}, failure_text(3, "`` is not available from a phone")},
      {Value{{"id", 4}, {"name", "teams"}}, failure_text(4, "teams are off on this desktop")},
      {Value{{"id", 4}, {"name", "team"}}, failure_text(4, "teams are off on this desktop")},
      {Value{{"id", 5}, {"name", "schedule"}}, failure_text(5, "scheduled sessions are off on this desktop")},
      {Value{{"id", 6}, {"name", "projects"}}, failure_text(6, "projects are off on this desktop")},
      {Value{{"id", 8}, {"name", "browse"}}, failure_text(8, "the microbrowser is off on this desktop")},
      {Value{{"id", 8}, {"name", "microbrowser_replay"}}, failure_text(8, "the microbrowser is off on this desktop")},
      {Value{{"id", 9}, {"name", "usage"}}, failure_text(9, "learning memory is off on this desktop")},
      {Value{{"id", 10}, {"name", "push_key"}}, failure_text(10, "this computer doesn't send web push")},
      {Value{{"id", 10}, {"name", "push_subscribe"}}, failure_text(10, "this computer doesn't send web push")},
      {Value{{"id", 11}, {"name", "remote_browser_ping"}},
       failure_text(11, "this computer doesn't drive remote browsers")},
      {Value{{"id", 11}, {"name", "remote_browser_attach"}},
       failure_text(11, "this computer doesn't drive remote browsers")},
      {Value{{"id", 12}, {"name", "set_mode"}, {"args", {{"mode", "fast"}}}},
       failure_text(12, "bad `mode`: unknown variant `fast`, expected `terminal` or `chat`")},
      {Value{{"id", 13}, {"name", "set_settings"}, {"args", {{"settings", "dark"}}}},
       failure_text(13, "missing `settings`")},
      {Value{{"id", 14}, {"name", "rename"}, {"args", {{"id", "nope"}, {"title", "t"}}}},
       failure_text(14, "no session nope")},
      {Value{{"id", {{"deep", {1, 2}}}}, {"name", "close"}, {"args", {{"id", "nope"}}}},
       failure_text(Value{{"deep", {1, 2}}}, "no session nope")},
  };
  // The cases share one connection, so this also shows that a failure does not end it.
  for (const auto& c : cases) EXPECT_EQ(phone.request_text(c.request), c.reply) << c.request.dump();

  // The targets depend on the machine, so the reply is checked by its fields and not as text. This
  // server was given no endpoint, which is why the address list is empty.
  const Value wake = phone.request(Value{{"id", 1}, {"name", "wake_info"}});
  EXPECT_EQ(wake["ok"], true);
  EXPECT_EQ(wake["value"]["addrs"], Value::array());
  EXPECT_TRUE(wake["value"].contains("targets"));
}

TEST_F(ServerTest, SetModeAndChatLogGoThroughTheSessionManager) {
  install(base());
  auto phone = connect();
  // The reply carries the settings and the sessions after the change. No session exists yet, so
  // the list is empty; the shell is created only after this check.
  const Value changed = phone.request(Value{{"id", 1}, {"name", "set_mode"}, {"args", {{"mode", "chat"}}}});
  ASSERT_EQ(changed["ok"], true) << changed.dump();
  // Looks at the manager itself, since a correct reply alone would not prove that the mode was
  // changed there.
  EXPECT_EQ(manager_->settings().mode, tr_session::Mode::chat);
  EXPECT_EQ(changed["value"]["settings"], tr_session::to_json(manager_->settings()));
  EXPECT_EQ(changed["value"]["sessions"], Value::array());

  auto session = manager_->create_shell(work().string());
  // A shell session has no chat, which gives an empty log and not a failure.
  EXPECT_EQ(phone.request_text(Value{{"id", 2}, {"name", "chat_log"}, {"args", {{"id", session.id}}}}),
            reply_text(2, Value{{"items", Value::array()}, {"truncated", false}}));
  // A missing id reads as empty text, so the message ends in a space.
  EXPECT_EQ(phone.request_text(Value{{"id", 3}, {"name", "chat_log"}}), failure_text(3, "no session "));
}

TEST_F(ServerTest, HooksGetTheirOperationNamesAndArguments) {
  // Shared with the hooks, because the fixture lets go of the installed server only after the test
  // body and its locals are gone.
  auto calls = std::make_shared<Calls>();
  auto hook = [calls](std::string_view name, const Value& args) {
    calls->add(name, args);
    return ready(Value{{"from", name}});
  };
  auto feed = std::make_shared<LiveFeed>();
  install(base()
              .with_team(hook)
              .with_scheduling(hook)
              .with_projects(hook)
              .with_memory([calls](std::string_view name, const Value& args) {
                // Recorded before the throw, so the failed memory_set can still be checked for the
                // arguments it got.
                calls->add(name, args);
                // The exception's text has to become the error of the reply, with the connection
                // left open for the cases after it.
                if (name == "memory_set") throw tr_core::Error("the ledger is busy");
                return Value{{"from", name}};
              })
              .with_microbrowser(feed, [calls](std::string name, Value args) {
                calls->add(name, args);
                return ready(Value{{"from", name}});
              }));
  auto phone = connect();
  struct Case {
    Value request;
    std::string reply;
    Value call;  // what the hook got
  };
  const Value a1{{"a", 1}};
  // There are two ways of passing a request on. `schedule` and `projects` are envelopes: the hook
  // gets the name and args found inside, where a missing args becomes null and a name that is no
  // text becomes empty. The others get the request's own name and args, where a missing args
  // becomes an empty object.
  const std::vector<Case> cases = {
      {Value{{"id", 1}, {"name", "schedule"}, {"args", {{"name", "list"}, {"args", a1}}}},
       reply_text(1, {{"from", "list"}}), Value{{"args", a1}, {"name", "list"}}},
      {Value{{"id", 2}, {"name", "schedule"}, {"args", {{"name", "list"}}}}, reply_text(2, {{"from", "list"}}),
       Value{{"args", nullptr}, {"name", "list"}}},
      {Value{{"id", 3}, {"name", "projects"}, {"args", {{"name", 4}, {"args", {1}}}}}, reply_text(3, {{"from", ""}}),
       Value{{"args", {1}}, {"name", ""}}},
      {Value{{"id", 4}, {"name", "teams"}, {"args", a1}}, reply_text(4, {{"from", "teams"}}),
       Value{{"args", a1}, {"name", "teams"}}},
      {Value{{"id", 5}, {"name", "team"}}, reply_text(5, {{"from", "team"}}),
       Value{{"args", Value::object()}, {"name", "team"}}},
      {Value{{"id", 6}, {"name", "knowledge"}, {"args", a1}}, reply_text(6, {{"from", "knowledge"}}),
       Value{{"args", a1}, {"name", "knowledge"}}},
      {Value{{"id", 7}, {"name", "memory_set"}}, failure_text(7, "the ledger is busy"),
       Value{{"args", Value::object()}, {"name", "memory_set"}}},
      {Value{{"id", 8}, {"name", "browse"}, {"args", {{"url", "http://x"}}}}, reply_text(8, {{"from", "browse"}}),
       Value{{"args", {{"url", "http://x"}}}, {"name", "browse"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phone.request_text(c.request), c.reply) << c.request.dump();
    // Taken only after the reply has come. The hook needs this lock to record its call, so holding
    // it during the request would block both sides. It is let go at the end of each round.
    std::lock_guard hold(calls->lock);
    ASSERT_FALSE(calls->seen.empty());
    EXPECT_EQ(calls->seen.back(), c.call);
  }
}

// A phone may name a team or library action itself: it reaches the team hook as the envelope would carry it, and
// what stays on this computer is refused before any hook runs.
TEST_F(ServerTest, AnActionNamedByItselfReachesThePartThatAnswersIt) {
  auto calls = std::make_shared<Calls>();
  auto hook = [calls](std::string_view name, const Value& args) {
    calls->add(name, args);
    return ready(Value{{"from", name}});
  };
  // The three parts share one recorder, so a refused action that reached any of them would show up
  // in the count.
  install(base().with_team(hook).with_projects(hook).with_scheduling(hook));
  auto phone = connect();
  const Value t{{"team", "t1"}};
  struct Case {
    Value request;
    std::string reply;
    Value call;  // what the hook got, or null when none may run
  };
  // Names starting with teams_ go to the hook as `teams` and library_search as `team`, with the
  // action's name and args wrapped inside: teams_sync arrives as name `teams` and args {name:
  // teams_sync, args: t}. The wrapped args are an empty object when the request has none.
  const std::vector<Case> cases = {
      {Value{{"id", 1}, {"name", "teams_sync"}, {"args", t}}, reply_text(1, {{"from", "teams"}}),
       Value{{"args", {{"args", t}, {"name", "teams_sync"}}}, {"name", "teams"}}},
      {Value{{"id", 2}, {"name", "teams_list"}}, reply_text(2, {{"from", "teams"}}),
       Value{{"args", {{"args", Value::object()}, {"name", "teams_list"}}}, {"name", "teams"}}},
      {Value{{"id", 3}, {"name", "library_search"}, {"args", {{"query", "x"}}}}, reply_text(3, {{"from", "team"}}),
       Value{{"args", {{"args", {{"query", "x"}}}, {"name", "library_search"}}}, {"name", "team"}}},
      {Value{{"id", 4}, {"name", "teams_forget"}, {"args", t}},
       failure_text(4, "`teams_forget` is not available from a phone"), nullptr},
      {Value{{"id", 5}, {"name", "teams_restore"}}, failure_text(5, "`teams_restore` is not available from a phone"),
       nullptr},
      {Value{{"id", 6}, {"name", "teams_backup_set"}},
       failure_text(6, "`teams_backup_set` is not available from a phone"), nullptr},
      {Value{{"id", 7}, {"name", "library_add"}}, failure_text(7, "`library_add` is not available from a phone"),
       nullptr},
      {Value{{"id", 8}, {"name", "add_goal"}}, failure_text(8, "`add_goal` is not available from a phone"), nullptr},
      {Value{{"id", 9}, {"name", "sync_now"}}, failure_text(9, "`sync_now` is not available from a phone"), nullptr},
  };
  for (const auto& c : cases) {
    // The count before the request is needed for the refused cases: the last recorded call would
    // look the same whether or not a hook had run.
    std::size_t before = 0;
    {
      // The block ends before the request is sent, because the hook takes the same lock.
      std::lock_guard hold(calls->lock);
      before = calls->seen.size();
    }
    EXPECT_EQ(phone.request_text(c.request), c.reply) << c.request.dump();
    std::lock_guard hold(calls->lock);
    if (c.call.is_null()) {
      EXPECT_EQ(calls->seen.size(), before) << c.request.dump();
    } else {
      // Exactly one more, so a request runs one hook once and not several.
      ASSERT_EQ(calls->seen.size(), before + 1) << c.request.dump();
      EXPECT_EQ(calls->seen.back(), c.call);
    }
  }
}

TEST_F(ServerTest, SessionEventsArriveButTerminalOutputNever) {
  install(base());
  auto phone = connect();
  // This server has no remote browsers, so the ping is answered with a failure. That serves as
  // well, since only the reply's arrival matters here.
  phone.request(Value{{"id", 1}, {"name", "remote_browser_ping"}});  // the forwarders run once it is answered
  // A second receiver on the same channel. It proves below that terminal output was really sent,
  // so that its absence on the phone means something.
  auto watch = events_.subscribe();
  events_.send(Ordered::parse(R"({"type":"pty","id":"s1","offset":0,"data":"aGk="})"));
  events_.send(Ordered::parse(R"({"type":"pty_reset","id":"s1"})"));
  events_.send(Ordered::parse(R"({"type":"status","id":"s1","status":"busy","mode":"chat"})"));
  // The first frame to arrive is the third event, so the two before it were held back. The text is
  // compared exactly: the keys keep the order in which they were sent and are not sorted.
  EXPECT_EQ(phone.next_text(), R"({"event":{"type":"status","id":"s1","status":"busy","mode":"chat"}})");

  // The manager's own events: the shell's output goes by as pty, the title change reaches the phone.
  auto session = manager_->create_shell(work().string());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool saw_pty = false;
  // The shell starts in its own time, so this polls until its first output is seen. Other events,
  // and a notice of lag, are passed over.
  while (!saw_pty && std::chrono::steady_clock::now() < deadline) {
    auto item = watch.try_recv();
    if (!item) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (auto* e = std::get_if<Ordered>(&*item)) saw_pty = (*e)["type"] == "pty";
  }
  ASSERT_TRUE(saw_pty);
  // Sent only after output was seen, so the title event comes later in the channel than that
  // output. Had the output been forwarded, the phone would meet it before the title.
  const Value renamed =
      phone.request(Value{{"id", 2}, {"name", "rename"}, {"args", {{"id", session.id}, {"title", "Build"}}}});
  ASSERT_EQ(renamed["ok"], true) << renamed.dump();
  // Events that came before the rename's reply were kept by the phone and are handed out first.
  // The title may come before or after the reply; either way the loop ends with it.
  for (;;) {
    const Value e = phone.next_event();
    ASSERT_NE(e["type"], "pty");
    ASSERT_NE(e["type"], "pty_reset");
    if (e["type"] == "title") {
      EXPECT_EQ(e["id"], session.id);
      EXPECT_EQ(e["title"], "Build");
      break;
    }
  }
}

TEST_F(ServerTest, AForwarderThatFellBehindSendsAResync) {
  // The installed server is only there for a live connection, which the trust check needs. The
  // forwarders under test are called directly on a second server and write to memory, so what they
  // send can be read back exactly.
  install(base());
  auto phone = connect();
  tr_remote::server::TrustCheck trust(phone.connection(), desktop_.node->trust(), phone_id());
  tr_test::RecordingSend wire;
  tr_remote::server::SendLock out(wire);
  const SessionServer server = base();
  // Sent before the forwarder starts: the receiver lags by three, then holds 3 to 6, the last one terminal output.
  auto tx = tr_core::broadcast::channel<Ordered>(4);
  auto rx = tx.subscribe();
  // Six status events and the pty below make seven in a channel of four, so numbers 0 to 2 are
  // lost.
  for (int i = 0; i < 6; ++i) tx.send(Ordered{{"type", "status"}, {"n", i}});
  tx.send(Ordered{{"type", "pty"}, {"n", 6}});
  { auto closing = std::move(tx); }
  // The stop token never asks for a stop, so the call returns because the sender was closed and
  // the events left were read. With the sender open it would wait here for more.
  server.forward_session_events(std::stop_token(), std::move(rx), trust, out);
  // Reads the recorded bytes back as frames, up to the end of what was written.
  tr_test::ScriptedRecv in({wire.all()}, tr_test::ScriptedRecv::End::finish);
  std::vector<std::string> frames;
  while (auto body = tr_sync::read_json_frame_body(in)) frames.emplace_back(body->begin(), body->end());
  // The loss of three events becomes a single resync, sent before the events that remain, and the
  // terminal output is left out as usual.
  EXPECT_EQ(frames,
            (std::vector<std::string>{R"({"event":{"type":"resync"}})", R"({"event":{"type":"status","n":3}})",
                                      R"({"event":{"type":"status","n":4}})", R"({"event":{"type":"status","n":5}})"}));

  // A channel of one: the step is lost to the frame sent after it, so this receiver lags by one.
  auto feed_tx = tr_core::broadcast::channel<Value>(1);
  auto feed_rx = feed_tx.subscribe();
  feed_tx.send(Value{{"type", "step"}});
  feed_tx.send(Value{{"type", "frame"}, {"run_id", 3}});
  { auto closing = std::move(feed_tx); }
  tr_test::RecordingSend feed_wire;
  tr_remote::server::SendLock feed_out(feed_wire);
  server.forward_live_feed(std::stop_token(), std::move(feed_rx), trust, feed_out);
  tr_test::ScriptedRecv feed_in({feed_wire.all()}, tr_test::ScriptedRecv::End::finish);
  std::vector<std::string> feed_frames;
  while (auto body = tr_sync::read_json_frame_body(feed_in)) feed_frames.emplace_back(body->begin(), body->end());
  // The resync is wrapped as a microbrowser event like the others of this feed, which tells it
  // apart from the resync of the session events above.
  EXPECT_EQ(feed_frames,
            (std::vector<std::string>{R"({"event":{"event":{"type":"resync"},"type":"microbrowser"}})",
                                      R"({"event":{"event":{"run_id":3,"type":"frame"},"type":"microbrowser"}})"}));
}

TEST_F(ServerTest, LiveFeedEventsArriveAndReplayReturnsTheBuffer) {
  auto feed = std::make_shared<LiveFeed>();
  install(base().with_microbrowser(feed, [](std::string, Value) { return ready(Value::object()); }));
  // Published before the phone connects, so it may reach the phone only through the replay.
  feed.get()->publish(Value{{"type", "run_start"}, {"run_id", 3}});
  auto phone = connect();
  // The reply shows that the forwarder has subscribed; a frame published earlier could pass by
  // without it.
  phone.request(Value{{"id", 1}, {"name", "remote_browser_ping"}});
  feed->publish(Value{{"type", "frame"}, {"run_id", 3}});
  // The frame is the first thing sent, so the earlier run_start was not pushed to the new
  // subscriber.
  EXPECT_EQ(phone.next_text(), R"({"event":{"event":{"run_id":3,"type":"frame"},"type":"microbrowser"}})");
  EXPECT_EQ(phone.request_text(Value{{"id", 2}, {"name", "microbrowser_replay"}}),
            R"({"id":2,"ok":true,"value":{"events":[{"run_id":3,"type":"run_start"},{"run_id":3,"type":"frame"}]}})");
}

// The phone's browser: attach, calls as events, results, and detaching when it goes.
TEST_F(ServerTest, RemoteBrowserRequests) {
  auto registry = tr_remote::browsers::RemoteBrowsers::create();
  install(base().with_remote_browsers(registry));
  auto phone = connect();
  EXPECT_EQ(phone.request_text(Value{{"id", 1}, {"name", "remote_browser_ping"}}), reply_text(1, Value::object()));
  // The name is only blanks, so the browser is listed as "Browser". Its id is the phone's own,
  // which the phone doesn't send.
  const Value attach{{"id", 2},
                     {"name", "remote_browser_attach"},
                     {"args", {{"name", "   "}, {"agent", "Chromium 140"}, {"features", {"cdp"}}}}};
  EXPECT_EQ(phone.request_text(attach), reply_text(2, Value{{"id", phone_id()}}));
  EXPECT_EQ(
      registry->list(),
      Value::array({Value{{"agent", "Chromium 140"}, {"features", {"cdp"}}, {"id", phone_id()}, {"name", "Browser"}}}));

  // call() blocks until a result comes, so it runs on another thread while this one plays the
  // phone's part.
  auto waiting = std::async(std::launch::async, [registry] {
    return registry->call(Value{{"action", "navigate"}, {"args", {{"url", "http://x"}}}});
  });
  const Value call = phone.next_event();
  EXPECT_EQ(call["type"], "browser_call");
  EXPECT_EQ(call["action"], "navigate");
  // The number ties a result to the call that waits for it, so the phone has to send it back
  // unchanged.
  const Value number = call["call"];
  struct Case {
    Value args;
    std::string reply;
  };
  // Only a whole number from 0 up counts as a call: a missing, negative, fractional or text one
  // gives the same error. 999 is well formed but nobody waits for it.
  const std::vector<Case> refused = {
      {Value{{"ok", true}}, failure_text(3, "missing `call`")},
      {Value{{"call", -1}, {"ok", true}}, failure_text(3, "missing `call`")},
      {Value{{"call", 1.5}, {"ok", true}}, failure_text(3, "missing `call`")},
      {Value{{"call", "1"}, {"ok", true}}, failure_text(3, "missing `call`")},
      {Value{{"call", 999}, {"ok", true}}, failure_text(3, "no such action waiting")},
  };
  for (const auto& c : refused) {
    // These refusals must leave the navigate call waiting; the proper result below still has to
    // find it.
    EXPECT_EQ(phone.request_text(Value{{"id", 3}, {"name", "remote_browser_result"}, {"args", c.args}}), c.reply);
  }
  EXPECT_EQ(phone.request_text(Value{{"id", 4},
                                     {"name", "remote_browser_result"},
                                     {"args", {{"call", number}, {"ok", true}, {"value", {{"title", "X"}}}}}}),
            reply_text(4, Value::object()));
  EXPECT_EQ(waiting.get(), (Value{{"ok", true}, {"value", {{"title", "X"}}}}));

  // A failure without a text of its own.
  auto failing = std::async(std::launch::async, [registry] { return registry->call(Value{{"action", "click"}}); });
  const Value second = phone.next_event();
  // ok is the number 1 and not true, so it counts as a failure. No error text came with it, so the
  // caller gets the general one.
  phone.request(Value{{"id", 5}, {"name", "remote_browser_result"}, {"args", {{"call", second["call"]}, {"ok", 1}}}});
  EXPECT_EQ(failing.get(), (Value{{"error", "the browser couldn't do that"}, {"ok", false}}));

  // A second attach replaces the first: its waiting call is let go, and calls go to the new one only.
  auto orphan = std::async(std::launch::async, [registry] { return registry->call(Value{{"action", "wait"}}); });
  (void)phone.next_event();
  // The blanks around the name are cut off, and an agent or features left out are listed as empty.
  EXPECT_EQ(phone.request_text(Value{{"id", 6}, {"name", "remote_browser_attach"}, {"args", {{"name", " Pixel "}}}}),
            reply_text(6, Value{{"id", phone_id()}}));
  // Without being let go, the call made to the replaced browser would wait on, and get() with it.
  EXPECT_EQ(orphan.get(), (Value{{"error", "the browser disconnected"}, {"ok", false}}));
  const Value listed = registry->list();
  // Both attaches carry the same id, so there is one entry and not two.
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0], (Value{{"agent", ""}, {"features", Value::array()}, {"id", phone_id()}, {"name", "Pixel"}}));
  auto third = std::async(std::launch::async, [registry] { return registry->call(Value{{"action", "back"}}); });
  const Value back = phone.next_event();
  EXPECT_EQ(back["action"], "back");
  phone.request(Value{{"id", 7}, {"name", "remote_browser_result"}, {"args", {{"call", back["call"]}, {"ok", true}}}});
  // A success without a value gives the caller null for it, not a missing key.
  EXPECT_EQ(third.get(), (Value{{"ok", true}, {"value", nullptr}}));
  // A full round trip: request() keeps any event that comes before the reply, so a late event of
  // the old forwarder would be found in the list checked next.
  phone.request(Value{{"id", 8}, {"name", "remote_browser_ping"}});
  EXPECT_TRUE(phone.events.empty());  // the replaced forwarder sent nothing more

  // The phone goes: its browser goes with it.
  auto pending = std::async(std::launch::async, [registry] { return registry->call(Value{{"action", "stay"}}); });
  (void)phone.next_event();
  // This ends only the phone's sending side. The server takes it as the phone leaving, which has
  // to release the pending call and empty the list.
  phone.finish();
  EXPECT_EQ(pending.get(), (Value{{"error", "the browser disconnected"}, {"ok", false}}));
  EXPECT_EQ(registry->list(), Value::array());
}

TEST_F(ServerTest, WakeInfoListsTheEndpointsDirectAddresses) {
  install(base().with_endpoint(desktop_.node->endpoint()));
  auto phone = connect();
  // The addresses differ from machine to machine, so only their port is compared, the one the
  // endpoint is bound to.
  const Value wake = phone.request(Value{{"id", 1}, {"name", "wake_info"}});
  const std::string port = ":" + std::to_string(desktop_.node->endpoint()->bound_sockets().front().port);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(wake["value"]["addrs"].empty()) << wake.dump();
  for (const auto& a : wake["value"]["addrs"]) EXPECT_TRUE(a.get<std::string>().ends_with(port)) << a;
}

TEST_F(ServerTest, APhoneThatFinishesEndsItsConnectionWithoutError) {
  auto feed = std::make_shared<LiveFeed>();
  // With a feed installed, both kinds of forwarder run for this phone and have to stop with it.
  install(base().with_microbrowser(feed, [](std::string, Value) { return ready(Value::object()); }));
  auto phone = connect();
  phone.request(Value{{"id", 1}, {"name", "remote_browser_ping"}});
  phone.finish();
  // Reading gives a plain end of stream, not an error, after the requests already made were
  // answered.
  EXPECT_EQ(phone.next_text(), std::nullopt);
  const auto reason = closed_within(phone.connection());
  EXPECT_EQ(reason.code, 0U) << tr_net::describe(reason);
  // Its forwarders are gone with it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (events_.receiver_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The test itself subscribes to nothing, so a count above zero would be a forwarder still
  // running. The loop above gives it up to ten seconds, since the connection may close a little
  // before it has gone.
  EXPECT_EQ(events_.receiver_count(), 0U);
}

TEST_F(ServerTest, AnUnpairedKeyIsClosedAsNotPairedOnBothNames) {
  install(base());
  for (auto alpn : {tr_remote::server::kAlpn, tr_remote::server::kFormerAlpn}) {
    // A freshly made key, so this computer has no pairing for it.
    tr_net::EndpointOptions options{tr_net::SecretKey::generate()};
    options.bind = tr_net::SocketAddr::v4({127, 0, 0, 1}, 0);
    auto stranger = tr_net::Endpoint::bind(options);
    // The close may arrive during the dial or after it; refusal() gives the reason in both cases.
    const auto reason = refusal([&] { return stranger->dial(desktop_.loopback(), alpn); });
    // The kind shows that the server closed the connection itself, with its own code and text, and
    // that it was not lost in the transport.
    EXPECT_EQ(reason.kind, tr_net::CloseKind::application) << alpn;
    EXPECT_EQ(reason.code, 2U) << alpn;
    EXPECT_EQ(reason.reason, "not paired") << alpn;
    stranger->close();
  }
  // The paired phone is served under the former name too.
  auto phone = connect(tr_remote::server::kFormerAlpn);
  // Only the start is compared: that the request succeeds is the point here, not what the list
  // holds.
  EXPECT_EQ(phone.request_text(Value{{"id", 1}, {"name", "list"}}).starts_with(R"({"id":1,"ok":true,)"), true);
}

TEST_F(ServerTest, ARevokedPhoneThatOnlyListensIsClosedWithinTheTrustInterval) {
  // A short interval, so the timed check comes round quickly after the revocation.
  install(base().with_trust_interval(200ms));
  auto phone = connect();
  // The reply shows that this connection passed its first check while the phone was still paired.
  phone.request(Value{{"id", 1}, {"name", "remote_browser_ping"}});
  auto silent = dial();  // never opens its stream
  const auto started = std::chrono::steady_clock::now();
  desktop_.node->revoke(phone_id());
  // The phone sends nothing more, so no request can bring on the check; the timer has to find the
  // revocation.
  const auto reason = closed_within(phone.connection());
  EXPECT_EQ(reason.code, 2U) << tr_net::describe(reason);
  EXPECT_EQ(reason.reason, "revoked");
  // Refused at once when its first check comes after the revocation, closed by the timer otherwise; never left open.
  const auto silent_reason = closed_within(silent);
  EXPECT_EQ(silent_reason.code, 2U) << tr_net::describe(silent_reason);
  EXPECT_TRUE(silent_reason.reason == "revoked" || silent_reason.reason == "not paired") << silent_reason.reason;
  // closed_within alone would allow 20 seconds for each connection; this holds the two together to
  // 5.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ServerTest, ARevokedPhoneThatSendsARequestGetsNoReply) {
  install(base());
  auto phone = connect();
  phone.request(Value{{"id", 1}, {"name", "remote_browser_ping"}});
  // Revoked before the request is sent, on a connection that was accepted earlier, so trust has to
  // be checked again before the reply goes out.
  desktop_.node->revoke(phone_id());
  phone.send(Value{{"id", 2}, {"name", "list"}});
  std::optional<std::string> reply;
  // The read can end in two ways, with a plain end of stream or with an exception when the close
  // comes first. `reply` stays empty in both; only an answer that was really sent would fill it.
  try {
    reply = phone.next_text();
  } catch (const std::exception&) {
    // the connection closed under the read
  }
  EXPECT_EQ(reply, std::nullopt);
  const auto reason = closed_within(phone.connection());
  EXPECT_EQ(reason.code, 2U) << tr_net::describe(reason);
  EXPECT_EQ(reason.reason, "revoked");
}

TEST_F(ServerTest, ALongRequestHoldsUpOnlyItsOwnConnection) {
  // `started` tells the test that the hook is running and `release` lets it finish. Each can be
  // used once, so the hook may run only once in this test. They are shared because the task runs
  // on another thread.
  auto release = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  auto feed = std::make_shared<LiveFeed>();
  install(base().with_microbrowser(feed, [release, started](std::string, Value) {
    return std::async(std::launch::async, [release, started] {
      started->set_value();
      release->get_future().wait();
      return Value{{"done", true}};
    });
  }));
  // A second paired device, so that there are two connections with different phones.
  Home tablet("tablet");
  pair(tablet);

  auto phone = connect();
  phone.send(Value{{"id", 1}, {"name", "browse"}});
  // Sent without waiting for the first reply, so it queues up behind the long request on the same
  // connection.
  phone.send(Value{{"id", 2}, {"name", "remote_browser_ping"}});
  // Goes on only once the hook is running, so the other device's request really falls into the
  // time when the first one is held up.
  started->get_future().wait();
  Phone other(tablet.node->endpoint()->dial(desktop_.loopback(), tr_remote::server::kAlpn));
  // This answer has to come while the browse is still blocked; if connections shared one line of
  // requests, it would wait for a release that comes only afterwards.
  EXPECT_EQ(other.request_text(Value{{"id", 9}, {"name", "microbrowser_replay"}}),
            R"({"id":9,"ok":true,"value":{"events":[]}})");
  // Nothing else ends the hook's wait, so this has to come before the first phone's replies are
  // read.
  release->set_value();
  // The replies come in the order of the requests: the ping needs no work, yet its answer follows
  // that of the long request.
  EXPECT_EQ(phone.next_text(), R"({"id":1,"ok":true,"value":{"done":true}})");
  EXPECT_EQ(phone.next_text(), R"({"error":"this computer doesn't drive remote browsers","id":2,"ok":false})");
}

TEST_F(ServerTest, ATrustCheckThatFailsClosesTheConnection) {
  install(base().with_trust_interval(200ms));
  auto phone = connect();
  // The first check has to pass on the intact replica, so that the close below comes from a later
  // check.
  phone.request(Value{{"id", 1}, {"name", "remote_browser_ping"}});
  // Replaces the replica in this computer's home with text that can't be read as one, so the next
  // check can neither confirm nor deny the pairing.
  tr_test::write_file(desktop_.dir / "sync" / "replica.automerge", "not a replica");
  const auto reason = closed_within(phone.connection());
  // Code 1 stands for a check that could not be made, apart from code 2 for a phone that is
  // revoked or not paired. When in doubt the connection is closed and not kept.
  EXPECT_EQ(reason.code, 1U) << tr_net::describe(reason);
  EXPECT_EQ(reason.reason, "trust check failed");
  // A new connection is not left open either.
  const auto refused = refusal([&] { return dial(); });
  // The same code and text as for the open connection, so a phone can tell this from a lost
  // pairing at the dial as well.
  EXPECT_EQ(refused.code, 1U) << tr_net::describe(refused);
  EXPECT_EQ(refused.reason, "trust check failed");
}

TEST_F(ServerTest, AReplyAboveTheFrameLimitBecomesAFailure) {
  // The text alone has the limit's length. Its quotes and the envelope with id and ok come on top,
  // so the frame is too large even with an empty tail.
  install(base().with_team([](std::string_view, const Value& args) {
    return ready(Value(std::string(tr_sync::kMaxJsonFrame, 'x') + args["tail"].get<std::string>()));
  }));
  auto phone = connect();
  // The failure keeps the request's id, so the phone can still match it to what it asked.
  EXPECT_EQ(phone.request_text(Value{{"id", 1}, {"name", "team"}, {"args", {{"tail", ""}}}}),
            failure_text(1, "reply too large"));
  // Nothing of the large reply may have been written: a partial frame would spoil the stream, and
  // this next request would not get a readable answer.
  EXPECT_EQ(phone.request_text(Value{{"id", 2}, {"name", "list"}}).starts_with(R"({"id":2,"ok":true,)"), true);
}

}  // namespace
}  // namespace remote_test
