/*
 * Tests the background memory worker both inside the test process, through the hook functions, and
 * from outside, through the built `tr` program. Helpers give a test its own homes in a temporary
 * folder, start and reap processes, read the log and look up who waits for a lock. A typical test
 * puts sessions or learnings in the ledger, runs a worker, then compares its one-line report, the
 * log and the ledger. Where another process does the work, the test polls for a visible effect
 * before it checks. Ledger connections used for set-up are closed before the run that follows.
 */
#include "tr_memory/worker.hpp"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_graph.hpp"
#include "summary_model.hpp"
#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/home.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/handlers.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_test.hpp"

namespace {

// The sync part of a worker's line when no team settings are given.
const std::string kSyncOff =
    "listed 0 objects, downloaded 0, 0 new episodes (0 already known); offline: team sync not configured "
    "(TR_TEAM_ID, TR_MEMORY_WORKER_URL, TR_MEMORY_TOKEN)";

namespace fs = std::filesystem;
using tr_memory::config::Config;
using tr_memory::hooks::Phase;
using tr_memory::stack::TrCommand;
using Clock = std::chrono::steady_clock;

// An upper bound for waits on other processes, used by eventually and by the poll on the starter's
// pipe. A passing test goes on as soon as its condition holds, so the full thirty seconds are
// spent just when something has failed.
constexpr auto kPatience = std::chrono::seconds(30);

// Waits until the condition holds, checking every few milliseconds; false after kPatience.
template <typename F>
bool eventually(F&& condition) {
  // The condition is tried before the clock is looked at, so one that already holds returns at
  // once, without a sleep. A steady clock keeps the limit right when the system time is set during
  // the wait.
  const auto until = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Keeps the messages that begin with "worker ", which are the reports of finished runs. A failure
// to start one is logged as "spawn worker: ..." and so is not counted here.
std::vector<std::string> worker_lines(const fs::path& memory_home) {
  std::vector<std::string> out;
  for (auto& m : tr_test::memory_log_messages(memory_home))
    if (m.starts_with("worker ")) out.push_back(m);
  return out;
}

// The settings come from the given map, with the `.env` path inside the same home, so a test can
// vary one setting without changing the environment of its own process.
Config settings_in(const fs::path& home, const std::map<std::string, std::string>& vars = {}) {
  return Config::from_vars(home, home / ".env", vars);
}

// The environment of a `tr` of the test's own: its home, memory home and agent folders in `dir`.
std::map<std::string, std::optional<std::string>> own_env(const tr_test::TempDir& dir) {
  // The three memory overrides have no value here, so the memory home follows from
  // TALLOWREACH_HOME. memory_home_of depends on that: with TR_MEMORY_HOME set, a child could write
  // to another folder than the one the test reads.
  return {{"HOME", (dir / "home").string()}, {"TALLOWREACH_HOME", (dir / "tr").string()},
          {"TR_MEMORY_HOME", std::nullopt},  {"EG_MEMORY_HOME", std::nullopt},
          {"TR_MEMORY_ENV", std::nullopt},   {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
          {"DISPLAY", std::nullopt},         {"WAYLAND_DISPLAY", std::nullopt}};
}

// Must agree with the TALLOWREACH_HOME that own_env sets, which is `dir / "tr"`.
fs::path memory_home_of(const tr_test::TempDir& dir) { return dir / "tr" / "memory"; }

// Starts the built `tr` without waiting, its output on the null device.
pid_t start_tr(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
  // The program's path comes first, as argv[0], and the arguments follow. The caller has to reap
  // the returned pid; the tests hand it to an Owned at once, so an assertion that returns early
  // leaves no process behind.
  std::vector<std::string> argv{(tr_test::bin_dir() / "tr").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return tr_test::spawn_quiet(argv, env);
}

// A process of the test's own, stopped on the way out unless it was waited for.
class Owned {
 public:
  // Pass false for a process that is not a direct child of this one, such as a detached
  // grandchild. waitpid works on direct children alone, so such a process is killed but not
  // reaped.
  explicit Owned(pid_t pid, bool child = true) : pid_(pid), child_(child) {}
  // Two owners of one pid would signal and reap it twice, the second time perhaps hitting an
  // unrelated process that was given the same number.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    // After wait() the pid is -1. This check matters because kill(-1, SIGKILL) signals every
    // process the user may signal, and kill(0, ...) the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Takes the zombie away. SIGKILL can be neither caught nor ignored, so this wait is for a
    // process that is already ending.
    if (child_) ::waitpid(pid_, nullptr, 0);
  }
  pid_t get() const { return pid_; }
  // The exit status (128 + signal when killed); the process is gone afterwards.
  int wait();

 private:
  pid_t pid_;
  bool child_;
};

// An ordinary end gives 0 to 255, and a death by signal 128 plus its number: SIGKILL is 9, so 137.
// A wait that fails, for instance because the pid is no child, gives -1, which neither of the
// others can be.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal handled during the wait interrupts it without saying anything about the child, so
    // the wait is taken up again.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The processes waiting for an flock on the file, as /proc/locks lists them.
std::set<pid_t> waiting_for(const fs::path& file) {
  // Locks are matched by the file's inode number. A file that does not exist yet gives an empty
  // set, not an error, so that a caller polling through eventually simply asks again.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  std::set<pid_t> out;
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string number, arrow, kind, advisory, mode, pid, device;
    words >> number >> arrow;
    // A waiter's line looks like "1: -> FLOCK ADVISORY WRITE 4321 08:01:5678 0 EOF". The holder's
    // line lacks the arrow, so its second word is the lock's kind and it is skipped here.
    if (arrow != "->") continue;
    words >> kind >> advisory >> mode >> pid >> device;
    // The device field ends in the inode: from "08:01:5678" the part after the last colon is
    // "5678". POSIX locks appear in the same list and are left out by their kind.
    if (kind != "FLOCK" || device.substr(device.rfind(':') + 1) != std::to_string(st.st_ino)) continue;
    out.insert(static_cast<pid_t>(std::stol(pid)));
  }
  return out;
}

// Forgetting the pid is what keeps the destructor from signalling it later, when the system may
// have given the number to another process.
int Owned::wait() {
  const int status = wait_status(pid_);
  pid_ = -1;
  return status;
}

void set_updated_at(const Config& settings, const std::string& id, const std::string& at) {
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  SQLite::Statement st(ledger.db(), "UPDATE sessions SET updated_at = ?1 WHERE id = ?2");
  st.bind(1, at);
  st.bind(2, id);
  // An id that is not in the table changes no row, and the test fails here instead of later on a
  // confusing report. A fatal assertion returns from this helper alone; the calling test runs on.
  ASSERT_EQ(st.exec(), 1);
}

// Keeps the order in which the ledger lists the sessions, and the tests compare that order too.
std::vector<std::string> pending_ids(const Config& settings) {
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  std::vector<std::string> out;
  for (const auto& row : ledger.pending_writebacks()) out.push_back(row.session_id);
  return out;
}

// A turn of a Claude Code transcript: standing guidance typed by the user, then four commands.
std::string guidance_turn() {
  auto line = [](const std::string& type, const nlohmann::json& content) {
    return nlohmann::json{{"type", type}, {"message", {{"role", type}, {"content", content}}}}.dump() + "\n";
  };
  std::string turn = line("user", "Add the cart total check. Always use pnpm in this repo.");
  // Four commands make the turn busy enough to be summarised; a transcript without tool uses is
  // not sent to the model. Each command is an assistant line of its own with its own id, for
  // example "toolu_pnpm lint".
  for (const char* command : {"pnpm install", "pnpm lint", "pnpm build", "pnpm test"})
    turn += line("assistant", nlohmann::json::array({{{"type", "tool_use"},
                                                      {"id", std::string("toolu_") + command},
                                                      {"name", "Bash"},
                                                      {"input", {{"command", command}}}}}));
  return turn;
}

const std::string kOneLearning =
    R"({"episodes": [{"kind": "decision", "text": "User guidance: use pnpm, never npm, in this repository."}]})";

// The session's learnings other than procedures.
std::vector<tr_memory::Episode> learnings_of(const fs::path& ledger_path, const std::string& session_id) {
  // Procedures are dropped so that a count of 1 means the one learning the fake model answered
  // with, whether or not the session's commands also gave rise to a procedure.
  auto kept = tr_memory::ledger::Ledger::open(ledger_path).select_episodes_with("session_id = ?1", {session_id});
  std::erase_if(kept, [](const tr_memory::Episode& e) { return e.kind == tr_memory::Kind::procedure; });
  return kept;
}

// The memory settings file of a memory home, pointing at the model.
void write_model_settings(const fs::path& memory_home, const tr_test::FakeModelService& model) {
  // One KEY=value line for each variable. A `tr` in its own process does not see the map a test
  // gives to settings_in, so the model's address has to reach it through this file.
  std::string env;
  for (const auto& [k, v] : tr_test::summary_vars(model)) env.append(k).append("=").append(v).append("\n");
  tr_test::write_file(memory_home / ".env", env);
}

// ---- one worker at a time ----

// Workers asked for while one runs do not queue up: each leaves its request and ends, and
// the holder of the lock runs once more for them all, as the end of a session when any of
// them is one.
TEST(WorkerLock, WorkersAskedForWhileOneRunsJoinItAndAreServedByOneRun) {
  tr_test::TempDir dir;
  const fs::path home = memory_home_of(dir);
  fs::create_directories(home);
  // Held in an optional so that the test can let go of the lock at a chosen moment with reset().
  // The folder has to exist first, as the lock is a file inside it.
  std::optional<tr_core::platform::FileLock> held = tr_core::platform::lock_file(home / "worker.lock");

  tr_test::RunOptions opts;
  opts.env = own_env(dir);
  // The test holds the lock throughout this loop, so each call returning with status 0 shows that
  // a worker which finds the lock taken does not wait for it. Two of the six ask for the end
  // phase.
  for (const char* phase : {"start", "start", "end", "start", "start", "end"}) {
    const auto joined = tr_test::run_tr({"memory", "worker", "--phase", phase}, opts);
    EXPECT_EQ(joined.status, 0) << joined.err;
  }
  EXPECT_TRUE(worker_lines(home).empty());

  // A run in the foreground waits for the lock, then serves the requests that joined.
  Owned now(start_tr({"memory", "sync"}, own_env(dir)));
  // The lock may be released only after the run is seen waiting. Released earlier, the run could
  // find it free, and the test would pass without any wait having happened.
  ASSERT_TRUE(eventually([&] { return waiting_for(home / "worker.lock").contains(now.get()); }))
      << "the foreground run never waited for the lock";
  // With WNOHANG, 0 means the child exists and has not ended; its pid would mean that it had
  // finished while the lock was still held.
  EXPECT_EQ(::waitpid(now.get(), nullptr, WNOHANG), 0);
  held.reset();
  EXPECT_EQ(now.wait(), 0);
  // Seven requests give two lines: the foreground run's own, in the start phase, and one for the
  // six that joined, in the end phase because two of them asked for it.
  EXPECT_EQ(worker_lines(home),
            (std::vector<std::string>{"worker Start: sync: " + kSyncOff, "worker End: sync: " + kSyncOff}));
  // Served requests are removed while their folder stays. A request left here would be served
  // again by the next run.
  EXPECT_TRUE(fs::is_empty(home / "worker.requests"));
}

TEST(WorkerLock, AHolderKilledOutrightLeavesTheLockFree) {
  tr_test::TempDir dir;
  const fs::path home = memory_home_of(dir);
  fs::create_directories(home);
  // The holder writes one byte into this pipe once it has the lock, so the parent need not guess
  // when the lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder_pid = ::fork();
  ASSERT_GE(holder_pid, 0);
  if (holder_pid == 0) {
    ::close(ready[0]);
    auto lock = tr_core::platform::lock_file(home / "worker.lock");
    const char c = 'x';
    // The forked child leaves through _exit, which skips destructors and exit handlers. A plain
    // return would let a copy of the test program run the remaining tests.
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    // pause returns whenever a signal has been handled, hence the loop. The lock is never released
    // by code; the process's death is what has to free it.
    for (;;) ::pause();
  }
  Owned holder(holder_pid);
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end by now, so a holder that dies without writing makes
  // this read return 0 and the test fail, where it would otherwise block for good.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  tr_test::RunOptions opts;
  opts.env = own_env(dir);
  // The lock is held, so this worker leaves its request and ends. Nobody serves it before the
  // holder is killed.
  const auto joined = tr_test::run_tr({"memory", "worker", "--phase", "start"}, opts);
  EXPECT_EQ(joined.status, 0) << joined.err;

  ASSERT_EQ(::kill(holder.get(), SIGKILL), 0);
  // SIGKILL gives the holder no chance to clean up: the kernel closes its descriptors and drops
  // the lock with them. Reaping it first makes sure that this has happened before the next worker
  // tries.
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  // The next worker gets the lock at once and runs for the request left behind as well.
  const auto next = tr_test::run_tr({"memory", "worker", "--phase", "end"}, opts);
  EXPECT_EQ(next.status, 0) << next.err;
  // One line stands for two requests: the start left behind was merged into the end that found the
  // lock free.
  EXPECT_EQ(worker_lines(home), std::vector<std::string>{"worker End: sync: " + kSyncOff});
  // A further start reports a start, which shows that the earlier requests were used up and do not
  // turn later runs into end runs.
  const auto after = tr_test::run_tr({"memory", "worker", "--phase", "start"}, opts);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(worker_lines(home),
            (std::vector<std::string>{"worker End: sync: " + kSyncOff, "worker Start: sync: " + kSyncOff}));
}

// ---- detached children ----

// Waits for the pid a child wrote to a file.
std::optional<pid_t> read_pid(const fs::path& file) {
  // Stays empty when the wait runs out, which the caller checks; the result of eventually itself
  // is not needed.
  std::optional<pid_t> pid;
  eventually([&] {
    std::ifstream in(file);
    std::string text;
    // Reaching the end of the file while reading means that the line has no newline yet. Such a
    // number may be cut short, so "12" of "1234" is not taken for a pid.
    if (!std::getline(in, text) || in.eof()) return false;
    pid = static_cast<pid_t>(std::stol(text));
    return true;
  });
  return pid;
}

// Gives the first line of the entry, or an empty string when the process is gone or the entry
// cannot be read, so callers can poll without handling errors.
std::string proc_text(pid_t pid, const char* entry) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, entry));
  std::string text;
  std::getline(in, text);
  return text;
}

// Whether the process waits in its sleep. Its start-up, which opens and closes the loader's and the locale's files,
// is over by then.
bool asleep(pid_t pid) {
  // The line starts with the number of the system call the process is blocked in, followed by its
  // arguments. A process on the CPU shows "running", which has no space, is kept whole and matches
  // neither number. Both calls are accepted because a C library may sleep through either.
  const std::string call = proc_text(pid, "syscall");
  const std::string number = call.substr(0, call.find(' '));
  return number == std::to_string(SYS_clock_nanosleep) || number == std::to_string(SYS_nanosleep);
}

// The process's descriptors and what they name; one closed between the listing and its reading is left out.
std::map<std::string, std::string> open_descriptors(pid_t pid) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    // The listing is a moment old when each link is read. A descriptor closed in between gives "no
    // such file", which is expected; another error, such as a refused permission, is thrown so
    // that a descriptor cannot go missing unnoticed.
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) throw fs::filesystem_error("read_symlink", e.path(), ec);
    out[e.path().filename().string()] = target.string();
  }
  return out;
}

TEST(WorkerSpawn, TheChildKeepsNothingOfItsStarter) {
  tr_test::TempDir dir;
  const fs::path log = dir / "memory.log";
  const fs::path pid_file = dir / "pid";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t starter_pid = ::fork();
  ASSERT_GE(starter_pid, 0);
  if (starter_pid == 0) {
    // A hook process: its standard output is the harness's pipe, and it holds a
    // descriptor that is not marked close-on-exec.
    ::dup2(out[1], 1);
    ::close(out[0]);
    // Neither this descriptor nor the read-only one opened next is marked close-on-exec, so both
    // would survive into the started program unless they are closed on purpose. This one is handed
    // over as the place for the child's errors.
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::open(log.c_str(), O_RDONLY);
    // No exception may leave the forked process, where it would unwind into a second copy of the
    // test run. The exit status tells the cases apart: 2 for a throw, 3 for a child still to be
    // reaped, 0 for neither.
    try {
      tr_memory::hooks::start_detached(
          {"/bin/sh", "-c",
           fmt::format("echo $$ > '{0}.tmp' && mv '{0}.tmp' '{0}' && exec sleep 600", pid_file.string())},
          log_fd);
    } catch (...) {
      ::_exit(2);
    }
    // No child of the starter is left to reap.
    ::_exit(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD ? 0 : 3);
  }
  Owned starter(starter_pid);
  ::close(out[1]);
  // The harness's read ends as soon as the starter is gone.
  pollfd p{out[0], POLLIN, 0};
  // When the last write end closes, poll reports a hang-up and returns 1. Had the detached child
  // inherited the pipe, its sleep would keep it open, and poll would return 0 after 30000
  // milliseconds.
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())), 1)
      << "the harness's pipe stayed open";
  char byte;
  // Zero bytes is the end of the stream: the pipe is closed and nothing was printed into it.
  EXPECT_EQ(::read(out[0], &byte, 1), 0);
  ::close(out[0]);
  EXPECT_EQ(starter.wait(), 0);

  // The shell writes its pid to a temporary file and renames it, so the file appears complete. It
  // then turns into sleep through exec, which keeps the pid, so the number read here is that of
  // the sleeping process.
  const auto child = read_pid(pid_file);
  ASSERT_TRUE(child);
  // The starter was its ancestor, not this process, so it can be killed here but not waited for.
  // Without the kill, a sleep of ten minutes would outlive the test.
  Owned detached(*child, false);
  // What the child kept is what it holds once its own start-up is over.
  ASSERT_TRUE(eventually([&] { return proc_text(*child, "comm") == "sleep" && asleep(*child); }))
      << "the child never reached its sleep: " << proc_text(*child, "syscall");
  EXPECT_EQ(::kill(*child, 0), 0) << "the child no longer runs";
  // The whole map is compared, so one extra inherited descriptor fails the test. The log's path is
  // made canonical because /proc names the resolved file, while the temporary folder may be
  // reached through a symbolic link.
  EXPECT_EQ(open_descriptors(*child), (std::map<std::string, std::string>{
                                          {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", fs::canonical(log).string()}}));
  // A session of its own, which the starter's session does not reach.
  EXPECT_NE(::getsid(*child), ::getsid(0));
}

TEST(WorkerSpawn, AStartedWorkerRunsAndItsErrorsLandInTheLog) {
  tr_test::TempDir dir;
  // The child inherits this process's environment unchanged: it must find the same homes.
  std::vector<std::unique_ptr<tr_test::EnvGuard>> env;
  // The guards stay in the vector until the test ends, since both workers below are started under
  // this environment.
  for (const auto& [k, v] : own_env(dir)) env.push_back(std::make_unique<tr_test::EnvGuard>(k, v));
  const auto settings = Config::load(tr_core::Home::at(dir / "tr"));
  // Checked before anything is started: with a different home, the worker would write where this
  // test does not look, perhaps into a real memory.
  ASSERT_EQ(settings.home, memory_home_of(dir));
  const TrCommand exe = TrCommand::of(tr_test::bin_dir() / "tallowreach");

  tr_memory::hooks::spawn_worker(settings, exe, Phase::End);
  ASSERT_TRUE(eventually([&] { return !worker_lines(settings.home).empty(); }));
  EXPECT_EQ(worker_lines(settings.home), std::vector<std::string>{"worker End: sync: " + kSyncOff});

  // A worker that cannot open the ledger fails; its error output is appended to the log.
  fs::remove(settings.ledger_path());
  // A folder in the ledger's place cannot be opened as a database. Unlike a file without
  // permissions, this fails for root too.
  fs::create_directories(settings.ledger_path() / "in-the-way");
  tr_memory::hooks::spawn_worker(settings, exe, Phase::Start);
  auto error_output = [&] {
    // The newline in front ties the match to the start of a line, so the text is the program's own
    // error output and not part of a logged message.
    return tr_test::read_file(settings.home / "memory.log").find("\nError: open ledger") != std::string::npos;
  };
  EXPECT_TRUE(eventually(error_output)) << tr_test::read_file(settings.home / "memory.log");
  EXPECT_EQ(worker_lines(settings.home).size(), 1u);
}

TEST(WorkerSpawn, AProgramThatCannotBeStartedIsLoggedWithItsStep) {
  tr_test::TempDir dir;
  const auto settings = settings_in(dir / "memory");
  const fs::path missing = dir / "no-such-tr";
  // Neither call throws or returns an error. A hook that cannot start its helper leaves a line in
  // the log, with the step's name, and goes on.
  tr_memory::hooks::spawn_worker(settings, TrCommand::as_given(missing), Phase::Start);
  tr_memory::hooks::spawn_summary(settings, TrCommand::as_given(missing), "s1", dir / "t.jsonl", dir.path());
  const std::string why = fmt::format("cannot start {}: {}", missing.string(), tr_core::os_error(ENOENT));
  EXPECT_EQ(tr_test::memory_log_messages(settings.home),
            (std::vector<std::string>{"spawn worker: " + why, "spawn summary: " + why}));
}

TEST(WorkerSpawn, TheStopHookStartsTheSummaryOfABusyTurn) {
  tr_test::use_test_model();
  tr_test::TempDir dir;
  std::vector<std::unique_ptr<tr_test::EnvGuard>> env;
  for (const auto& [k, v] : own_env(dir)) env.push_back(std::make_unique<tr_test::EnvGuard>(k, v));
  tr_test::FakeModelService model(tr_test::FakeModelService::saying(kOneLearning));
  write_model_settings(memory_home_of(dir), model);
  const auto settings = Config::load(tr_core::Home::at(dir / "tr"));
  // The `.git` folder marks `shop` as a project; the learning kept below carries that name.
  fs::create_directories(dir / "shop" / ".git");
  tr_test::write_file(dir / "t.jsonl", guidance_turn());

  tr_memory::hooks::turn_end(settings,
                             {.session_id = "s1",
                              .transcript_path = (dir / "t.jsonl").string(),
                              .cwd = (dir / "shop").string(),
                              .prompt = std::nullopt,
                              .source = std::nullopt},
                             TrCommand::of(tr_test::bin_dir() / "tallowreach"));
  // The summary is made by another process after turn_end has returned, so the log line is the
  // sign to wait for. Reading the ledger straight away could come too early.
  auto summarised = [&] {
    const auto log = tr_test::memory_log_messages(settings.home);
    return std::find(log.begin(), log.end(), "summary s1: 1 learning(s)") != log.end();
  };
  ASSERT_TRUE(eventually(summarised)) << tr_test::read_file(settings.home / "memory.log");
  const auto kept = learnings_of(settings.ledger_path(), "s1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].project, "shop");
  EXPECT_EQ(kept[0].kind, tr_memory::Kind::decision);
}

// ---- the worker's run ----

TEST(WorkerRun, StepsRunInOrderAndTheRunIsOneLine) {
  struct Case {
    const char* graph;
    Phase phase;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"off", Phase::Start, {}},
      {"on", Phase::End, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.graph);
    tr_test::TempDir dir;
    tr_test::FakeGraph graph;
    const auto settings =
        settings_in(dir / "memory", {{"TR_AGENT_MEMORY_GRAPH", c.graph}, {"GRAPHITI_MCP_URL", graph.url()}});
    const std::string line = tr_memory::hooks::run_worker(settings, c.phase);
    // With nothing to send, ingestion adds nothing to the line.
    const std::string expected = fmt::format("worker {}: sync: {}", tr_memory::hooks::phase_name(c.phase), kSyncOff);
    EXPECT_EQ(line, expected);
    std::vector<std::string> want;
    for (const auto& s : c.steps) want.push_back(s + " is not part of this build yet");
    want.push_back(expected);
    EXPECT_EQ(tr_test::memory_log_messages(settings.home), want);
    // The graph is contacted when it is switched on, even with nothing to send, and is left alone
    // when it is off. The report is the same in both cases, so the request count is what tells
    // them apart.
    EXPECT_EQ(graph.requests() > 0, std::string_view(c.graph) == "on");
  }
}

TEST(WorkerRun, TheGraphStepSendsTheLearningsOrSaysWhyTheyWait) {
  tr_test::TempDir dir;
  tr_test::FakeGraph graph;
  auto settings = settings_in(dir / "memory", {{"TR_AGENT_MEMORY_GRAPH", "on"}, {"GRAPHITI_MCP_URL", graph.url()}});
  {
    auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
    tr_memory::learnlog::insert(
        ledger,
        tr_memory::Episode::make("dana", tr_memory::Space::private_, tr_memory::Kind::worked, std::nullopt, "Use uv"),
        false);
  }
  // A learning takes two runs: the first sends it, the second finds it in the graph and confirms
  // it. The third has nothing left to do and the graph part disappears from the line.
  EXPECT_EQ(
      tr_memory::hooks::run_worker(settings, Phase::Start),
      "worker Start: sync: " + kSyncOff + " | graph: sent 1, confirmed 0, 0 still extracting, 0 duplicate(s) removed");
  EXPECT_EQ(
      tr_memory::hooks::run_worker(settings, Phase::End),
      "worker End: sync: " + kSyncOff + " | graph: sent 0, confirmed 1, 0 still extracting, 0 duplicate(s) removed");
  EXPECT_EQ(tr_memory::hooks::run_worker(settings, Phase::End), "worker End: sync: " + kSyncOff);

  // Nothing is waiting to be sent any more, yet an unreachable graph is still reported. The
  // failure becomes part of the line and does not end the run.
  settings.graph_url = tr_test::dead_graph_url();
  EXPECT_THAT(tr_memory::hooks::run_worker(settings, Phase::End),
              testing::StartsWith("worker End: sync: " + kSyncOff +
                                  " | graph ingestion queued: graphiti handshake failed twice: graphiti unreachable"));
}

TEST(WorkerRun, QueuedSessionsAreReportedAndWaitedForUntilAWeekHasPassed) {
  tr_test::TempDir dir;
  auto settings = settings_in(dir / "memory");
  settings.app.user.claude = dir / "claude";
  const fs::path given = dir / "given.jsonl";
  tr_test::write_file(given, "{}\n");
  // The file is named after the session id, which is how it is found: its folder's name is not
  // that of the session's whole working folder.
  tr_test::write_file(dir / "claude" / "projects" / "-work-app" / "found.jsonl", "{}\n");
  fs::create_directories(dir / "work" / "app" / ".git");
  {
    auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
    ledger.queue_writeback("given", given.string(), (dir / "work" / "app").string());
    ledger.queue_writeback("found", "", (dir / "work" / "app").string());
    ledger.queue_writeback("young", "", "/");
    ledger.queue_writeback("old", (dir / "gone.jsonl").string(), "/");
    ledger.queue_writeback("undated", "", "/");
  }
  // Taken once, so the ages are exact relative to each other. The limit of seven days lies between
  // "old" with eight and "young" with six; "given" and "found" have transcripts, so their ages
  // affect just the order.
  const auto now = tr_core::time::now();
  set_updated_at(settings, "old", tr_core::time::format_whole_seconds(now - std::chrono::hours(24 * 8)));
  set_updated_at(settings, "given", tr_core::time::format_whole_seconds(now - std::chrono::hours(24 * 2)));
  set_updated_at(settings, "found", tr_core::time::format_whole_seconds(now - std::chrono::hours(24 * 1)));
  set_updated_at(settings, "young", tr_core::time::format_whole_seconds(now - std::chrono::hours(24 * 6)));
  // No age can be worked out from this text, so the session is not treated as older than a week
  // and stays queued.
  set_updated_at(settings, "undated", "not a time");

  // Oldest first; the text that is no time sorts after the dates.
  EXPECT_EQ(tr_memory::hooks::run_worker(settings, Phase::End),
            "worker End: sync: " + kSyncOff +
                " | write-back old: no transcript after a week, dropped"
                " | write-back young: no transcript yet"
                " | write-back given: 0 episode(s)"
                " | write-back found: 0 episode(s)"
                " | write-back undated: no transcript yet");
  EXPECT_EQ(pending_ids(settings), (std::vector<std::string>{"young", "undated"}));

  // The dropped and the written sessions are never reported again; the others are, on every run.
  EXPECT_EQ(tr_memory::hooks::run_worker(settings, Phase::Start), "worker Start: sync: " + kSyncOff +
                                                                      " | write-back young: no transcript yet"
                                                                      " | write-back undated: no transcript yet");
}

TEST(WorkerRun, AQueuedSessionIsWrittenBackOnceAndWaitsWhileTheModelFails) {
  tr_test::use_test_model();
  tr_test::TempDir dir;
  tr_test::EnvGuard tr_home("TALLOWREACH_HOME", (dir / "tr-home").string());
  // The model refuses each request with status 400 until answer_with replaces the reply, which
  // lets one service play both the failing and the working model.
  tr_test::FakeModelService model(
      [](const nlohmann::json&) { return tr_test::FakeModelService::Reply{.content = "", .status = 400}; });
  const auto settings = settings_in(dir / "memory", tr_test::summary_vars(model));
  fs::create_directories(dir / "shop" / ".git");
  tr_test::write_file(dir / "s1.jsonl", guidance_turn());
  // The ledger is a temporary, closed at the end of the statement, before the worker opens its
  // own.
  tr_memory::ledger::Ledger::open(settings.ledger_path())
      .queue_writeback("s1", (dir / "s1.jsonl").string(), (dir / "shop").string());

  const std::string sync = "worker End: sync: " + kSyncOff;
  const std::string failed = tr_memory::hooks::run_worker(settings, Phase::End);
  // A failed write-back leaves the session in the queue, with the reason in the line, and the run
  // still returns normally.
  EXPECT_THAT(failed, testing::StartsWith(sync + " | write-back s1 queued: "));
  EXPECT_THAT(failed, testing::HasSubstr("400"));
  EXPECT_EQ(pending_ids(settings), std::vector<std::string>{"s1"});

  model.answer_with(tr_test::FakeModelService::saying(kOneLearning));
  EXPECT_EQ(tr_memory::hooks::run_worker(settings, Phase::End), sync + " | write-back s1: 1 episode(s)");
  EXPECT_THAT(pending_ids(settings), testing::IsEmpty());
  // Remembered after the successful write-back. The count must not move during the next run, as a
  // session that left the queue costs no further model call.
  const auto asked = model.requests();
  EXPECT_EQ(tr_memory::hooks::run_worker(settings, Phase::End), sync);
  EXPECT_EQ(model.requests(), asked);
}

TEST(WorkerRun, AQueuedSessionsResearchIsKeptBeforeItsWriteBackAndOnlyOnce) {
  tr_test::use_test_model();
  tr_test::TempDir dir;
  tr_test::EnvGuard tr_home("TALLOWREACH_HOME", (dir / "tr-home").string());
  tr_test::FakeModelService model(
      [](const nlohmann::json&) { return tr_test::FakeModelService::Reply{.content = "", .status = 400}; });
  const auto settings = settings_in(dir / "memory", tr_test::summary_vars(model));
  fs::create_directories(dir / "shop" / ".git");
  auto line = [](const std::string& type, const nlohmann::json& content) {
    return nlohmann::json{{"type", type}, {"message", {{"role", type}, {"content", content}}}}.dump() + "\n";
  };
  const std::string answer =
      "Run pnpm install --frozen-lockfile in CI: it fails instead of rewriting pnpm-lock.yaml when the lockfile is "
      "out of date (https://pnpm.io/cli/install).";
  // The search and the answer stand in one assistant message: the tool use supplies the query and
  // the text after it the conclusion, both checked against the kept record below.
  tr_test::write_file(dir / "s1.jsonl",
                      line("user", "How do I stop pnpm rewriting the lockfile in CI?") +
                          line("assistant", nlohmann::json::array({{{"type", "tool_use"},
                                                                    {"id", "toolu_1"},
                                                                    {"name", "WebSearch"},
                                                                    {"input", {{"query", "pnpm frozen lockfile ci"}}}},
                                                                   {{"type", "text"}, {"text", answer}}})));
  tr_memory::ledger::Ledger::open(settings.ledger_path())
      .queue_writeback("s1", (dir / "s1.jsonl").string(), (dir / "shop").string());

  // The research is kept even while the write-back waits for the model.
  const std::string sync = "worker End: sync: " + kSyncOff;
  EXPECT_THAT(tr_memory::hooks::run_worker(settings, Phase::End),
              testing::StartsWith(sync + " | research s1: 1 kept | write-back s1 queued: "));
  {
    // Opened in a block of its own so that the connection is closed before the next run of the
    // worker.
    auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
    const auto kept = tr_memory::research::current(ledger);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].first.id, "s1:1");
    EXPECT_EQ(kept[0].first.project, std::optional<std::string>("shop"));
    EXPECT_EQ(kept[0].first.queries, std::vector<std::string>{"pnpm frozen lockfile ci"});
    EXPECT_EQ(kept[0].first.conclusion, answer);
  }
  // Read again at the next run, the same turn is no new record.
  model.answer_with(tr_test::FakeModelService::saying(kOneLearning));
  EXPECT_EQ(tr_memory::hooks::run_worker(settings, Phase::End), sync + " | write-back s1: 1 episode(s)");
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  EXPECT_EQ(tr_memory::research::current(ledger).size(), 1u);
}

TEST(WorkerRun, ASetupFailureEndsTheRunWithoutALine) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "file", "");
  // The memory folder would have to be made inside a regular file, which the system refuses to any
  // user, root included.
  const auto no_home = settings_in(dir / "file" / "memory");
  EXPECT_THROW(tr_memory::hooks::run_worker(no_home, Phase::Start), tr_core::Error);

  const auto settings = settings_in(dir / "memory");
  fs::create_directories(settings.ledger_path() / "in-the-way");
  // Caught by hand because the message is checked as well as the type. ADD_FAILURE covers the case
  // where nothing is thrown, which would otherwise pass unseen.
  try {
    tr_memory::hooks::run_worker(settings, Phase::Start);
    ADD_FAILURE() << "the worker ran without its ledger";
  } catch (const tr_core::Error& e) {
    EXPECT_THAT(e.chain(), testing::StartsWith("open ledger"));
  }
  EXPECT_TRUE(worker_lines(settings.home).empty());
  // The lock went with the failed run.
  fs::remove_all(settings.ledger_path());
  EXPECT_EQ(tr_memory::hooks::run_worker(settings, Phase::Start), "worker Start: sync: " + kSyncOff);
}

TEST(WorkerRun, UpkeepCountsAndFailuresArePartsOfTheLine) {
  tr_test::use_test_model();
  tr_test::TempDir dir;
  const auto settings = settings_in(dir / "memory");
  const std::string sync = "worker Start: sync: " + kSyncOff;
  {
    auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
    // Both texts get this same vector, so their cosine similarity is 1 whatever the test model
    // would make of the words. The vectors are stored under the current embedder's id, and one of
    // the pair is then counted as a duplicate.
    const std::vector<float> same(tr_core::embed::kDimension, 0.05f);
    for (const char* text : {"Run the linter before pushing", "Lint before you push"}) {
      auto e =
          tr_memory::Episode::make("dana", tr_memory::Space::private_, tr_memory::Kind::worked, std::nullopt, text);
      tr_memory::learnlog::insert(ledger, e, false);
      ledger.index(e, same, tr_core::embed::embedder().id());
    }
  }
  EXPECT_EQ(tr_memory::hooks::run_worker(settings, Phase::Start),
            sync +
                " | upkeep: 1 duplicate(s), 0 stale, 0 old research dropped, 0 guidance the user never said "
                "retired");
  {
    auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
    // Written with plain SQL because an Episode could not hold such a record: its json column is
    // no JSON, which makes the upkeep fail when it reads the row.
    SQLite::Statement(ledger.db(),
                      "INSERT INTO episodes (uuid, space, author, created_at, json, origin) VALUES ('bad', 'private', "
                      "'dana', '2025-01-01T00:00:00Z', 'not json', 'local')")
        .exec();
  }
  const std::string line = tr_memory::hooks::run_worker(settings, Phase::Start);
  EXPECT_THAT(line, testing::StartsWith(sync + " | upkeep: "));
  // The upkeep part now holds the failure in place of the counts, while the run itself completes
  // and the sync part is unchanged.
  EXPECT_THAT(line, testing::Not(testing::HasSubstr("duplicate(s)")));
}

// ---- queueing and single turns ----

TEST(QueueEnd, QueuesTheSessionWithItsTranscriptWhenWriteBackIsOn) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "claude" / "projects" / "p" / "found.jsonl", "{}\n");
  struct Case {
    std::string id;
    std::optional<fs::path> transcript;
    const char* writeback;
    std::optional<std::string> stored;  // the queued transcript, none when nothing is queued
  };
  // A given path is queued as it is, even though `t.jsonl` does not exist here. Without one, the
  // transcript is looked up by session id, and an empty string is stored when there is none. An
  // empty id or write-back switched off queues nothing.
  const std::vector<Case> cases = {
      {"given", dir / "t.jsonl", "on", (dir / "t.jsonl").string()},
      {"found", std::nullopt, "on", (dir / "claude" / "projects" / "p" / "found.jsonl").string()},
      {"unknown", std::nullopt, "on", ""},
      {"", dir / "t.jsonl", "on", std::nullopt},
      {"off", dir / "t.jsonl", "off", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh memory home for each case, so that one row means this case's row.
    tr_test::TempDir memory;
    auto settings = settings_in(memory.path(), {{"TR_AGENT_WRITEBACK", c.writeback}});
    settings.app.user.claude = dir / "claude";
    tr_memory::hooks::queue_end(settings, c.id, c.transcript, dir / "app");
    if (!c.stored) {
      // Not even the ledger file is created, so the decision comes before the ledger is opened.
      EXPECT_FALSE(fs::exists(settings.ledger_path()));
      continue;
    }
    auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
    const auto rows = ledger.pending_writebacks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_id, c.id);
    EXPECT_EQ(rows[0].transcript, *c.stored);
    EXPECT_EQ(rows[0].cwd, (dir / "app").string());
  }
}

TEST(SummariseTurn, ATurnWithNoNewLearningsLogsNoSummary) {
  tr_test::use_test_model();
  tr_test::TempDir dir;
  tr_test::EnvGuard tr_home("TALLOWREACH_HOME", (dir / "tr-home").string());
  tr_test::FakeModelService model(tr_test::FakeModelService::saying(kOneLearning));
  const auto settings = settings_in(dir / "memory", tr_test::summary_vars(model));
  // A transcript without any tool use. The returned line still says 0, but nothing is logged and
  // the model is not asked.
  tr_test::write_file(dir / "t.jsonl", "{}\n");
  EXPECT_EQ(tr_memory::hooks::summarise_turn(settings, "s1", dir / "t.jsonl", dir.path()), "summary s1: 0 learning(s)");
  EXPECT_THAT(tr_test::memory_log_messages(settings.home), testing::IsEmpty());
  EXPECT_EQ(model.requests(), 0u);

  // A turn with four new tool uses is summarised, and the count logged.
  tr_test::write_file(dir / "t.jsonl", guidance_turn());
  EXPECT_EQ(tr_memory::hooks::summarise_turn(settings, "s1", dir / "t.jsonl", dir.path()), "summary s1: 1 learning(s)");
  EXPECT_EQ(tr_test::memory_log_messages(settings.home), std::vector<std::string>{"summary s1: 1 learning(s)"});

  fs::remove(settings.ledger_path());
  fs::create_directories(settings.ledger_path() / "in-the-way");
  // Called directly, the function passes the failure on. The `summarise-turn` command logs the
  // same failure and still exits with 0.
  EXPECT_THROW(tr_memory::hooks::summarise_turn(settings, "s1", dir / "t.jsonl", dir.path()), tr_core::Error);
}

TEST(SummariseTurn, TwoSummariesOfOneTurnRunOneAfterTheOther) {
  tr_test::use_test_model();
  tr_test::TempDir dir;
  const fs::path home = memory_home_of(dir);
  tr_test::FakeModelService model(tr_test::FakeModelService::saying(kOneLearning));
  write_model_settings(home, model);
  fs::create_directories(dir / "shop" / ".git");
  tr_test::write_file(dir / "t.jsonl", guidance_turn());
  const std::vector<std::string> turn = {"memory", "summarise-turn",       "--session",
                                         "s1",     "--transcript",         (dir / "t.jsonl").string(),
                                         "--cwd",  (dir / "shop").string()};

  // Taken before either process starts, so both are certain to reach the lock while it is closed
  // and then compete for it.
  std::optional<tr_core::platform::FileLock> held = tr_core::platform::lock_file(home / "summary.lock");
  Owned first(start_tr(turn, own_env(dir)));
  Owned second(start_tr(turn, own_env(dir)));
  // Both must be seen waiting. With just one there, the other might start after the first had
  // finished, and the test would say nothing about two at once.
  ASSERT_TRUE(eventually([&] {
    const auto waiting = waiting_for(home / "summary.lock");
    return waiting.contains(first.get()) && waiting.contains(second.get());
  })) << "the summaries never waited for the lock";
  EXPECT_EQ(model.requests(), 0u);

  held.reset();
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  // The one that came second found the turn summarised and asked nothing.
  EXPECT_EQ(model.requests(), 1u);
  // One request in total could not overlap with another; together the two checks show that the
  // second process neither waited beside the first at the model nor asked again.
  EXPECT_EQ(model.most_at_once(), 1);
  const auto log = tr_test::memory_log_messages(home);
  EXPECT_EQ(std::count(log.begin(), log.end(), "summary s1: 1 learning(s)"), 1)
      << tr_test::read_file(home / "memory.log");
}

// ---- the command line ----

TEST(MemoryWorkerCommand, RunsTheWorkerAndTheSummaryForReal) {
  tr_test::TempDir dir;
  tr_test::RunOptions opts;
  opts.env = own_env(dir);
  const fs::path home = memory_home_of(dir);

  const auto worker = tr_test::run_tr({"memory", "worker", "--phase", "end"}, opts);
  EXPECT_EQ(worker.status, 0) << worker.err;
  // `memory worker` reports to the log alone, where `memory sync` prints the same line as its
  // output.
  EXPECT_EQ(worker.out, "");
  EXPECT_EQ(worker_lines(home), std::vector<std::string>{"worker End: sync: " + kSyncOff});

  // A missing phase and an unknown one are both refused before a run begins, which the unchanged
  // number of lines confirms.
  const auto no_phase = tr_test::run_tr({"memory", "worker"}, opts);
  EXPECT_NE(no_phase.status, 0);
  const auto bad_phase = tr_test::run_tr({"memory", "worker", "--phase", "middle"}, opts);
  EXPECT_NE(bad_phase.status, 0);
  EXPECT_EQ(worker_lines(home).size(), 1u);

  // No transcript exists at this path. The command succeeds and prints nothing, as a turn that
  // cannot be read has nothing to summarise.
  const std::vector<std::string> turn = {"memory",       "summarise-turn",           "--session", "s1",
                                         "--transcript", (dir / "t.jsonl").string(), "--cwd",     dir.path().string()};
  const auto summary = tr_test::run_tr(turn, opts);
  EXPECT_EQ(summary.status, 0) << summary.err;
  EXPECT_EQ(summary.out, "");

  // Without a ledger the summary's failure is logged and the command still succeeds; the
  // worker's failure is the command's error.
  fs::remove(home / "ledger.db");
  fs::create_directories(home / "ledger.db" / "in-the-way");
  const auto failed = tr_test::run_tr(turn, opts);
  EXPECT_EQ(failed.status, 0) << failed.err;
  EXPECT_EQ(failed.out, "");
  const auto log = tr_test::memory_log_messages(home);
  ASSERT_FALSE(log.empty());
  // The last message is taken because the log still holds those of the earlier commands.
  EXPECT_THAT(log.back(), testing::StartsWith("summary s1 failed: open ledger"));
  const auto worker_failed = tr_test::run_tr({"memory", "worker", "--phase", "start"}, opts);
  EXPECT_EQ(worker_failed.status, 1);
  EXPECT_THAT(worker_failed.err, testing::HasSubstr("Error: open ledger"));
}

// A `tr` of the test's own, with a summary model and one session's transcript in "t.jsonl".
class WorkerCommand : public testing::Test {
 protected:
  // The members are constructed before this body runs, so the model is already listening when its
  // address is written to the settings file. Each test gets a new fixture, with its own folder and
  // request count.
  WorkerCommand() {
    tr_test::use_test_model();
    write_model_settings(memory_home_of(dir), model);
    fs::create_directories(dir / "shop" / ".git");
    tr_test::write_file(dir / "t.jsonl", guidance_turn());
    opts.env = own_env(dir);
  }
  tr_test::TempDir dir;
  tr_test::FakeModelService model{tr_test::FakeModelService::saying(kOneLearning)};
  tr_test::RunOptions opts;
};

// `tr memory sync` runs the worker in the foreground and prints its line, also
// for a queued session, which it writes back.
TEST_F(WorkerCommand, SyncRunsTheWorkerNowAndPrintsItsLine) {
  const auto start = tr_test::run_tr({"memory", "sync"}, opts);
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "worker Start: sync: " + kSyncOff + "\n");

  // Queued from the test's process and served by the next `tr`; both work on the ledger under the
  // same home.
  tr_memory::hooks::queue_end(Config::load(tr_core::Home::at(dir / "tr")), "s1", (dir / "t.jsonl").string(),
                              dir / "shop");
  const auto end = tr_test::run_tr({"memory", "sync", "--phase", "end"}, opts);
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "worker End: sync: " + kSyncOff + " | write-back s1: 1 episode(s)\n");
  EXPECT_EQ(learnings_of(memory_home_of(dir) / "ledger.db", "s1").size(), 1u);
}

TEST_F(WorkerCommand, WritebackQueuesTheSessionAndWritesItBackNow) {
  // The transcript is named on the command line, so the session need not have been queued by a
  // hook before.
  const std::vector<std::string> args = {
      "memory", "writeback", "s1", "--transcript", (dir / "t.jsonl").string(), "--cwd", (dir / "shop").string()};

  const auto written = tr_test::run_tr(args, opts);
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "worker End: sync: " + kSyncOff + " | write-back s1: 1 episode(s)\n");
  const auto kept = learnings_of(memory_home_of(dir) / "ledger.db", "s1");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].project, "shop");

  // A session written back is not queued again.
  const auto again = tr_test::run_tr(args, opts);
  // The repeated command succeeds and reports a run without a write-back; the request count of 1
  // shows that the model was not asked a second time.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "worker End: sync: " + kSyncOff + "\n");
  EXPECT_EQ(model.requests(), 1u);
}

}  // namespace
