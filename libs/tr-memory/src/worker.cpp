/*
 * Runs the memory's background work in detached processes, one worker run at a time. The spawn
 * functions build a command line for this executable, and start_detached launches it free of the
 * caller. In the worker, run_worker first leaves a request file and then tries the lock, so that
 * the holder of the lock serves the requests of those who did not get it. Each run goes through
 * sync, queued write-backs, upkeep and, if switched on, the graph, and logs one line. queue_end
 * fills the queue that a later run works through, while summarise_turn works without the worker
 * lock.
 */
#include "tr_memory/worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/base/unique_fd.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_memory/graphiti.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/knowledge/maintain.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_memory/sync.hpp"
#include "tr_memory/writeback.hpp"

namespace tr_memory::hooks {

namespace {

constexpr std::int64_t kWeekSecs = 604800;

// ---- starting children ----

using Fd = tr_core::UniqueFd;

tr_core::Error start_error(const std::string& program, int err) {
  return tr_core::Error(fmt::format("cannot start {}", program), {tr_core::os_error(err)});
}

// The descriptor moved to 3 or above, so placing the standard streams cannot overwrite it.
void keep_above_streams(Fd& fd, const std::string& program) {
  if (fd.get() < 0 || fd.get() > 2) return;
  // Takes the lowest free number from 3 up and keeps close-on-exec; the reset then puts the copy
  // in place of the low descriptor.
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw start_error(program, errno);
  fd.reset(copy);
}

// The highest descriptor number a process may hold, plus one.
int open_fd_limit() {
  rlimit r{};
  // An unlimited or very high limit is capped, which bounds the closing loop in exec_child.
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1048576) return 1048576;
  return static_cast<int>(r.rlim_cur);
}

// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void report_and_exit(int status_fd, int err) noexcept {
  // Sends the bare errno value to the parent, which throws it as the start error. _exit leaves out
  // the exit handlers and stream flushing that belong to the parent.
  ssize_t n;
  do {
    n = ::write(status_fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Turns the forked process into the program. The order matters: the streams are placed before
// their sources are closed, and the status pipe is kept to the last so that a failed execve can
// still be reported.
[[noreturn]] void exec_child(char* const* argv, int null_fd, int err_fd, int status_fd, int fd_limit) noexcept {
  // The signal mask and ignored signals survive execve, so both are reset or the program would
  // inherit them from the caller.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  // dup2 copies do not carry close-on-exec, so these three stay open in the program. Without an
  // err_fd, standard error goes to /dev/null as well.
  if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(err_fd >= 0 ? err_fd : null_fd, 2) < 0)
    report_and_exit(status_fd, errno);
  // With the status pipe at 3, everything from 4 up can be closed as one range. The test is needed
  // because dup3 fails when both numbers are equal.
  if (status_fd != 3) {
    if (::dup3(status_fd, 3, O_CLOEXEC) < 0) report_and_exit(status_fd, errno);
    status_fd = 3;
  }
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    // Used when the kernel refuses close_range, for instance because it does not know the call.
    for (int fd = 4; fd < fd_limit; ++fd) ::close(fd);
  }
  ::execve(argv[0], argv, tr_core::env_block());
  // Reached only when execve fails, as it does not return on success.
  report_and_exit(status_fd, errno);
}

// The command line of a memory action run by this executable.
std::vector<std::string> memory_command(const stack::TrCommand& exe, std::vector<std::string> args) {
  // For example, {"service"} with tr_switch set becomes: the executable's path, "tr", "memory",
  // "service".
  std::vector<std::string> argv{exe.exe.string()};
  if (exe.tr_switch) argv.emplace_back("tr");
  argv.emplace_back("memory");
  for (auto& a : args) argv.push_back(std::move(a));
  return argv;
}

// Starts the child with its standard error appended to "memory.log"; failures logged.
void spawn_logged(const config::Config& settings, std::string_view step, const std::vector<std::string>& argv) {
  // If the log cannot be opened the descriptor is -1, and the child's standard error goes to
  // /dev/null; the start goes ahead.
  Fd log_fd(::open((settings.home / "memory.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  try {
    start_detached(argv, log_fd.get());
  } catch (const tr_core::Error& e) {
    log_error(settings, step, e);
  }
}

// An error here becomes a part of the log line and does not end the run.
void ingest_graph(const config::Config& settings, ledger::Ledger& ledger, std::vector<std::string>& parts) {
  try {
    const auto r = graphiti::ingest_pending(settings, ledger);
    if (r.sent != 0 || r.confirmed != 0 || r.waiting != 0 || r.removed != 0)
      parts.push_back(fmt::format("graph: sent {}, confirmed {}, {} still extracting, {} duplicate(s) removed", r.sent,
                                  r.confirmed, r.waiting, r.removed));
  } catch (const std::exception& e) {
    parts.push_back(fmt::format("graph ingestion queued: {}", tr_core::Error::from(e).chain()));
  }
}

// ---- the worker's steps ----

void write_back_queued(const config::Config& settings, ledger::Ledger& ledger, std::vector<std::string>& parts) {
  const auto rows = ledger.pending_writebacks();
  for (const auto& row : rows) {
    // A path stored with the row is used as it is; the search by session id is for rows queued
    // without one.
    std::optional<fs::path> transcript;
    if (!row.transcript.empty())
      transcript = fs::path(row.transcript);
    else
      transcript = find_transcript(settings.app.user, row.session_id);
    std::error_code ec;
    if (transcript && fs::is_regular_file(*transcript, ec)) {
      const std::string project = project_name(fs::path(row.cwd));
      try {
        // Research and summary have a try block each, so a failure in one stops neither the other
        // nor the rows that follow.
        if (const auto kept = research::capture(ledger, *transcript, row.session_id, project); kept > 0)
          parts.push_back(fmt::format("research {}: {} kept", row.session_id, kept));
      } catch (const std::exception& e) {
        parts.push_back(fmt::format("research {}: {}", row.session_id, tr_core::Error::from(e).chain()));
      }
      try {
        const auto written = writeback::summarise_session(settings, ledger, row.session_id, *transcript, row.cwd);
        parts.push_back(fmt::format("write-back {}: {} episode(s)", row.session_id, written.size()));
      } catch (const std::exception& e) {
        parts.push_back(fmt::format("write-back {} queued: {}", row.session_id, tr_core::Error::from(e).chain()));
      }
      continue;
    }
    const auto queued = tr_core::time::parse_memory(row.updated_at);
    // Only rows without a transcript file come this far. One last updated 8 days ago is dropped,
    // one from 6 days ago waits for a later run, and one whose time cannot be read stays queued.
    if (queued && tr_core::time::now() - *queued > std::chrono::seconds(kWeekSecs)) {
      ledger.finish_writeback(row.session_id);
      parts.push_back(fmt::format("write-back {}: no transcript after a week, dropped", row.session_id));
    } else {
      parts.push_back(fmt::format("write-back {}: no transcript yet", row.session_id));
    }
  }
}

void upkeep(ledger::Ledger& ledger, const tr_core::UserFolders& user, std::vector<std::string>& parts) {
  try {
    const auto report = maintain::run(ledger, user);
    // Adds nothing to the log line when there was nothing to clean up.
    if (report.duplicates != 0 || report.stale != 0 || report.old_research != 0 || report.guidance_retired != 0)
      parts.push_back(fmt::format(
          "upkeep: {} duplicate(s), {} stale, {} old research dropped, {} guidance the user never said retired",
          report.duplicates, report.stale, report.old_research, report.guidance_retired));
  } catch (const std::exception& e) {
    parts.push_back(fmt::format("upkeep: {}", tr_core::Error::from(e).chain()));
  }
}

}  // namespace

std::string_view phase_name(Phase phase) { return phase == Phase::Start ? "Start" : "End"; }

// Returns once the program has been executed and throws if any step before that failed. The answer
// comes through a pipe: an errno value means failure, end of file means success. `err_fd` stays
// the caller's; a negative one means no log.
void start_detached(const std::vector<std::string>& argv, int err_fd) {
  if (argv.empty()) throw tr_core::Error("cannot start a program without a name");
  const std::string& program = argv.front();
  // All allocation is done before the fork, since another thread may hold the heap's lock at that
  // moment. `cargs` points into these strings, so they must not change afterwards.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) throw start_error(program, errno);
  int fds[2];
  // Close-on-exec on the write end is what signals success: a working execve closes it, and the
  // parent reads end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw start_error(program, errno);
  Fd status_read(fds[0]);
  Fd status_write(fds[1]);
  Fd err_copy;
  if (err_fd >= 0) {
    err_copy.reset(::fcntl(err_fd, F_DUPFD_CLOEXEC, 3));
    if (err_copy.get() < 0) throw start_error(program, errno);
  }
  keep_above_streams(null_fd, program);
  keep_above_streams(status_write, program);
  // Asked before the fork, because getrlimit is not among the async-signal-safe calls.
  const int fd_limit = open_fd_limit();

  const pid_t middle = ::fork();
  if (middle < 0) throw start_error(program, errno);
  if (middle == 0) {
    // A session of its own, then a grandchild that init adopts once this one exits.
    if (::setsid() < 0) report_and_exit(status_write.get(), errno);
    // The second fork leaves a process that does not lead its session and so cannot pick up a
    // controlling terminal by opening one.
    const pid_t child = ::fork();
    if (child < 0) report_and_exit(status_write.get(), errno);
    if (child > 0) ::_exit(0);
    exec_child(cargs.data(), null_fd.get(), err_copy.get(), status_write.get(), fd_limit);
  }
  // The parent must close its own write end before reading, or end of file would never arrive.
  status_write.reset(-1);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // Collects the middle process, which exits at once, so that it does not remain as a zombie.
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // End of file without a report: the program is running.
  if (n == static_cast<ssize_t>(sizeof err)) throw start_error(program, err);
}

void spawn_worker(const config::Config& settings, const stack::TrCommand& exe, Phase phase) {
  std::error_code ec;
  // The log file is opened in this folder. A failure is ignored here, and the child then merely
  // runs without its log.
  fs::create_directories(settings.home, ec);
  spawn_logged(settings, "spawn worker",
               memory_command(exe, {"worker", "--phase", phase == Phase::Start ? "start" : "end"}));
}

void spawn_service(const config::Config& settings, const stack::TrCommand& exe) {
  std::error_code ec;
  fs::create_directories(settings.home, ec);
  spawn_logged(settings, "spawn service", memory_command(exe, {"service"}));
}

void spawn_summary(const config::Config& settings, const stack::TrCommand& exe, std::string_view session_id,
                   const fs::path& transcript, const fs::path& folder) {
  spawn_logged(settings, "spawn summary",
               memory_command(exe, {"summarise-turn", "--session", std::string(session_id), "--transcript",
                                    transcript.string(), "--cwd", folder.string()}));
}

namespace {

constexpr std::string_view kRequests = "worker.requests";
// Must match the start of the file name that ask_for_run gives an end request, or take_requests
// would treat it as a start.
constexpr std::string_view kEndRequest = "end-";

fs::path requests_of(const config::Config& settings) { return settings.home / kRequests; }

// A request for a run, one empty file named by its phase; written before the lock is tried.
void ask_for_run(const config::Config& settings, Phase phase) {
  std::error_code ec;
  fs::create_directories(requests_of(settings), ec);
  std::string name = (requests_of(settings) / (phase == Phase::End ? "end-XXXXXX" : "start-XXXXXX")).string();
  // mkstemp replaces the X's in `name` with a unique ending, so requests made at the same time get
  // a file each.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw tr_core::Error("cannot ask for a worker run", {tr_core::os_error(errno)});
  ::close(fd);
}

// Takes the waiting requests: the phase of one run for them all, nothing when none waits.
std::optional<Phase> take_requests(const config::Config& settings) {
  // Merges the waiting requests into one phase in which End outweighs Start: start, end, start
  // gives End. Directory order therefore makes no difference.
  std::optional<Phase> phase;
  std::error_code ec;
  for (fs::directory_iterator it(requests_of(settings), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    // remove is true only for the process that really deleted the file, so a request is taken
    // once.
    if (!fs::remove(it->path(), gone)) continue;  // taken by another worker
    const bool ends = it->path().filename().string().starts_with(kEndRequest);
    phase = ends || phase == Phase::End ? Phase::End : Phase::Start;
  }
  return phase;
}

bool requests_wait(const config::Config& settings) {
  std::error_code ec;
  // A folder that is absent or cannot be opened yields the end iterator and so counts as empty.
  return fs::directory_iterator(requests_of(settings), ec) != fs::directory_iterator();
}

// One complete run. Sync goes first, and each step adds its parts to a single log line, such as
// "worker End: sync: ... | write-back s1: 2 episode(s)".
std::string run_once(const config::Config& settings, Phase phase) {
  auto ledger = ledger::Ledger::open(settings.ledger_path());
  std::vector<std::string> parts;
  // The start of a session pulls the team's learnings; its end may write a snapshot.
  parts.push_back(fmt::format("sync: {}", sync::run(settings, ledger, phase == Phase::End).summary()));
  write_back_queued(settings, ledger, parts);
  upkeep(ledger, settings.app.user, parts);
  if (settings.features.on(features::Feature::memory_graph)) ingest_graph(settings, ledger, parts);

  std::string line = fmt::format("worker {}: {}", phase_name(phase), fmt::join(parts, " | "));
  log(settings, line);
  return line;
}

// Runs for the requests that wait, as long as this process gets the lock; a request that
// comes after the last look finds the lock free or its holder looks again after it.
void serve_requests(const config::Config& settings, std::optional<std::string>& first_line) {
  while (requests_wait(settings)) {
    // The lock lives for one turn of the loop, so it is free again before the folder is checked
    // once more. A request filed after the last take, whose own process found the lock held and
    // left, is seen by that check.
    const auto lock = tr_core::platform::try_lock_file(settings.home / "worker.lock");
    if (!lock) return;
    while (auto phase = take_requests(settings)) {
      std::string line = run_once(settings, *phase);
      // Only the first run's line is handed back; those of later runs are in the log.
      if (!first_line) first_line = std::move(line);
    }
  }
}

void make_home(const config::Config& settings) {
  std::error_code ec;
  fs::create_directories(settings.home, ec);
  // A worker cannot go on without this folder, so here the failure is thrown, unlike in the spawn
  // functions.
  if (ec) throw tr_core::Error(fmt::format("cannot create {}", settings.home.string()), {ec.message()});
}

}  // namespace

// Files the request before trying the lock, so it is served either here or by the lock's holder.
// The line can name another phase than the one asked for: a start merged with a waiting end runs
// as End.
std::string run_worker(const config::Config& settings, Phase phase) {
  make_home(settings);
  ask_for_run(settings, phase);
  std::optional<std::string> line;
  serve_requests(settings, line);
  return line ? *line : fmt::format("worker {}: joined the running worker", phase_name(phase));
}

// Waits for the lock and does its own run without filing a request, for callers that need the run
// finished on return.
std::string run_worker_now(const config::Config& settings, Phase phase) {
  make_home(settings);
  std::string line;
  {
    // Held until the run ends; the kernel drops it with the process, also on a crash.
    const auto lock = tr_core::platform::lock_file(settings.home / "worker.lock");
    line = run_once(settings, phase);
  }
  std::optional<std::string> joined;
  // Workers that asked during the run found the lock taken and left, so their requests are served
  // now, after the block has released it. The caller still gets the line of its own run.
  serve_requests(settings, joined);
  return line;
}

std::string summarise_turn(const config::Config& settings, std::string_view session_id, const fs::path& transcript,
                           const fs::path& folder) {
  auto ledger = ledger::Ledger::open(settings.ledger_path());
  const auto written =
      writeback::summarise_new(settings, ledger, session_id, transcript, folder, writeback::kTurnToolUses);
  std::string message = fmt::format("summary {}: {} learning(s)", session_id, written.size());
  // A turn without learnings leaves no trace in the log, but the message is returned either way.
  if (!written.empty()) log(settings, message);
  return message;
}

// Queues a session's write-back for a later worker run; does nothing without a session id or with
// the feature off.
void queue_end(const config::Config& settings, std::string_view session_id, const std::optional<fs::path>& transcript,
               const fs::path& folder) {
  if (session_id.empty() || !settings.features.on(features::Feature::writeback)) return;
  // Stays empty when no transcript is found; write_back_queued then searches again by session id.
  std::string path;
  if (transcript)
    path = transcript->string();
  else if (auto found = find_transcript(settings.app.user, session_id))
    path = found->string();
  auto ledger = ledger::Ledger::open(settings.ledger_path());
  ledger.queue_writeback(session_id, path, folder.string());
}

}  // namespace tr_memory::hooks
