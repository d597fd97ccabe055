#include "tr_memory/hooks/service.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace service = tr_memory::service;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Where the hook's budget is not what a test checks, it waits as long as a loaded machine may need for the
// service to take the request.
constexpr std::chrono::milliseconds kWaitForTheService = 10s;

service::Request request_of(std::string input) {
  service::Request r;
  r.event = "prompt";
  r.input = std::move(input);
  r.cwd = "/";
  r.env = {"PATH=/usr/bin:/bin", "TR_SERVICE_TEST=seen"};
  r.fingerprint = "same";
  return r;
}

// A service in a child process of its own (a request replaces the environment): each
// request it runs is appended to "ran" in the home, and answered with its input, its
// environment's TR_SERVICE_TEST and its folder.
class Running {
 public:
  Running(const fs::path& home, std::chrono::milliseconds idle, std::string fingerprint = "same") : home_(home) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const fs::path ran = home / "ran";
      const service::Options options{.home = home, .idle = idle, .fingerprint = std::move(fingerprint), .warm = {}};
      const service::Handler handler = [&](const service::Request& r) -> std::optional<std::string> {
        const int fd = ::open(ran.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
          (void)!::write(fd, "x", 1);
          ::close(fd);
        }
        if (r.input == "decline") return std::nullopt;
        if (r.input == "slow") std::this_thread::sleep_for(300ms);
        const char* seen = std::getenv("TR_SERVICE_TEST");
        return r.input + "|" + (seen != nullptr ? seen : "") + "|" + fs::current_path().string();
      };
      bool served = false;
      try {
        served = service::serve(options, handler);
      } catch (...) {
        ::_exit(4);
      }
      ::_exit(served ? 0 : 3);
    }
    // Ready once it listens.
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string path = (service::folder(home) / "memory.sock").string();
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the service did not start";
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // The child's exit status; -1 when it did not end within the limit.
  int wait(std::chrono::milliseconds limit = 20s) {
    const auto until = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= until) return -1;
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  std::size_t runs() const {
    std::error_code ec;
    const auto size = fs::file_size(home_ / "ran", ec);
    return ec ? 0 : static_cast<std::size_t>(size);
  }

 private:
  fs::path home_;
  pid_t pid_ = -1;
};

TEST(Service, AnswersInTheHooksEnvironmentAndFolder) {
  tr_test::TempDir home;
  Running running(home.path(), 20s);
  auto request = request_of("hello");
  request.cwd = home.path().string();
  const auto reply = service::ask(home.path(), request, kWaitForTheService);
  ASSERT_EQ(reply.outcome, service::Outcome::answered);
  EXPECT_EQ(reply.answer, "hello|seen|" + fs::canonical(home.path()).string());
  // Declined: nothing done, the hook answers.
  EXPECT_EQ(service::ask(home.path(), request_of("decline"), kWaitForTheService).outcome, service::Outcome::declined);
  struct stat st {};
  ASSERT_EQ(::stat(service::folder(home.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((service::folder(home.path()) / "memory.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A hook waits at most its budget on a service that is not there or does not take the
// request, and takes the request back so that it is answered once.
TEST(Service, AHookNeverWaitsLongerThanItsBudget) {
  struct Case {
    const char* name;
    bool listens;
    bool reads;
  };
  for (const Case c : {Case{"stale socket file", false, false}, Case{"accepts and never answers", true, false},
                       Case{"reads and never answers", true, true}}) {
    SCOPED_TRACE(c.name);
    tr_test::TempDir home;
    const fs::path dir = service::folder(home.path());
    fs::create_directories(dir);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (dir / "memory.sock").c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (c.listens) {
      ASSERT_EQ(::listen(listener, 8), 0);
    }
    if (!c.listens) ::close(listener);  // the file stays behind, nothing listens
    std::thread reader;
    if (c.reads) {
      reader = std::thread([&] {
        const int conn = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        while (::read(conn, buffer, sizeof buffer) > 0) {
        }
        ::close(conn);
      });
    }
    const auto start = Clock::now();
    const auto reply = service::ask(home.path(), request_of("hello"), 25ms, 10s);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(reply.outcome, c.listens ? service::Outcome::failed : service::Outcome::absent);
    EXPECT_LT(waited, 2s);
    if (c.listens) {
      EXPECT_GE(waited, 25ms);
      ::shutdown(listener, SHUT_RDWR);
      ::close(listener);
    }
    if (reader.joinable()) reader.join();
  }
}

// Taken by the service, a request is waited for up to the answer's limit, and not
// answered a second time by the hook.
TEST(Service, ARequestTakenIsNotTakenBack) {
  tr_test::TempDir home;
  Running running(home.path(), 20s);
  const auto reply = service::ask(home.path(), request_of("slow"), 25ms, 10s);
  ASSERT_EQ(reply.outcome, service::Outcome::answered);
  EXPECT_EQ(reply.answer.rfind("slow|seen|", 0), 0u);
  EXPECT_EQ(service::ask(home.path(), request_of("slow"), 25ms, 100ms).outcome, service::Outcome::lost);
  const auto until = Clock::now() + 10s;
  while (running.runs() < 2 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running.runs(), 2u);
}

TEST(Service, RefusesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  tr_test::TempDir home;
  Running running(home.path(), 20s);
  // Reachable by anyone, so that only the peer's credentials keep the other user out.
  fs::permissions(home.path(), fs::perms::all);
  fs::permissions(service::folder(home.path()), fs::perms::all);
  fs::permissions(service::folder(home.path()) / "memory.sock", fs::perms::all);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(9);
    const auto reply = service::ask(home.path(), request_of("hello"), 25ms, 10s);
    const char outcome = static_cast<char>('0' + static_cast<int>(reply.outcome));
    (void)!::write(out[1], &outcome, 1);
    ::_exit(0);
  }
  ::close(out[1]);
  char outcome = 0;
  ASSERT_EQ(::read(out[0], &outcome, 1), 1);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(outcome, '0' + static_cast<int>(service::Outcome::failed));
  EXPECT_EQ(running.runs(), 0u);
  // The owner is still answered.
  EXPECT_EQ(service::ask(home.path(), request_of("hello"), kWaitForTheService).outcome, service::Outcome::answered);
}

TEST(Service, EndsAfterItsIdleTime) {
  tr_test::TempDir home;
  Running running(home.path(), 300ms);
  ASSERT_EQ(service::ask(home.path(), request_of("hello"), kWaitForTheService).outcome, service::Outcome::answered);
  EXPECT_EQ(running.wait(10s), 0);
  EXPECT_FALSE(fs::exists(service::folder(home.path()) / "memory.sock"));
  EXPECT_EQ(service::ask(home.path(), request_of("hello")).outcome, service::Outcome::absent);
}

TEST(Service, OneRunsPerHome) {
  tr_test::TempDir home;
  Running first(home.path(), 20s);
  Running second(home.path(), 20s);
  EXPECT_EQ(second.wait(10s), 3);
  EXPECT_EQ(service::ask(home.path(), request_of("hello"), kWaitForTheService).outcome, service::Outcome::answered);
}

// A hook of another program or other model files is declined, and the service ends.
TEST(Service, EndsOnAnotherFingerprint) {
  tr_test::TempDir home;
  Running running(home.path(), 20s, "before");
  auto request = request_of("hello");
  request.fingerprint = "after";
  EXPECT_EQ(service::ask(home.path(), request, kWaitForTheService).outcome, service::Outcome::declined);
  EXPECT_EQ(running.wait(10s), 0);
  EXPECT_EQ(running.runs(), 0u);
}

// A hook starts a service only where none has been: a file in the folder's place
// leaves no room for one, and the hook answers itself without starting any.
TEST(Service, AHomeWithoutRoomForAServiceStartsNone) {
  tr_test::TempDir home;
  EXPECT_EQ(service::ask(home.path(), request_of("hello")).outcome, service::Outcome::absent);
  tr_test::write_file(service::folder(home.path()), "");
  EXPECT_EQ(service::ask(home.path(), request_of("hello")).outcome, service::Outcome::failed);
}

// A home removed while the models load (a test's, a user's cleanup) ends the service
// without an error, since nothing is left to serve.
TEST(Service, EndsQuietlyWhenItsHomeIsRemovedBeforeItListens) {
  tr_test::TempDir dir;
  const fs::path home = dir / "memory";
  const service::Options options{
      .home = home, .idle = 20s, .fingerprint = "same", .warm = [&] { fs::remove_all(home); }};
  bool served = false;
  EXPECT_NO_THROW(served = service::serve(options, [](const service::Request&) { return std::string("x"); }));
  EXPECT_TRUE(served);
  EXPECT_FALSE(fs::exists(home));
}

}  // namespace
