// A paired phone drives the running desktop over the session protocol, as the phone web app does (phone_link.hpp).
// Replies are compared as the bytes the desktop wrote.
#include <future>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "phone_link.hpp"
#include "probe_dialler.hpp"
#include "session_bridge.hpp"
#include "tr_core/base/json.hpp"
#include "tr_sync/invite.hpp"
#include "tr_test.hpp"

namespace {
namespace phone_session_test {

using namespace tr_desktop_test;

// One phone and one desktop serve the whole test, so the steps depend on their order: the first
// two calls have fixed request ids, and the revocation comes last because the phone's link is of
// no use after it.
TEST(PhoneSession, APairedPhoneDrivesTheDesktopsSessions) {
  UserSetup u;
  Tabs t(u.home, loopback_only(u));
  ASSERT_TRUE(sync_runs(t));
  Phone phone(u.dir / "phone", t);
  phone.dial();

  // The session list is the desktop's own, byte for byte.
  const Json listed = t.session("list", Json::object());
  // A Phone numbers its requests from 1, and this is its first, so a phone call added above would
  // change the id here and in the refusal below. Nothing may change the sessions between the two
  // listings either.
  const std::string want = Json{{"id", 1}, {"ok", true}, {"value", listed}}.dump();
  EXPECT_EQ(phone.call("list", Json::object()), want);
  EXPECT_EQ(phone.call("set_status", Json::object()),
            R"({"error":"`set_status` is not available from a phone","id":2,"ok":false})");

  // A terminal session made from the phone: its screen, its events, a new name.
  const std::string id = phone.value("create", Json{{"cwd", u.work.string()}})["session"]["id"];
  ASSERT_TRUE(eventually([&] {
    return phone.value("pty_screen", Json{{"id", id}})["text"].get<std::string>().find("fake claude") !=
           std::string::npos;
  })) << phone.value("pty_screen", Json{{"id", id}}).dump();
  (void)phone.value("rename", Json{{"id", id}, {"title", "From the phone"}});
  // The title event may come before the rename's own reply. call() has then stored it, and event()
  // looks through the stored ones before it reads another frame. A match is dropped together with
  // everything stored before it.
  const auto titled =
      phone.event([&](const Json& e) { return e.value("type", "") == "title" && e.value("id", "") == id; });
  ASSERT_TRUE(titled) << Json(phone.seen()).dump();
  EXPECT_EQ((*titled)["title"], "From the phone");
  for (const Json& e : phone.seen()) EXPECT_NE(e.value("type", ""), "pty") << e.dump();

  // wake_info carries this computer's addresses.
  const Json wake = phone.value("wake_info", Json::object());
  EXPECT_TRUE(wake["addrs"].is_array() && !wake["addrs"].empty()) << wake.dump();

  // set_settings from the phone keeps this computer's own settings.
  Json settings = t.session("list", Json::object())["settings"];
  // Taken before the copy is changed, to compare with afterwards. The phone sends the whole
  // settings object back with two changes: the theme must be taken, the path must not.
  const Json own = settings["claude_path"];
  settings["claude_path"] = "/usr/bin/false";
  settings["theme"] = "dark";
  const Json changed = phone.value("set_settings", Json{{"settings", settings}});
  EXPECT_EQ(changed["settings"]["theme"], "dark") << changed.dump();
  EXPECT_EQ(changed["settings"]["claude_path"], own) << changed.dump();
  // Asked again through the bridge, so that the kept path is seen in the desktop's state and not
  // just in the reply to the phone.
  EXPECT_EQ(t.session("list", Json::object())["settings"]["claude_path"], own);

  // Run events on the live socket reach the phone as they come and in the replay.
  ASSERT_TRUE(socket_send(u.home / "live.sock", R"({"type":"run_start","run_id":"phone-run","steps":[]})"
                                                "\n"));
  // The run id tells this run from the "probe" runs that Tabs sends while it waits for its event
  // stream.
  const auto started = phone.event([](const Json& e) {
    return e.value("type", "") == "microbrowser" && e["event"].value("run_id", "") == "phone-run";
  });
  ASSERT_TRUE(started) << Json(phone.seen()).dump();
  EXPECT_EQ((*started)["event"]["type"], "run_start");
  const Json replay = phone.value("microbrowser_replay", Json::object());
  // back() needs a non-empty array. The replay may hold the "probe" runs too, so the newest entry
  // is the one compared.
  ASSERT_FALSE(replay["events"].empty()) << replay.dump();
  EXPECT_EQ(replay["events"].back()["run_id"], "phone-run");

  // A revoked phone gets no answer to its next request, and its connection is closed.
  ASSERT_EQ(t.invoke("api", Json{{"name", "sync_revoke"}, {"args", {{"id", phone.id()}}}})["ok"], true);
  EXPECT_EQ(phone.call("list", Json::object()), "<no reply>");
}

// Phone is paired here for two things: the desktop's address, which the stranger dials, and the
// check at the end that a paired key does get an answer under the former name.
TEST(PhoneSession, AnUnpairedKeyIsRefusedUnderBothNames) {
  UserSetup u;
  Tabs t(u.home, loopback_only(u));
  ASSERT_TRUE(sync_runs(t));
  Phone phone(u.dir / "phone", t);
  const fs::path stranger = u.dir / "stranger.key";
  for (const std::string_view alpn : {"tallowreach/session/1", "emberglade/session/1"}) {
    tr_test::ProbeDialler link(stranger, phone.desktop(), alpn);
    EXPECT_TRUE(link.write(frame(Json{{"id", 1}, {"name", "list"}})));
    // The refusal is a stream that ends without a frame, not a reply with "ok" false.
    EXPECT_EQ(link.read_frame(), std::nullopt) << alpn;
  }
  // The paired phone is served under the former name too.
  phone.dial("emberglade/session/1");
  EXPECT_EQ(tr_core::json::parse(phone.call("list", Json::object()))["ok"], true);
}

// The invite code is used directly, without a Phone: it holds both the address to dial and the
// token that pairs.
TEST(PhoneSession, AnAgentPairsWithACodeOfTheDesktop) {
  UserSetup u;
  Tabs t(u.home, loopback_only(u));
  ASSERT_TRUE(sync_runs(t));
  const Json invite = t.invoke("api", Json{{"name", "sync_invite"}, {"args", Json::object()}});
  const tr_sync::Invite code = tr_sync::Invite::decode(invite["value"]["code"].get<std::string>());
  tr_test::ProbeDialler agent(u.dir / "agent.key", code.addr, "tallowreach/agent/1");
  EXPECT_TRUE(agent.write(frame(Json{{"id", 1}, {"name", "status"}, {"args", Json::object()}})));
  // Unlike the session protocol with an unknown key, the agent protocol answers before pairing,
  // with "ok" false.
  const auto refused = agent.read_frame();
  ASSERT_TRUE(refused);
  EXPECT_EQ(tr_core::json::parse(*refused)["ok"], false) << *refused;
  // The same key on a new connection; the token in the request is what makes the difference.
  tr_test::ProbeDialler paired(u.dir / "agent.key", code.addr, "tallowreach/agent/1");
  EXPECT_TRUE(
      paired.write(frame(Json{{"id", 1}, {"name", "pair"}, {"args", {{"token", code.token}, {"name", "builder"}}}})));
  const auto answer = paired.read_frame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(tr_core::json::parse(*answer)["ok"], true) << *answer;
}

TEST(PhoneSession, AnAgentDrivesThePhonesBrowserThroughTheLiveSocket) {
  UserSetup u;
  Tabs t(u.home, loopback_only(u));
  ASSERT_TRUE(sync_runs(t));
  Phone phone(u.dir / "phone", t);
  phone.dial();
  const Json attached = phone.value("remote_browser_attach",
                                    Json{{"name", "Phone browser"}, {"agent", "test"}, {"features", Json::array()}});
  // The attached browser goes by the phone's device id.
  EXPECT_EQ(attached["id"], phone.id()) << attached.dump();
  const fs::path live = u.home / "live.sock";
  const auto listed = socket_exchange(live, "{\"type\":\"remote_browser\",\"action\":\"list\"}\n", 1);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_NE(listed[0].find("Phone browser"), std::string::npos) << listed[0];

  // A call waits on the live socket until the phone answers it.
  auto answer = std::async(std::launch::async, [&] {
    // This blocks until the phone has answered, so it runs on a thread of its own while the test's
    // thread plays the phone.
    return socket_exchange(live,
                           R"({"type":"remote_browser","action":"test_call","args":{"op":"title"},"timeout_secs":20})"
                           "\n",
                           1);
  });
  const auto call = phone.event([](const Json& e) { return e.value("type", "") == "browser_call"; });
  ASSERT_TRUE(call) << Json(phone.seen()).dump();
  EXPECT_EQ((*call)["action"], "test_call");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((*call)["args"], (Json{{"op", "title"}}));
  // The "call" value from the event is sent back to name the call being answered.
  EXPECT_EQ(phone.value("remote_browser_result", Json{{"call", (*call)["call"]}, {"ok", true}, {"value", "Example"}}),
            Json::object());
  // Waiting for the future any earlier would stall, since the line above supplies the answer it
  // waits for.
  const auto got = answer.get();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(tr_core::json::parse(got[0]), (Json{{"ok", true}, {"value", "Example"}})) << got[0];
}

}  // namespace phone_session_test
}  // namespace
