// The memory service through the real executable: the hooks start it, it answers them
// with the bytes they would print themselves, sees what other processes record, and
// runs once per memory home.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_memory/hooks/service.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kLearnings[] = {
    "Running ctest with the fixtures folder shared between jobs hangs until the timeout; give each job its own.",
    "The cmake build fails with a missing symbol after the linker flags changed; rerun the configure step.",
    "We keep the env file out of version control because it holds the database password.",
    "The docker base image needs the proxy settings of the office network to pull packages.",
    "Refresh the seed script after every migration, or the test data misses the new columns.",
};

tr_memory::Episode learning(const std::string& text) {
  return tr_memory::Episode::make("me", tr_memory::Space::private_, tr_memory::Kind::worked, std::string("shopfront"),
                                  text);
}

// A ledger file holding the learnings and those given, all in the write-ahead log's
// absence, so that the file alone is the whole ledger.
void write_ledger(const fs::path& file, const std::vector<tr_memory::Episode>& more = {}) {
  auto ledger = tr_memory::ledger::Ledger::open(file);
  for (const auto& e : more) ledger.insert(e, false);
  ledger.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The learnings of every home: made once, so that two homes hold the same records,
// down to their uuids and the second they were made in.
const fs::path& learnings_file() {
  static const tr_test::TempDir dir;
  static const fs::path file = [] {
    std::vector<tr_memory::Episode> all;
    for (const char* text : kLearnings) all.push_back(learning(text));
    write_ledger(dir / "ledger.db", all);
    return dir / "ledger.db";
  }();
  return file;
}

// A memory home with a few learnings and the model files with their reranker.
class Home {
 public:
  explicit Home(const fs::path& models) : models_(models) {
    for (const auto& d : {data(), user(), project(), elsewhere(), memory()}) fs::create_directories(d);
    fs::copy_file(learnings_file(), memory() / "ledger.db");
  }

  // Puts another ledger file in place of the home's, as a restore from a copy does.
  void replace_ledger(const fs::path& file) const {
    for (const char* part : {"ledger.db", "ledger.db-wal", "ledger.db-shm"}) fs::remove(memory() / part);
    fs::copy_file(file, memory() / "ledger.db");
  }
  ~Home() { stop(); }

  fs::path data() const { return dir_ / "tr-home"; }
  fs::path memory() const { return dir_ / "memory"; }
  fs::path user() const { return dir_ / "home"; }
  fs::path project() const { return dir_ / "shopfront"; }
  fs::path elsewhere() const { return dir_ / "elsewhere"; }

  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e;
    e["TALLOWREACH_HOME"] = data().string();
    e["TR_MEMORY_HOME"] = memory().string();
    e["TR_MODELS_DIR"] = models_.string();
    e["HOME"] = user().string();
    for (const char* name : {"EG_MEMORY_HOME", "TR_MEMORY_ENV", "EG_MEMORY_ENV", "TR_MEMORY_HOOKS_OFF",
                             "CLAUDE_PROJECT_DIR", "USER_PROMPT", "TR_EXE"})
      e[name] = std::nullopt;
    return e;
  }

  tr_test::RunResult tr(const std::vector<std::string>& args, const std::string& input = {},
                        const std::optional<fs::path>& cwd = std::nullopt) const {
    tr_test::RunOptions opts;
    opts.env = env();
    opts.stdin_data = input;
    opts.cwd = cwd ? *cwd : elsewhere();
    return tr_test::run_tr(args, opts);
  }

  std::string hook(const std::string& event, const Json& input, const std::optional<fs::path>& cwd = {}) const {
    const auto r = tr({"memory", "hook", event}, tr_core::json::write(input), cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // The pids of the home's running services.
  std::vector<pid_t> services() const {
    std::vector<pid_t> out;
    const std::string mark = "TR_MEMORY_HOME=" + memory().string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string args = tr_test::proc_file(entry.path() / "cmdline");
      if (args.find(std::string("memory\0service", 14)) == std::string::npos) continue;
      const std::string vars = tr_test::proc_file(entry.path() / "environ");
      if (vars.find(mark + std::string(1, '\0')) == std::string::npos) continue;
      // A zombie has no command line left; one that is listed is running.
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  // Waits until the service listens.
  bool listening() const {
    const auto until = Clock::now() + 60s;
    const std::string path = (tr_memory::service::folder(memory()) / "memory.sock").string();
    while (Clock::now() < until) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void stop() const {
    for (const pid_t pid : services()) ::kill(pid, SIGKILL);
  }

  // No service can run here: its folder's name is taken by a file.
  void without_service() const {
    fs::create_directories(memory());
    tr_test::write_file(tr_memory::service::folder(memory()), "");
  }

 private:
  tr_test::TempDir dir_;
  fs::path models_;
};

class MemoryService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tr_test::write_test_model(models(), 1, true); }
  static fs::path models() {
    static const tr_test::TempDir dir;
    return dir.path();
  }
  Json prompt(const Home& home, const std::string& session, const std::string& text) const {
    return Json{{"session_id", session}, {"cwd", home.project().string()}, {"prompt", text}};
  }
  Json start(const Home& home, const std::string& session, const char* source) const {
    return Json{{"session_id", session}, {"cwd", home.project().string()}, {"source", source}};
  }
};

// The same hooks on two copies of one home, one answered by its service and one by the
// hooks themselves, print the same bytes.
TEST_F(MemoryService, AnswersWithTheBytesOfTheHookItself) {
  Home served(models());
  Home alone(models());
  alone.without_service();
  // The first hook starts the service and answers itself.
  EXPECT_EQ(served.hook("session-start", start(served, "s1", "resume")),
            alone.hook("session-start", start(alone, "s1", "resume")));
  ASSERT_TRUE(served.listening());
  ASSERT_EQ(served.services().size(), 1u);
  const pid_t service = served.services().front();
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"prompt", "Why does ctest hang until the timeout when the fixtures folder is shared?"},
      {"prompt", "The cmake build fails with a missing symbol, fix the linker flags."},
      {"session-start", ""},
      {"prompt", "Always run the seed script after a migration."},
      {"prompt", "Update the docker base image and check the proxy."},
  };
  int step = 0;
  for (const auto& [event, text] : steps) {
    SCOPED_TRACE(event + " " + text);
    // A session of its own for each step: a learning is shown once per session.
    const std::string session = fmt::format("s{}", 2 + step++);
    const auto in = [&](const Home& h) {
      return event == "prompt" ? prompt(h, session, text) : start(h, session, "clear");
    };
    // Run from the project folder: the service answers in the folder of the hook it
    // runs, and goes back to its own after, holding none of the agent's folders.
    const std::string by_service = served.hook(event, in(served), served.project());
    const std::string by_hook = alone.hook(event, in(alone), alone.project());
    EXPECT_EQ(by_service, by_hook);
    EXPECT_FALSE(by_service.empty());
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", service)), fs::path("/"));
  }
  EXPECT_EQ(served.services(), std::vector<pid_t>{service});
}

TEST_F(MemoryService, SeesALearningRecordedByAnotherProcess) {
  Home home(models());
  home.hook("session-start", start(home, "s1", "resume"));
  ASSERT_TRUE(home.listening());
  const std::string question = "How do we open the zeppelin hangar lock?";
  EXPECT_EQ(home.hook("prompt", prompt(home, "s1", question)).find("zeppelin hangar"), std::string::npos);
  const auto recorded =
      home.tr({"memory", "record", "The zeppelin hangar lock opens with the blue key card."}, "", home.project());
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NE(home.hook("prompt", prompt(home, "s2", question)).find("zeppelin hangar lock opens"), std::string::npos);
  EXPECT_EQ(home.services().size(), 1u);
}

// Changes other processes make to the ledger between two answers: the service's next
// answer has the bytes of the hook's own on a home changed alike.
TEST_F(MemoryService, AnswersAfterAChangeByAnotherProcessAsTheHookDoes) {
  Home served(models());
  Home alone(models());
  alone.without_service();
  served.hook("session-start", start(served, "s1", "resume"));
  alone.hook("session-start", start(alone, "s1", "resume"));
  ASSERT_TRUE(served.listening());
  const auto recorded = learning("The zeppelin hangar lock opens with the blue key card.");
  const auto renamed = learning("The zeppelin hangar lock opens with the green key card since May.");
  tr_test::TempDir other;
  write_ledger(other / "ledger.db", {learning("The zeppelin hangar has a second lock on the roof hatch.")});
  const struct {
    const char* name;
    std::function<void(const Home&)> change;
    const char* shown;  // a text the next answer holds
  } steps[] = {
      {"a learning recorded",
       [&](const Home& h) {
         auto l = tr_memory::ledger::Ledger::open(h.memory() / "ledger.db");
         tr_memory::learnlog::insert(l, recorded, false);
       },
       "blue key card"},
      {"its vector deleted",
       [&](const Home& h) {
         auto l = tr_memory::ledger::Ledger::open(h.memory() / "ledger.db");
         SQLite::Statement del(l.db(), "DELETE FROM vectors WHERE uuid = ?1");
         del.bind(1, recorded.uuid);
         del.exec();
       },
       "blue key card"},
      {"its text changed",
       [&](const Home& h) {
         auto l = tr_memory::ledger::Ledger::open(h.memory() / "ledger.db");
         auto changed = renamed;
         changed.uuid = recorded.uuid;
         changed.created_at = recorded.created_at;
         l.update(changed);
       },
       "green key card"},
      {"the ledger replaced by another file", [&](const Home& h) { h.replace_ledger(other / "ledger.db"); },
       "roof hatch"},
  };
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(served);
    s.change(alone);
    const std::string session = fmt::format("c{}", step++);
    const std::string question = "How do we open the zeppelin hangar lock?";
    const std::string by_service = served.hook("prompt", prompt(served, session, question), served.project());
    const std::string by_hook = alone.hook("prompt", prompt(alone, session, question), alone.project());
    EXPECT_EQ(by_service, by_hook);
    EXPECT_NE(by_service.find(s.shown), std::string::npos) << by_service;
  }
  EXPECT_EQ(served.services().size(), 1u);
}

TEST_F(MemoryService, TwoHooksAtOnceLeaveOneServiceRunning) {
  Home home(models());
  std::string first, second;
  std::thread a([&] { first = home.hook("prompt", prompt(home, "a", "Why does ctest hang until the timeout?")); });
  std::thread b([&] { second = home.hook("prompt", prompt(home, "b", "Why does ctest hang until the timeout?")); });
  a.join();
  b.join();
  EXPECT_EQ(first, second);
  ASSERT_TRUE(home.listening());
  // A second one started at the same time ends at the home's lock.
  const auto until = Clock::now() + 30s;
  while (home.services().size() > 1 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(home.services().size(), 1u);
}

}  // namespace
