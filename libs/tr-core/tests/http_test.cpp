// The HTTP client every outgoing request goes through: the caller's words before a transport
// error, the body handed over as it arrives, and redirects followed only to https.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/http.hpp"
#include "tr_test.hpp"

namespace {

namespace http = tr_core::http;
using Canned = tr_test::FakeModelService::Canned;

const http::Timeouts kQuick{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};

TEST(Http, AFailedRequestSaysTheCallersWordsBeforeTheTransportsText) {
  const std::string url = "http://127.0.0.1:" + std::to_string(tr_test::closed_port()) + "/x";
  const http::Client client(kQuick);
  http::Request plain;
  // curl's text says how long the attempt took ("after 0 ms"), which differs from one try to the next.
  const std::regex elapsed("after [0-9]+ ms");
  const auto timeless = [&](const std::string& text) { return std::regex_replace(text, elapsed, "after N ms"); };
  const std::string bare = timeless(tr_test::error_of([&] { client.send(url, plain); }));
  ASSERT_FALSE(bare.empty());
  http::Request worded;
  worded.failure = "cannot fetch " + url;
  EXPECT_EQ(timeless(tr_test::error_of([&] { client.send(url, worded); })), "cannot fetch " + url + ": " + bare);
}

TEST(Http, TheReceiverSeesTheStatusAndLengthOnceAndEveryChunk) {
  tr_test::FakeModelService service;
  const std::string body(300000, 'x');
  service.reply("/file", Canned{200, body, "application/octet-stream"});
  const http::Client client(kQuick, [] {
    http::Options o;
    o.compressed = false;
    return o;
  }());
  std::vector<std::pair<long, std::optional<std::uint64_t>>> starts;
  std::size_t chunks = 0, bytes = 0;
  http::Receiver receiver;
  receiver.on_start = [&](long status, std::optional<std::uint64_t> length) { starts.emplace_back(status, length); };
  receiver.on_chunk = [&](std::string_view chunk) {
    ++chunks;
    bytes += chunk.size();
  };
  http::Request request;
  request.receiver = &receiver;
  const http::Response r = client.send(service.url() + "/file", request);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(starts, (std::vector<std::pair<long, std::optional<std::uint64_t>>>{{200, body.size()}}));
  EXPECT_GT(chunks, 1u);
  EXPECT_EQ(bytes, body.size());

  // A callback that throws ends the transfer, and the request throws what it threw.
  receiver.on_chunk = [](std::string_view) { throw std::runtime_error("the disk is full"); };
  try {
    client.send(service.url() + "/file", request);
    FAIL() << "the transfer went on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the disk is full");
  }
}

TEST(Http, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttps) {
  tr_test::FakeModelService service;
  service.reply("/moved", Canned{302, "", "text/plain", {{"Location", service.url() + "/here"}}});
  service.reply("/here", Canned{200, "arrived", "text/plain"});
  const http::Client staying(kQuick);
  EXPECT_EQ(staying.send(service.url() + "/moved", {}).status, 302);
  http::Options follow;
  follow.redirects = 5;
  const http::Client following(kQuick, follow);
  const std::string e = tr_test::error_of([&] { following.send(service.url() + "/moved", {}); });
  EXPECT_NE(e.find("http"), std::string::npos) << e;  // the plain-http hop is refused
  EXPECT_EQ(service.count("/here"), 0u);
}

}  // namespace

TEST(HttpUrl, TheOriginLeavesOutTheDefaultPortAndAnySchemeIsParsedWithTheParsersReason) {
  struct Case {
    std::string url;
    std::string origin;
  };
  for (const Case& c :
       {Case{"https://Push.Example.COM/a/b?c", "https://push.example.com"},
        Case{"https://push.example.com:443/a", "https://push.example.com"},
        Case{"https://push.example.com:8443/a", "https://push.example.com:8443"},
        Case{"http://127.0.0.1:80/", "http://127.0.0.1"}, Case{"ftp://files.example.com/x", "ftp://files.example.com"}})
    EXPECT_EQ(http::Url::parse_any(c.url).origin(), c.origin) << c.url;
  EXPECT_EQ(tr_test::error_of([] { http::Url::parse_any("example.com/x"); }), "Bad scheme");
  EXPECT_EQ(tr_test::error_of([] { http::Url::parse("ftp://files.example.com/x"); }), "unsupported scheme \"ftp\"");
}
