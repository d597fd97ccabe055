// notify_user and `tr notify`: the request line on the desktop's live socket and every answer's outcome, with a
// listener in a temporary home playing the desktop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp_fixture.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"
#include "tr_webtest/runner.hpp"

namespace {

using namespace std::chrono_literals;
using mcp_test::Json;
using mcp_test::McpTest;
namespace fs = std::filesystem;

// The desktop's live socket: reads one line a connection and writes `answer` back (nothing when none), then closes;
// with `hold`, it keeps the connection open without answering until it is stopped.
class Desktop {
 public:
  // Listening begins before the thread starts, so a client can connect as soon as the constructor
  // returns, even if serve() hasn't reached accept yet.
  Desktop(const fs::path& socket, std::optional<std::string> answer, bool hold = false)
      : answer_(std::move(answer)), hold_(hold) {
    fd_ = tr_test::listen_unix(socket);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread captures `this` and the destructor closes fd_, so a copy would have no server of
  // its own and would close the same descriptor twice.
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop() {
    // stopping_ is set first so that a connection kept open by `hold` leaves its sleep loop within
    // about 10 ms. The shutdown then makes a waiting accept return an error, which ends serve().
    // Without both steps the join below could wait forever.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Returns a copy taken under the lock, because the serving thread may be appending to the list
  // while the test reads it.
  std::vector<std::string> lines() {
    std::lock_guard g(lock_);
    return lines_;
  }
  int connections() const { return connections_; }

 private:
  // Connections are served one after another on a single thread, so lines_ keeps the order in
  // which the requests were accepted. The loop ends when accept fails, which the destructor brings
  // about.
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::string buf;
      char chunk[4096];
      // Reads until a line break has arrived, the client closes its end, or the read fails. The
      // line break stays in `buf`, so the tests can check that the request ended with one. A
      // request cut short is still recorded as far as it came.
      for (ssize_t n; buf.find('\n') == std::string::npos && (n = ::read(c, chunk, sizeof chunk)) > 0;)
        buf.append(chunk, static_cast<std::size_t>(n));
      {
        // The line is stored before the answer goes out, so a client that has its answer can count
        // on lines() holding the request.
        std::lock_guard g(lock_);
        lines_.push_back(buf);
      }
      // Without an answer the connection closes with no byte written, which to the client is an
      // end of stream rather than an empty reply.
      if (answer_) (void)::write(c, answer_->data(), answer_->size());
      while (hold_ && !stopping_) std::this_thread::sleep_for(10ms);
      ::close(c);
    }
  }
  int fd_ = -1;
  // nullopt means nothing is written at all; any text is sent exactly as given, so a test decides
  // whether a line break ends it.
  std::optional<std::string> answer_;
  bool hold_;
  std::atomic<bool> stopping_{false};
  // Atomic because the test thread reads the count while serve() raises it, outside lock_.
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

class NotifyTest : public McpTest {
 protected:
  // The path is asked of tr_webtest for this test's temporary home instead of being spelled out
  // here, so a change of the socket's place needs no change in these tests.
  fs::path socket() const { return tr_webtest::live_socket_path(where()); }
};

TEST_F(NotifyTest, TheRequestIsOneCompactLineAndAnAcceptedOneIsSent) {
  guard("CLAUDE_CODE_SESSION_ID", "sess-1");
  // The space after the colon is deliberate input: the later tests answer without it, and both
  // forms must count as a yes.
  Desktop desktop(socket(), R"({"ok": true})"
                            "\n");
  EXPECT_EQ(value("notify_user", {{"message", "Tests passed"}}), Json({{"sent", true}}));
  EXPECT_EQ(value("notify_user", {{"message", "Deployed \u2713"}, {"title", "CI"}}), Json({{"sent", true}}));
  EXPECT_EQ(desktop.lines(),
            (std::vector<std::string>{R"({"message":"Tests passed","session":"sess-1","title":null,"type":"notify"})"
                                      "\n",
                                      R"({"message":"Deployed )"
                                      "\u2713"
                                      R"(","session":"sess-1","title":"CI","type":"notify"})"
                                      "\n"}));
  EXPECT_EQ(failure("notify_user", {{"title", "CI"}}), "missing required argument \"message\"");
}

TEST_F(NotifyTest, OutsideASessionNothingIsAsked) {
  Desktop desktop(socket(), R"({"ok":true})"
                            "\n");
  // An unset variable and an empty one must both count as being outside a session.
  for (const std::optional<std::string>& session : {std::optional<std::string>(), std::optional<std::string>("")}) {
    guard("CLAUDE_CODE_SESSION_ID", session);
    EXPECT_EQ(failure("notify_user", {{"message", "m"}}), "notifications work only in sessions started in Tallowreach");
  }
  // A listener was ready with a yes the whole time, so a count of zero shows that the refusal came
  // before any connection and not from a failed one.
  EXPECT_EQ(desktop.connections(), 0);
}

TEST_F(NotifyTest, EachAnswerThatIsNotAYesSaysWhy) {
  guard("CLAUDE_CODE_SESSION_ID", "sess-1");
  // No Desktop has been made yet, so the socket file doesn't exist and connecting gives the
  // system's text for ENOENT after the colon.
  EXPECT_EQ(failure("notify_user", {{"message", "m"}}),
            "Tallowreach isn't running, so it can't show a notification: No such file or directory");
  // An empty `error` means the call must succeed. An `error` that ends in a space is just the
  // start of the message, and some cause has to follow it.
  struct Case {
    std::optional<std::string> answer;
    std::string error;
  };
  // Just the JSON value true under "ok" is a yes: the string "yes", the number 1 and an array are
  // refusals. The "error" text is shown when it is a string, and the 7 falls back to "refused". A
  // reply that isn't JSON is reported like a closed connection, as no answer.
  const std::vector<Case> cases = {
      {"{\"ok\":false}\n", "not sent: refused"},
      {"{\"error\":\"notifications aren't ready yet\",\"ok\":false}\n", "not sent: notifications aren't ready yet"},
      {"{\"error\":7,\"ok\":false}\n", "not sent: refused"},
      {"{\"ok\":\"yes\"}\n", "not sent: refused"},
      {"{\"ok\":1}\n", "not sent: refused"},
      {"[true]\n", "not sent: refused"},
      // A last line without its line break is still the answer.
      {"{\"ok\":true}", ""},
      {"{\"ok\":tr\n", "Tallowreach didn't answer: "},
      {std::nullopt, "Tallowreach didn't answer: "},
  };
  for (const auto& c : cases) {
    Desktop desktop(socket(), c.answer);
    if (c.error.empty()) {
      EXPECT_EQ(value("notify_user", {{"message", "m"}}), Json({{"sent", true}})) << *c.answer;
    } else {
      const std::string got = failure("notify_user", {{"message", "m"}});
      // For "Tallowreach didn't answer: ", which is 27 characters long, the message needs at least
      // a 28th, so a missing cause fails the test. The exact wording of the cause is left open.
      // The other errors don't end in a space, so the first test is enough for them.
      EXPECT_TRUE(got.starts_with(c.error) && (got.size() > c.error.size() || c.error.back() != ' '))
          << c.answer.value_or("(closed)") << ": " << got;
    }
    // Closing a Unix socket leaves its file behind, and binding to a path that exists fails, so
    // the name is removed before the next case listens there. This case's Desktop is destroyed
    // just after, at the end of the loop body.
    fs::remove(socket());
  }
}

TEST_F(NotifyTest, ADesktopThatSaysNothingIsGivenThreeSeconds) {
  guard("CLAUDE_CODE_SESSION_ID", "sess-1");
  // With `hold` the connection is accepted and stays open, so the client meets neither a refusal
  // nor an end of stream and must rely on its own time limit.
  Desktop desktop(socket(), std::nullopt, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure("notify_user", {{"message", "m"}}), "Tallowreach didn't answer: no answer within 3 seconds");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the full wait took place; the upper one leaves room for a slow
  // machine while still catching a wait that doesn't end in time.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 10s);
}

TEST_F(NotifyTest, TrNotifySaysSentOrEndsWithTheError) {
  // Runs the command as a separate process on the test's own home, so the exit status and both
  // output streams can be checked. A nullopt session stands for a shell outside any session.
  auto tr = [&](std::vector<std::string> args, std::optional<std::string> session) {
    tr_test::RunOptions o;
    o.env["TALLOWREACH_HOME"] = home().string();
    o.env["CLAUDE_CODE_SESSION_ID"] = session;
    return tr_test::run_tr(args, o);
  };
  auto outside = tr({"notify", "Tests passed"}, std::nullopt);
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(outside.err, "Error: notifications work only in sessions started in Tallowreach\n");

  auto off = tr({"notify", "Tests passed"}, "sess-9");
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.out, "");
  // The tool gives the message and its cause on one line joined by a colon, while the command puts
  // the cause in a block of its own.
  EXPECT_EQ(off.err,
            "Error: Tallowreach isn't running, so it can't show a notification\n\nCaused by:\n"
            "    No such file or directory\n");

  {
    // The inner scope stops this Desktop before another one listens on the same path.
    Desktop desktop(socket(), "{\"error\":\"no such session\",\"ok\":false}\n");
    auto refused = tr({"notify", "Tests passed"}, "sess-9");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: not sent: no such session\n");
  }
  fs::remove(socket());
  Desktop desktop(socket(), "{\"ok\":true}\n");
  // The option comes before the message here, and the request below shows that "CI" became the
  // title and didn't end up in the message.
  auto sent = tr({"notify", "--title", "CI", "Tests passed"}, "sess-9");
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "Sent.\n");
  EXPECT_EQ(sent.err, "");
  EXPECT_EQ(desktop.lines(), std::vector<std::string>{R"({"message":"Tests passed","session":"sess-9","title":"CI",)"
                                                      R"("type":"notify"})"
                                                      "\n"});
}

}  // namespace
