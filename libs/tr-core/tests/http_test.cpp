// The HTTP client every outgoing request goes through: the caller's words before a transport
// error, the body handed over as it arrives, and redirects followed only to https.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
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

// A server on 127.0.0.1 that answers one request with `head` and sends nothing more until the client goes.
class HeadOnly {
 public:
  explicit HeadOnly(std::string head) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, head = std::move(head)] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) return;
      const int c = ::accept(fd_, nullptr, nullptr);
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      pollfd gone{c, POLLIN, 0};
      (void)::poll(&gone, 1, 10'000);
      ::close(c);
    });
  }
  ~HeadOnly() {
    thread_.join();
    ::close(fd_);
  }
  HeadOnly(const HeadOnly&) = delete;
  HeadOnly& operator=(const HeadOnly&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// The receiver hears of the response as soon as its head is in, so that a caller who wants only the status need not
// wait for a body that is slow or never comes.
TEST(Http, TheReceiverHearsTheStatusOnceTheHeadIsIn) {
  struct Answered {};
  for (const char* head : {"HTTP/1.1 410 Gone\r\nContent-Length: 100\r\n\r\n",
                           "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 410 Gone\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    SCOPED_TRACE(head);
    HeadOnly server(head);
    const http::Client client(kQuick);
    std::vector<std::pair<long, std::optional<std::uint64_t>>> starts;
    http::Receiver receiver;
    receiver.on_start = [&](long status, std::optional<std::uint64_t> length) {
      starts.emplace_back(status, length);
      throw Answered{};
    };
    http::Request request;
    request.receiver = &receiver;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_THROW(client.send(server.url(), request), Answered);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].first, 410);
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
