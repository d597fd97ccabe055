// Hostile frames from a fake extension against the link's reader and its calls: 10,000 frames of garbage, wrong
// shapes and truncations over a few links. Nothing crashes or waits past its limit, and a fresh link works after.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fake_extension.hpp"
#include "tr_browser/tab_link.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/json.hpp"
#include "tr_net/address_json.hpp"
#include "tr_sync/frame.hpp"
#include "tr_test.hpp"
#include "tr_web/ext_link.hpp"
#include "tr_web/secure_link.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = tr_core::json;
using Clock = std::chrono::steady_clock;
using fake_extension::Extension;
using fake_extension::Peer;

constexpr int kFrames = 10'000;
constexpr int kEndings = 5;
constexpr int kLinks = 2 * kEndings;  // each ending once under the session, once under the extension link
constexpr int kShare = kFrames / kLinks;
// At most 16 hostile frames, a late answer and the answer a call: 50 calls stay well inside a link's share.
constexpr int kCalls = 50;
constexpr int kMaxBurst = 16;
constexpr auto kLimit = 10s;
constexpr auto kSilentLimit = 40ms;
constexpr auto kSlack = 2s;  // past a limit, on a loaded machine

// Arrays and objects nested `depth` levels around a 0, the outermost counted.
std::string nest(int depth) {
  std::string open;
  std::string close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : R"({"a":)";
    close += i % 2 == 0 ? "]" : "}";
  }
  std::reverse(close.begin(), close.end());
  return open + "0" + close;
}

// The result a call asked for with {"answer": kind, "n": n}, as `outcome` writes it.
std::string expected(const std::string& kind, int n) {
  if (kind == "value") return json::write(json::Value{{"n", n}});
  if (kind == "deep") return json::write(json::parse(nest(127)));
  if (kind == "refused") return "error: the browser refused the request";
  if (kind == "error") return "error: no tab " + std::to_string(n);
  return "error: the browser did not answer in time";
}

// What the fake extension saw and did, over all its links.
struct Record {
  std::mutex lock;
  std::vector<int> sent;                  // frames a link was sent, by link
  std::vector<std::string> run_nonces;    // the nonce of each extension link's "test_start"
  std::vector<std::string> wrong_nonces;  // a call's nonce that was not its link's
};

// The fake's side of one link: before each answer a burst of frames that must answer nothing, then the answer the
// call asked for; on {"answer": "end"} the rest of the link's share and then the link's ending.
class Hostile {
 public:
  Hostile(Peer& peer, int link) : peer_(peer), link_(link), rng_(static_cast<std::uint32_t>(link)) {}

  int run(Record& record) {
    json::Value req = peer_.request();
    std::string nonce;
    if (req["name"] == "hello") {
      send(json::write(json::Value{{"id", req["id"]}, {"ok", true}, {"value", {{"name", "Fuzz Chrome"}}}}));
      req = peer_.request();
      nonce = req["args"]["nonce"].get<std::string>();
      {
        std::lock_guard lock(record.lock);
        record.run_nonces.push_back(nonce);
      }
      send(json::write(json::Value{
          {"id", req["id"]},
          {"ok", true},
          {"value", {{"nonce", nonce}, {"version", 1}, {"type", "hello"}, {"tab", 1}, {"url", "about:blank"}}}}));
      req = peer_.request();
    }
    for (;; req = peer_.request()) {
      json::Value ask = req["args"];
      if (!nonce.empty()) {
        if (ask["nonce"] != nonce) {
          std::lock_guard lock(record.lock);
          record.wrong_nonces.push_back(json::write(ask["nonce"]));
        }
        ask = ask["args"];
      }
      const auto id = req["id"].get<std::uint64_t>();
      const std::string kind = ask["answer"].get<std::string>();
      if (kind == "end") break;
      const int burst = below(kMaxBurst + 1);
      for (int i = 0; i < burst; ++i) send(garbage(id));
      if (!silent_.empty() && below(2) == 0) send(late());
      answer(id, kind, ask["n"].get<int>());
    }
    while (sent_ < kShare - 1) send(garbage(req["id"].get<std::uint64_t>()));
    end();
    return sent_;
  }

 private:
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string bytes(int n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    for (auto& c : out) c = static_cast<char>(below(256));
    return out;
  }
  void send(std::string_view body) {
    peer_.frame(body);
    ++sent_;
  }

  // An answer to a call this side left unanswered, which has timed out by now.
  std::string late() {
    return json::write(json::Value{{"id", silent_[static_cast<std::size_t>(below(static_cast<int>(silent_.size())))]},
                                   {"ok", true},
                                   {"value", "late"}});
  }

  // A frame that answers nothing, most of them near misses of an answer to `id`.
  std::string garbage(std::uint64_t id) {
    const std::string n = std::to_string(id);
    const std::string answer = R"({"id":)" + n + R"(,"ok":true,"value":"garbage"})";
    switch (below(12)) {
      case 0:
        return "";
      case 1:
        return bytes(1 + below(64));
      case 2:
        return nest(129 + below(2'000));
      case 3:
        return R"({"id":)" + n + R"(,"ok":true,"value":)" + nest(128) + "}";
      case 4: {
        const std::vector<std::string> wrong = {
            "\"" + n + "\"",       n + ".0", "-" + n, n + "e0", "true", "null", R"({"n":)" + n + "}", "[" + n + "]",
            "18446744073709551617"};
        return R"({"id":)" + wrong[static_cast<std::size_t>(below(static_cast<int>(wrong.size())))] +
               R"(,"ok":true,"value":"garbage"})";
      }
      case 5:
        return R"({"id":)" + std::to_string(id + 1 + static_cast<std::uint64_t>(below(1'000'000))) +
               R"(,"ok":true,"value":"garbage"})";
      case 6:
        return R"({"event":"progress","id":)" + n + R"(,"ok":true,"value":"garbage"})";
      case 7:
        return answer.substr(0, static_cast<std::size_t>(below(static_cast<int>(answer.size()))));
      case 8:
        return answer + " x";
      case 9: {
        const std::vector<std::string> not_objects = {"[" + n + "]", n, "\"id\"", "null", "true", "[]"};
        return not_objects[static_cast<std::size_t>(below(static_cast<int>(not_objects.size())))];
      }
      case 10:
        return R"({"id":)" + n + R"(,"ok":true,"value":"garbage","id":")" + n + "\"}";
      default:
        return silent_.empty() ? bytes(below(8)) : late();
    }
  }

  void answer(std::uint64_t id, const std::string& kind, int n) {
    if (kind == "value") {
      send(json::write(json::Value{{"id", id}, {"ok", true}, {"value", {{"n", n}}}}));
    } else if (kind == "deep") {
      send(R"({"id":)" + std::to_string(id) + R"(,"ok":true,"value":)" + nest(127) + "}");
    } else if (kind == "refused") {
      static const std::vector<std::string> kRefusals = {R"("ok":false)", R"("ok":"true")", R"("ok":1)",
                                                         R"("ok":false,"error":5)", R"("value":1)"};
      send(R"({"id":)" + std::to_string(id) + "," +
           kRefusals[static_cast<std::size_t>(below(static_cast<int>(kRefusals.size())))] + "}");
    } else if (kind == "error") {
      send(json::write(json::Value{{"id", id}, {"ok", false}, {"error", "no tab " + std::to_string(n)}}));
    } else {
      silent_.push_back(id);
    }
  }

  void end() {
    ++sent_;
    switch (link_ % kEndings) {
      case 0: {
        const std::uint32_t length =
            tr_sync::kMaxJsonFrame + 1U +
            std::uniform_int_distribution<std::uint32_t>(0, UINT32_MAX - tr_sync::kMaxJsonFrame - 1U)(rng_);
        const char header[4] = {static_cast<char>(length >> 24U), static_cast<char>(length >> 16U),
                                static_cast<char>(length >> 8U), static_cast<char>(length)};
        peer_.raw(std::string_view(header, 4));
        break;
      }
      case 1:
        peer_.raw(bytes(1 + below(3)));
        break;
      case 2: {
        const std::string body = bytes(2 + below(1000));
        const auto n = static_cast<std::uint32_t>(body.size());
        const char header[4] = {static_cast<char>(n >> 24U), static_cast<char>(n >> 16U), static_cast<char>(n >> 8U),
                                static_cast<char>(n)};
        peer_.raw(std::string_view(header, 4));
        peer_.raw(std::string_view(body).substr(0, static_cast<std::size_t>(below(static_cast<int>(n)))));
        break;
      }
      default:
        peer_.raw(bytes(1 + below(256)));
        break;
    }
    peer_.stream.finish();
  }

  Peer& peer_;
  int link_;
  std::mt19937 rng_;
  int sent_ = 0;
  std::vector<std::uint64_t> silent_;
};

using Call = std::function<json::Value(const json::Value& args, std::chrono::milliseconds limit)>;

// The call's value as JSON text, or "error: " and its error chain.
std::string outcome(const Call& call, const json::Value& args, std::chrono::milliseconds limit, Clock::duration& took) {
  json::Value value;
  const auto start = Clock::now();
  const std::string error = tr_test::error_of([&] { value = call(args, limit); });
  took = Clock::now() - start;
  return error == "(no error)" ? json::write(value) : "error: " + error;
}

// Runs one link's calls, each asking for one kind of answer and ending within its limit, and returns the outcome
// of the last call, under which the link ends.
std::string drive(const Call& call, int link) {
  SCOPED_TRACE("link " + std::to_string(link));
  std::mt19937 rng(static_cast<std::uint32_t>(1000 + link));
  static const std::vector<std::string> kKinds = {"value", "value", "value", "value",   "value", "value", "value",
                                                  "value", "deep",  "deep",  "refused", "error", "error", "refused",
                                                  "value", "value", "value", "value",   "value", "silent"};
  for (int n = 0; n < kCalls; ++n) {
    const std::string& kind = kKinds[std::uniform_int_distribution<std::size_t>(0, kKinds.size() - 1)(rng)];
    const auto limit = kind == "silent" ? std::chrono::milliseconds(kSilentLimit) : kLimit;
    Clock::duration took{};
    EXPECT_EQ(outcome(call, {{"answer", kind}, {"n", n}}, limit, took), expected(kind, n)) << kind << " " << n;
    EXPECT_LE(took, limit + kSlack) << kind << " " << n;
    if (kind == "silent") {
      EXPECT_GE(took, limit) << n;
    }
    if (::testing::Test::HasFailure()) return "";
  }
  Clock::duration took{};
  std::string last = outcome(call, {{"answer", "end"}}, kLimit, took);
  EXPECT_LT(took, kLimit) << last;
  return last;
}

// The reason a session ends under each link's ending: the exact text, or its beginning when it ends in ": ".
bool ends_as(const std::string& got, int link) {
  switch (link % kEndings) {
    case 0:
      return got.starts_with("error: frame too large (") && got.ends_with(" bytes)");
    case 1:
    case 2:
      return got.starts_with("error: connection lost: ");
    default:
      // Random bytes read as whatever they read as; the link still ends with a reason, never a time-out.
      return got.starts_with("error: ") && got.find("did not answer in time") == std::string::npos;
  }
}

std::string code_for(const tr_net::EndpointAddr& addr, const std::string& token) {
  const json::Value code{
      {"addr", json::parse(tr_net::to_json_value(addr).dump())}, {"token", token}, {"name", "Fuzz Chrome"}};
  return "trb1." + tr_core::base64::encode_url(json::write(code));
}

TEST(LinkFuzz, HostileFramesEndNoCallPastItsLimitAndAFreshLinkWorks) {
  Record record;
  std::atomic<int> links{0};
  std::optional<Extension> ext;
  ext.emplace([&](Peer& p) {
    const int link = links.fetch_add(1);
    if (link >= kLinks) {
      p.answer(p.request()["id"].get<std::uint64_t>(), "fresh");
      (void)p.request();
      return;
    }
    Hostile hostile(p, link);
    const int sent = hostile.run(record);
    std::lock_guard lock(record.lock);
    record.sent.push_back(sent);
  });
  auto client = fake_extension::loopback_endpoint();

  for (int link = 0; link < kEndings; ++link) {
    auto s = tr_web::Session::connect(*client, ext->addr(), 10s);
    const std::string last =
        drive([&](const json::Value& args, std::chrono::milliseconds limit) { return s->request("fuzz", args, limit); },
              link);
    EXPECT_TRUE(ends_as(last, link)) << link << ": " << last;
    EXPECT_TRUE(s->is_closed());
    if (::testing::Test::HasFailure()) return;
  }

  // The same through the extension link's calls, with its debug lines on: neither the token nor the code nor the
  // run's nonce shows in them or in an error.
  const std::string token = tr_web::new_nonce();
  const std::string code = code_for(ext->addr(), token);
  const auto debug = tr_core::Environment::from({"TALLOWREACH_REMOTE_DEBUG=1"});
  std::vector<std::string> errors;
  const std::string kDropped = tr_browser::tab_link::Detached("the link to the browser dropped").message();
  ::testing::internal::CaptureStderr();
  for (int link = kEndings; link < kLinks; ++link) {
    auto open = tr_web::connect(10s, "fuzz", code, debug);
    const std::string last = drive(
        [&](const json::Value& args, std::chrono::milliseconds limit) { return open.link->call("fuzz", args, limit); },
        link);
    errors.push_back(last);
    EXPECT_EQ(last, "error: " + kDropped);
    errors.push_back(tr_test::error_of([&] { open.link->call("fuzz", json::Value::object(), 10s); }));
    EXPECT_EQ(errors.back(), kDropped);
    if (::testing::Test::HasFailure()) break;
  }
  const std::string lines = ::testing::internal::GetCapturedStderr();
  if (::testing::Test::HasFailure()) return;
  EXPECT_NE(lines.find("[remote] 1 fuzz "), std::string::npos) << lines;
  std::unique_lock lock(record.lock);
  ASSERT_EQ(record.run_nonces.size(), static_cast<std::size_t>(kEndings));
  EXPECT_EQ(std::set<std::string>(record.run_nonces.begin(), record.run_nonces.end()).size(), record.run_nonces.size());
  EXPECT_EQ(record.wrong_nonces, std::vector<std::string>{});
  std::vector<std::string> secrets = {token, code.substr(5)};
  secrets.insert(secrets.end(), record.run_nonces.begin(), record.run_nonces.end());
  for (const auto& secret : secrets) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
    for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
  }

  lock.unlock();

  // After all that a fresh link works.
  auto fresh = tr_web::Session::connect(*client, ext->addr(), 10s);
  EXPECT_EQ(fresh->request("fuzz", json::Value::object(), kLimit), "fresh");
  fresh.reset();
  ext.reset();
  EXPECT_EQ(record.sent, std::vector<int>(kLinks, kShare));
}

}  // namespace
