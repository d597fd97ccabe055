// The secure link against a peer on a loopback endpoint that plays the extension frame by frame.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_extension.hpp"
#include "tr_core/base/json.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_sync/frame.hpp"
#include "tr_sync/stream.hpp"
#include "tr_test.hpp"
#include "tr_web/secure_link.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = tr_core::json;
using fake_extension::Extension;
using fake_extension::loopback_endpoint;
using fake_extension::Peer;
using tr_web::Session;

// Every link of a test goes out from the one client endpoint, and the 10 s given to connect bounds
// a peer that never responds.
class SessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Session> link(const Extension& ext) { return Session::connect(*client, ext.addr(), 10s); }
  std::shared_ptr<tr_net::Endpoint> client = loopback_endpoint();
};

TEST_F(SessionTest, RequestsAreNumberedFromOneAndAnswersComeBackByIdInAnyOrder) {
  // Declared before the peer because its script holds a reference to it. The script fills it only
  // after its last answer, so the test reads the requests once all three have arrived.
  std::promise<std::vector<json::Value>> seen;
  Extension ext([&](Peer& p) {
    std::vector<json::Value> got{p.request(), p.request()};
    // Answering id 2 while id 1 still waits shows that answers are matched by id: matching by
    // arrival would hand "second" to the first caller.
    p.answer(got[1]["id"].get<std::uint64_t>(), "second");
    p.answer(got[0]["id"].get<std::uint64_t>(), "first");
    got.push_back(p.request());
    p.answer(3, nullptr);
    seen.set_value(got);
  });
  auto s = link(ext);
  EXPECT_FALSE(s->is_closed());
  auto first = std::async(std::launch::async, [&] { return s->request("hello", {{"token", "t"}, {"client", "c"}}); });
  // Lets the first thread send before the second starts. Without the pause either request could
  // take id 1, and the expected ids below would depend on scheduling.
  std::this_thread::sleep_for(100ms);
  auto second = std::async(std::launch::async, [&] { return s->request("test_start", json::Value::object()); });
  EXPECT_EQ(first.get(), "first");
  EXPECT_EQ(second.get(), "second");
  EXPECT_EQ(s->request("detach", json::Value::object()), nullptr);
  const auto got = seen.get_future().get();
  // The keys come out sorted at both levels, so client precedes token although the call gives
  // token first.
  EXPECT_EQ(json::write(got[0]), R"({"args":{"client":"c","token":"t"},"id":1,"name":"hello"})");
  EXPECT_EQ(got[1]["id"], 2);
  EXPECT_EQ(got[2]["id"], 3);

  // A second link numbers its own requests from 1 again.
  Extension other([](Peer& p) {
    (void)p.request();
    p.answer(1, nullptr);
    (void)p.request();
  });
  // Made from the same client endpoint while the first link still exists, so the count belongs to
  // the link and not to the endpoint.
  auto s2 = link(other);
  EXPECT_EQ(s2->request("hello", json::Value::object(), 5s), nullptr);
}

TEST_F(SessionTest, AnswerFormsAndFramesThatAnswerNothing) {
  struct Case {
    std::string frame;
    std::string result;  // the value's JSON, or "error: " and the message
  };
  // Only a boolean true in ok counts as success, and a missing value then reads as null. Otherwise
  // a string in error becomes the message, even an empty one; any other error gives the general
  // refusal.
  const std::vector<Case> cases = {
      {R"({"id":1,"ok":true})", "null"},
      {R"({"id":1,"ok":true,"value":{"a":[1]}})", R"({"a":[1]})"},
      {R"({"id":1})", "error: the browser refused the request"},
      {R"({"id":1,"ok":"true"})", "error: the browser refused the request"},
      {R"({"id":1,"ok":false,"error":5})", "error: the browser refused the request"},
      {R"({"id":1,"ok":false,"error":""})", "error: "},
      {R"({"id":1,"ok":false,"error":"no tab"})", "error: no tab"},
  };
  // Frames that are skipped or ignored before each real answer.
  const std::vector<std::string> ignored = {R"({"event":{},"id":1,"ok":true})",
                                            R"({"event":null})",
                                            R"({"id":"1","ok":true})",
                                            R"({"id":1.0,"ok":true})",
                                            R"({"id":-1,"ok":true})",
                                            "",
                                            "not json",
                                            R"({"id":1,"ok":true} x)",
                                            R"([1,2])",
                                            R"({"id":99,"ok":true})",
                                            std::string(129, '[') + std::string(129, ']')};
  // Each case gets a new link, so its request has id 1 again, the id the frames are written for.
  for (const auto& c : cases) {
    Extension ext([&](Peer& p) {
      (void)p.request();
      // Several of these frames nearly answer id 1 with ok true. Were one accepted, the result
      // would be "null" and every case but the first would fail.
      for (const auto& f : ignored) p.frame(f);
      p.frame(c.frame);
      (void)p.request();
    });
    auto s = link(ext);
    std::string got;
    try {
      got = json::write(s->request("test_call", json::Value::object(), 10s));
    } catch (const tr_core::Error& e) {
      got = "error: " + e.chain();
    }
    EXPECT_EQ(got, c.result) << c.frame;
    EXPECT_FALSE(s->is_closed()) << c.frame;
  }
}

TEST_F(SessionTest, ALateAnswerIsIgnoredAndTheLinkGoesOn) {
  Extension ext([](Peer& p) {
    // Both requests are read before either is answered. The second is sent only after the first
    // has timed out, so "late" arrives when its caller is gone and must not reach the second one.
    const auto id = p.request()["id"].get<std::uint64_t>();
    const auto next = p.request()["id"].get<std::uint64_t>();
    p.answer(id, "late");
    p.answer(next, "on time");
  });
  auto s = link(ext);
  EXPECT_EQ(tr_test::error_of([&] { s->request("screenshot", json::Value::object(), 300ms); }),
            "the browser did not answer in time");
  EXPECT_EQ(s->request("screenshot", json::Value::object(), 10s), "on time");
}

TEST_F(SessionTest, TheEndOfTheLinkFailsEveryWaitingRequestWithItsReason) {
  struct Case {
    std::function<void(Peer&)> end;
    std::string reason;  // or its beginning, ending in ": "
  };
  const std::vector<Case> cases = {
      {[](Peer& p) { p.stream.finish(); }, "the browser closed the connection"},
      {[](Peer& p) {
         // Two bytes of a four-byte length, then the end. The explicit size keeps the zero bytes
         // in the string.
         p.raw(std::string("\0\0", 2));
         p.stream.finish();
       },
       "connection lost: "},
      {[](Peer& p) {
         // The length is big-endian: 0x01000001 is 16777217, one byte over the 16 MiB limit, and
         // is refused though no body follows.
         p.raw(std::string("\x01\x00\x00\x01", 4));
         p.stream.finish();
       },
       "frame too large (16777217 bytes)"},
      {[](Peer& p) {
         // The length announces 9 bytes but only the 6 of {"id": follow, so the stream ends inside
         // a frame.
         p.raw(std::string("\0\0\0\x09{\"id\":", 10));
         p.stream.finish();
       },
       "connection lost: "},
  };
  for (const auto& c : cases) {
    // Reading both requests first makes sure that both are waiting when the link ends.
    Extension ext([&](Peer& p) {
      (void)p.request();
      (void)p.request();
      c.end(p);
    });
    auto s = link(ext);
    // The 20 s limit leaves room for the link's end to fail the request before its own timeout
    // would.
    auto one = std::async(std::launch::async, [&] { return tr_test::error_of([&] { s->request("a", 1, 20s); }); });
    auto two = std::async(std::launch::async, [&] { return tr_test::error_of([&] { s->request("b", 2, 20s); }); });
    for (auto* f : {&one, &two}) {
      const std::string e = f->get();
      if (c.reason.ends_with(": ")) {
        EXPECT_TRUE(e.starts_with(c.reason) && e.size() > c.reason.size()) << e;
      } else {
        EXPECT_EQ(e, c.reason);
      }
    }
    EXPECT_TRUE(s->is_closed());
  }

  // 16 MiB exactly is a frame like any other.
  constexpr std::size_t kLimit = std::size_t{16} * 1024 * 1024;
  // The JSON around an empty value is 29 bytes, and each x adds one without escaping, so 16777216
  // - 29 = 16777187 of them fill the frame exactly.
  const std::size_t overhead = json::write(json::Value{{"id", 1}, {"ok", true}, {"value", ""}}).size();
  Extension ext([&](Peer& p) {
    (void)p.request();
    std::string body =
        json::write(json::Value{{"id", 1}, {"ok", true}, {"value", std::string(kLimit - overhead, 'x')}});
    p.frame(body);
    (void)p.request();
  });
  auto s = link(ext);
  EXPECT_EQ(s->request("screenshot", json::Value::object(), 20s).get<std::string>().size(), kLimit - overhead);
}

TEST_F(SessionTest, ClosedOnceThePeerClosesAndConnectErrorsKeepTheirOrigin) {
  std::promise<void> close_now;
  Extension ext([&](Peer& p) {
    p.answer(p.request()["id"].get<std::uint64_t>(), "hi");
    // Holds the close back until the test has seen the link open after an answer.
    close_now.get_future().wait();
    p.connection.close(0, "bye");
  });
  auto s = link(ext);
  EXPECT_FALSE(s->is_closed());
  EXPECT_EQ(s->request("hello", json::Value::object(), 10s), "hi");
  EXPECT_FALSE(s->is_closed());
  close_now.set_value();
  // The close reaches this side at some later moment, so the state is polled, for 10 s at most.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!s->is_closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(s->is_closed());
  // After the end a write may still go out; the request then fails, one way or the other.
  const std::string after = tr_test::error_of([&] { s->request("a", 1, 300ms); });
  EXPECT_TRUE(after.starts_with("the browser is not reachable") || after == "the browser did not answer in time")
      << after;

  // An endpoint without the browser protocol: the transport's own error.
  Extension elsewhere([](Peer&) {}, "tallowreach/session/1");
  // The peer offers a different protocol name, so connecting must fail before a stream is opened,
  // and the message must not blame that later step.
  const std::string refused = tr_test::error_of([&] { Session::connect(*client, elsewhere.addr(), 10s); });
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(refused.find("opening the stream"), std::string::npos) << refused;
}

}  // namespace
