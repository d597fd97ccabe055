// The test bridge's limits, over raw sockets on 127.0.0.1: the head decides
// before any body is read, bodies are refused from their declared length, bare
// line feeds end lines, connections are bounded in number and time, and an
// events reader that stops reading is lagged and let go.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/bridge.hpp"
#include "page/events.hpp"

namespace {
namespace bridge_limits_test {

using namespace std::chrono_literals;
using tr_desktop_lib::Call;
using tr_desktop_lib::Event;
using tr_desktop_lib::Events;
using tr_desktop_lib::Reply;
namespace bridge = tr_desktop_lib::bridge;

constexpr const char* kToken = "limits-token-0123456789";
using Clock = std::chrono::steady_clock;

struct Running {
  explicit Running(std::chrono::milliseconds deadline = bridge::kRequestDeadline) {
    server = bridge::Bridge::start(
        {.port = "0", .token = kToken, .deadline = deadline},
        [this](Call call, Reply reply) {
          ++invoked;
          reply(true, tr_core::json::Value(call.name));
        },
        events, [](const std::string&) { return std::nullopt; });
  }
  Events events;
  std::atomic<int> invoked{0};
  std::unique_ptr<bridge::Bridge> server;
};

int connect_to(int port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// What arrives until the server closes, or until `limit` has passed.
std::string read_all(int fd, std::chrono::milliseconds limit) {
  std::string in;
  const auto until = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// The status of the reply to the request, read within `limit`; 0 for none.
int status_of(int port, const std::string& request, std::chrono::milliseconds limit = 2s) {
  int fd = connect_to(port);
  send_text(fd, request);
  std::string in = read_all(fd, limit);
  ::close(fd);
  int status = 0;
  if (in.rfind("HTTP/1.1 ", 0) == 0)
    std::from_chars(in.data() + 9, in.data() + std::min<std::size_t>(in.size(), 12), status);
  return status;
}

size_t threads() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (condition()) return true;
  return condition();
}

const std::string kPayload = "\"" + std::string(8192, 'p') + "\"";

// Events at a pace the bridge keeps up with until the socket is full, then far
// more than the reader's queue holds.
void fill(Events& events) {
  for (size_t i = 0; i < 4 * Events::kMaxBehind; ++i) {
    events.emit(Event{"fill", kPayload});
    if (i % 32 == 0) std::this_thread::sleep_for(3ms);
  }
}

// A head whose body never comes is answered from the head: nothing waits for the body.
TEST(BridgeLimitsTest, HostTokenAndDeclaredLengthAreAnsweredFromTheHead) {
  Running b;
  const int port = b.server->port();
  const std::string token = std::string("x-tr-token: ") + kToken + "\r\n";
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n", 401},
      {"POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nx-tr-token: wrong-token-0123456789\r\n"
       "Content-Length: 1000000\r\n\r\n",
       401},
      {"POST /invoke/ping HTTP/1.1\r\nHost: example.com\r\n" + token + "Content-Length: 1000000\r\n\r\n", 403},
      {"POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "Content-Length: 10000000000\r\n\r\n", 413},
      {"POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000000\r\n\r\n", 401},
      {"POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "Content-Length: 67108865\r\n\r\n", 413},
      {"POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "Content-Length: 5x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const auto start = Clock::now();
    EXPECT_EQ(status_of(port, c.head, 3s), c.status);
    EXPECT_LT(Clock::now() - start, 2s);
  }
  EXPECT_EQ(b.invoked, 0);
}

// A client that sends its whole body before it reads still gets the refusal.
TEST(BridgeLimitsTest, ARefusedBodySentWholeStillGetsItsAnswer) {
  Running b;
  int fd = connect_to(b.server->port());
  const std::string body(4 << 20, 'x');
  send_text(fd, "POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
  std::string in = read_all(fd, 5s);
  ::close(fd);
  EXPECT_EQ(in.substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(b.invoked, 0);
}

TEST(BridgeLimitsTest, BareLineFeedsEndTheLinesOfAHead) {
  Running b;
  const std::string token = std::string("x-tr-token: ") + kToken + "\n";
  int fd = connect_to(b.server->port());
  send_text(fd, "POST /invoke/ping HTTP/1.1\nHost: localhost\n" + token + "Content-Length: 2\n\n{}");
  std::string in = read_all(fd, 3s);
  ::close(fd);
  EXPECT_EQ(in.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(in.find("\r\n\r\n{\"ok\":true,\"value\":\"ping\"}"), std::string::npos) << in;
  EXPECT_EQ(status_of(b.server->port(), "GET /nothing HTTP/1.1\nHost: 127.0.0.1\n" + token + "\n"), 404);
  EXPECT_EQ(status_of(b.server->port(), "GET /nothing HTTP/1.1\nHost: 127.0.0.1\n\n"), 401);
}

// Idle connections past the limit neither pile up threads nor keep others out,
// and each is closed once its time is up.
TEST(BridgeLimitsTest, IdleConnectionsAreBoundedInNumberAndTime) {
  Running b(1500ms);
  const size_t before = threads();
  std::vector<int> idle;
  for (size_t i = 0; i < bridge::kMaxConnections * 3; ++i) idle.push_back(connect_to(b.server->port()));
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(threads(), before + bridge::kMaxConnections + 2);
  const std::string token = std::string("x-tr-token: ") + kToken + "\r\n";
  const auto start = Clock::now();
  EXPECT_EQ(status_of(b.server->port(),
                      "POST /invoke/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token + "Content-Length: 2\r\n\r\n{}"),
            200);
  EXPECT_LT(Clock::now() - start, 1s);
  // The ones still open are let go once the deadline has passed.
  for (int fd : idle) {
    EXPECT_EQ(read_all(fd, 3s), "");
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);  // closed, not just quiet
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return threads() <= before + 1; }, 3s))
      << threads() << " threads, " << before << " before";
}

// A reader that stops reading falls behind, is sent "lagged" and is closed; it
// holds nothing once its time is up, even though it never reads again, and
// finds the notice at the end of what it reads afterwards.
TEST(BridgeLimitsTest, AReaderThatStopsReadingIsLaggedAndClosed) {
  Running b(1000ms);
  const size_t before = threads();
  int fd = connect_to(b.server->port(), 4096);
  send_text(fd, std::string("GET /events?token=") + kToken + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return threads() == before + 1; }, 2s));
  std::this_thread::sleep_for(100ms);
  fill(b.events);
  EXPECT_TRUE(eventually([&] { return threads() == before; }, 4s)) << "the stalled reader is still held";
  std::string in = read_all(fd, 5s);
  ::close(fd);
  ASSERT_EQ(in.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_LT(in.size(), 4 * Events::kMaxBehind * kPayload.size());
  EXPECT_TRUE(in.ends_with("\n\nevent: lagged\ndata: null\n\n")) << in.substr(in.size() > 200 ? in.size() - 200 : 0);
}

// A reader that stops and reads again later gets the notice before the end.
TEST(BridgeLimitsTest, AReaderThatFellBehindIsToldSoBeforeItIsClosed) {
  Running b;
  int fd = connect_to(b.server->port(), 4096);
  send_text(fd, std::string("GET /events?token=") + kToken + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  fill(b.events);
  std::this_thread::sleep_for(500ms);
  std::string in = read_all(fd, 8s);
  ::close(fd);
  EXPECT_TRUE(in.ends_with("\n\nevent: lagged\ndata: null\n\n")) << in.substr(in.size() > 200 ? in.size() - 200 : 0);
}

// A reader that subscribes and stops reading finds the notice after a bounded
// amount, however small or large the events and whatever its receive buffer.
TEST(BridgeLimitsTest, AStalledReaderFindsTheNoticeAfterABoundedAmountForSmallAndLargeEvents) {
  for (const size_t size : {500, 4096, 20000}) {
    for (const int receive_buffer : {4096, 0}) {
      SCOPED_TRACE(fmt::format("{}-byte events, receive buffer {}", size, receive_buffer));
      Running b(1000ms);
      const size_t before = threads();
      int fd = connect_to(b.server->port(), receive_buffer);
      send_text(fd, std::string("GET /events?token=") + kToken + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      ASSERT_TRUE(eventually([&] { return threads() == before + 1; }, 2s));
      const std::string payload = "\"" + std::string(size - 30, 'p') + "\"";
      // At a pace the bridge keeps up with until the socket stops taking them.
      for (size_t i = 0; i < 20'000 && threads() > before; ++i) {
        b.events.emit(Event{"fill", payload});
        if (i % 16 == 0) std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(eventually([&] { return threads() == before; }, 4s)) << "the stalled reader is still held";
      int held = 0;
      socklen_t len = sizeof(held);
      ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &held, &len);
      const auto start = Clock::now();
      std::string in = read_all(fd, 5s);
      ::close(fd);
      EXPECT_LT(Clock::now() - start, 3s);
      ASSERT_EQ(in.substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_TRUE(in.ends_with("\n\nevent: lagged\ndata: null\n\n"))
          << in.size() << " bytes, ending " << in.substr(in.size() > 100 ? in.size() - 100 : 0);
      // What the server's side held, what the reader's own buffer took, and the event being written.
      EXPECT_LE(in.size(), bridge::kMaxEventBytesQueued + static_cast<size_t>(held) + 2 * size + 200);
    }
  }
}

}  // namespace bridge_limits_test
}  // namespace
