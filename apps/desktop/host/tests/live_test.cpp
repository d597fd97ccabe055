// The single-instance lock and the live socket, with real processes and sockets.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/instance.hpp"
#include "app/live.hpp"
#include "tr_test.hpp"

namespace {
namespace live_test {

namespace fs = std::filesystem;
using tr_core::config::LockAttempt;
using Json = tr_core::json::Value;

// A client connection to a Unix socket.
class Client {
 public:
  explicit Client(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close_write() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the other side closes.
  std::string read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  std::string read_line() {
    std::string out;
    char ch;
    while (::recv(fd_, &ch, 1, 0) == 1 && ch != '\n') out.push_back(ch);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Collects what the listener's handler sees; answers requests typed "ask".
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> seen;

  tr_desktop_lib::live::Handler handler() {
    return [this](const Json& v) -> std::optional<Json> {
      {
        std::lock_guard<std::mutex> guard(mutex);
        seen.push_back(v);
      }
      cv.notify_all();
      if (v.is_object() && v.value("type", "") == "ask") return Json{{"ok", true}, {"n", v.value("n", 0)}};
      return std::nullopt;
    };
  }
  std::vector<Json> wait_for(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= count; });
    return seen;
  }
};

// Forks a child that takes the lock, reports the outcome through a pipe and
// then waits to be killed.
pid_t lock_in_child(const fs::path& home, LockAttempt::Status* status) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    auto attempt = tr_desktop_lib::take_app_lock(home);
    char c = static_cast<char>(attempt.status);
    if (::write(p[1], &c, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(p[1]);
  char c = 0;
  EXPECT_EQ(::read(p[0], &c, 1), 1);
  ::close(p[0]);
  *status = static_cast<LockAttempt::Status>(c);
  return pid;
}

void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

TEST(AppLockTest, HeldByAnotherProcessUntilItIsKilled) {
  tr_test::TempDir dir;
  fs::path home = dir / "nested" / "home";  // created with its parents
  LockAttempt::Status child_status;
  pid_t pid = lock_in_child(home, &child_status);
  EXPECT_EQ(child_status, LockAttempt::Status::held);
  EXPECT_EQ(tr_desktop_lib::take_app_lock(home).status, LockAttempt::Status::other_holder);
  kill_child(pid);
  // The killed holder leaves app.lock behind; it blocks nothing.
  EXPECT_TRUE(fs::exists(home / "app.lock"));
  auto attempt = tr_desktop_lib::take_app_lock(home);
  EXPECT_EQ(attempt.status, LockAttempt::Status::held);
  // And now this process holds it against the next one.
  pid = lock_in_child(home, &child_status);
  EXPECT_EQ(child_status, LockAttempt::Status::other_holder);
  kill_child(pid);
}

TEST(AppLockTest, UnusableHomeIsAnError) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "file", "x");
  auto attempt = tr_desktop_lib::take_app_lock(dir / "file" / "home");
  EXPECT_EQ(attempt.status, LockAttempt::Status::error);
  EXPECT_FALSE(attempt.error.empty());
}

TEST(LiveSocketTest, AnswersInOrderIgnoresNonJsonAndServesOwnerOnly) {
  tr_test::TempDir dir;
  Recorder rec;
  auto listener = tr_desktop_lib::live::Listener::start(dir / "live.sock", rec.handler());
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "live.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Client c(dir / "live.sock");
  ASSERT_TRUE(c.connected());
  c.send("hello\n{\"type\":\"ask\",\"n\":1}\r\n{\"type\":\"show\"}\n{\"type\":\"ask\",\"n\":2}\n{\"a\":1}");
  c.close_write();
  EXPECT_EQ(c.read_all(), "{\"n\":1,\"ok\":true}\n{\"n\":2,\"ok\":true}\n");
  auto seen = rec.wait_for(4);
  ASSERT_EQ(seen.size(), 4u);  // "hello" is not JSON; the last line ends with the stream
  EXPECT_EQ(seen[1], Json({{"type", "show"}}));
  EXPECT_EQ(seen[3], Json({{"a", 1}}));
}

TEST(LiveSocketTest, LongLinesUpToTheLimitPassAndLongerOnesAreDropped) {
  tr_test::TempDir dir;
  Recorder rec;
  const size_t limit = 100000;
  auto listener = tr_desktop_lib::live::Listener::start(dir / "live.sock", rec.handler(), limit);
  // A frame-sized line split across many reads, then one over the limit.
  std::string fits = "{\"type\":\"frame\",\"png\":\"" + std::string(limit - 25, 'A') + "\"}";
  ASSERT_EQ(fits.size(), limit);
  std::string too_long = "{\"type\":\"frame\",\"png\":\"" + std::string(limit, 'B') + "\"}";
  Client c(dir / "live.sock");
  ASSERT_TRUE(c.connected());
  c.send(fits + "\n" + too_long + "\n{\"type\":\"ask\",\"n\":3}\n");
  EXPECT_EQ(c.read_line(), "{\"n\":3,\"ok\":true}");
  auto seen = rec.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["png"].get<std::string>().size(), limit - 25);
  EXPECT_EQ(seen[1]["type"], "ask");
}

TEST(LiveSocketTest, ManyClientsAtOnce) {
  tr_test::TempDir dir;
  Recorder rec;
  auto listener = tr_desktop_lib::live::Listener::start(dir / "live.sock", rec.handler());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(dir / "live.sock"));
  // Every client is served while the others stay open.
  for (int i = 7; i >= 0; --i) {
    clients[static_cast<size_t>(i)]->send(fmt::format("{{\"type\":\"ask\",\"n\":{}}}\n", i));
    EXPECT_EQ(clients[static_cast<size_t>(i)]->read_line(), fmt::format("{{\"n\":{},\"ok\":true}}", i));
  }
}

TEST(LiveSocketTest, StaleSocketIsReplacedButALiveOneIsLeftAlone) {
  tr_test::TempDir dir;
  fs::path path = dir / "live.sock";
  {
    // A socket file whose listener is gone, as a killed instance leaves it.
    Recorder gone;
    auto old = tr_desktop_lib::live::Listener::start(path, gone.handler());
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
  EXPECT_FALSE(tr_desktop_lib::live::answers(path));
  Recorder rec;
  auto first = tr_desktop_lib::live::Listener::start(path, rec.handler());
  ASSERT_TRUE(tr_desktop_lib::live::answers(path));

  Recorder other;
  EXPECT_THROW(tr_desktop_lib::live::Listener::start(path, other.handler()), tr_core::Error);
  // The first listener still answers on the same file.
  Client c(path);
  ASSERT_TRUE(c.connected());
  c.send("{\"type\":\"ask\",\"n\":5}\n");
  EXPECT_EQ(c.read_line(), "{\"n\":5,\"ok\":true}");
}

TEST(LiveSocketTest, ShowRequestIsOneLineAndSilentWithoutListener) {
  tr_test::TempDir dir;
  fs::path path = dir / "live.sock";
  tr_desktop_lib::show_running_instance(path);  // nothing there: no error, no file
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

  Recorder rec;
  auto listener = tr_desktop_lib::live::Listener::start(path, rec.handler());
  tr_desktop_lib::show_running_instance(path);
  auto seen = rec.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dump(), "{\"type\":\"show\"}");
}

}  // namespace live_test
}  // namespace
