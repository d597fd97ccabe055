// The claude program as a child on three pipes, fed by a writer thread and read to
// its end by a waiter thread while the caller waits a bounded time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "llm/llm.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/redact.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unique_fd.hpp"

namespace tr_memory::llm {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Counted in characters, not bytes, and applied after the secrets have been replaced.
constexpr std::size_t kErrorExcerpt = 300;

using Fd = tr_core::UniqueFd;

// Both ends close themselves, so an exception between creating a pipe and starting the child leaks
// no descriptor.
struct Pipe {
  Fd read;
  Fd write;
};

// O_CLOEXEC keeps these ends out of programs that other threads start meanwhile; a stray copy of a
// write end would delay the end of file its reader waits for. The copies that dup2 makes in the
// child lose the flag and stay open there.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw tr_core::Error("start claude", {tr_core::os_error(errno)});
  return {Fd(fds[0]), Fd(fds[1])};
}

// This process's environment for the child: the memory hooks off, Claude Code's own
// session variables left out except the OAuth token.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char* const* e = tr_core::env_block(); e && *e; ++e) {
    const std::string_view entry(*e);
    // The cleaned-up name serves the comparisons alone; the entry itself is passed on byte for
    // byte. An entry without "=" counts as a name as a whole.
    const std::string name = tr_core::text::lossy_utf8(entry.substr(0, entry.find('=')));
    if (name == "TR_MEMORY_HOOKS_OFF" || name == "CLAUDECODE") continue;
    if (name.rfind("CLAUDE_CODE_", 0) == 0 && name != "CLAUDE_CODE_OAUTH_TOKEN") continue;
    env.emplace_back(entry);
  }
  // An inherited value was dropped in the loop, so the child sees this name once.
  env.emplace_back("TR_MEMORY_HOOKS_OFF=1");
  return env;
}

// The pointers lead into the strings of texts, so that vector must stay alive and unchanged until
// the spawn is done. The closing null is the end mark that argv and envp need.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Writes everything with SIGPIPE held back for this thread, so a child that went away
// only ends the write.
void write_all(int fd, std::string_view data) {
  sigset_t pipe_only;
  sigset_t old;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool broken = false;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    // A pipe may take just part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The failed write left a SIGPIPE pending on this thread. It is taken here with a zero wait,
  // because restoring the old mask would otherwise deliver it and could end the whole process.
  if (broken) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

struct Outcome {
  int status = 0;  // as waitpid reports it
  std::string out;
  std::string err;
  std::optional<tr_core::Error> failure;
};

// Shared by the caller and the waiter; the waiter reaps the child only under the
// lock, so the caller never stops a process id that was already given back.
struct Waiting {
  std::mutex mu;
  std::condition_variable done;
  // Empty until the child has been reaped; the caller's wait tests exactly this.
  std::optional<Outcome> outcome;
};

// Polls both pipes together: reading one to its end first could hang, since a child blocked on the
// other, full pipe would never finish.
void read_both(int out_fd, int err_fd, Outcome& outcome) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw tr_core::Error("reading claude's output", {tr_core::os_error(errno)});
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop. The
        // descriptor itself still belongs to the caller.
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
}

void wait_child(pid_t pid, Fd out, Fd err, const std::shared_ptr<Waiting>& waiting) {
  Outcome outcome;
  try {
    read_both(out.get(), err.get(), outcome);
  } catch (const tr_core::Error& e) {
    // Kept for the caller to throw, as an exception that leaves a thread ends the process.
    outcome.failure = e;
  }
  // Wait for the end without reaping; the id stays the child's until the lock is held.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(waiting->mu);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // A read error that came first is the more telling one and is kept.
  if (r < 0 && !outcome.failure) outcome.failure = tr_core::Error("waiting for claude", {tr_core::os_error(errno)});
  outcome.status = status;
  waiting->outcome = std::move(outcome);
  waiting->done.notify_all();
}

// For example "exit status: 1" for a normal end, or "signal: 9" for a killed child.
std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

// The first n characters of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    // Steps over the lead byte, then over its continuation bytes (10xxxxxx), so a cut never splits
    // a character.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

// Starts the child with the pipe ends as its descriptors 0 to 2 and closes this process's copies
// of those ends.
pid_t start(const fs::path& program, std::vector<std::string> args, Pipe& in, Pipe& out, Pipe& err) {
  std::vector<std::string> env = child_environment();
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  std::error_code ec;
  const fs::path work = fs::temp_directory_path(ec);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  ::posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // Without a known temporary folder the child starts in the current one.
  if (!ec) ::posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // actions whatever the calling thread had set.
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const std::string path = program.string();
  // posix_spawn returns the error number itself, hence rc below rather than errno.
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) throw tr_core::Error("start claude", {tr_core::os_error(rc)});
  // While this process held the child's write ends, the reader would never see the end of the
  // output; while it held the read end of the input, a write to a dead child would block instead
  // of failing.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  return pid;
}

}  // namespace

CliReply claude_cli(const tr_core::UserFolders& user, const tr_core::Environment& env, std::string_view model,
                    std::string_view system, std::string_view prompt, std::chrono::seconds timeout) {
  const auto program = claude_bin(user, env);
  if (!program) throw tr_core::Error("Claude Code is not installed");
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  const pid_t pid =
      start(*program,
            {program->string(), "-p", "--model", std::string(model), "--no-session-persistence", "--strict-mcp-config",
             "--tools", "", "--setting-sources", "", "--system-prompt", std::string(system), "--output-format", "json"},
            in, out, err);

  // A prompt larger than the pipe's buffer would block the caller beyond its timeout, so a thread
  // writes it. The thread owns a copy because it can outlive this call. Closing the descriptor
  // tells the child that the prompt is complete.
  std::thread writer([fd = std::move(in.write), text = std::string(prompt)]() mutable {
    write_all(fd.get(), text);
    fd.reset();
  });
  // Shared ownership, because after a timeout the waiter goes on using it when this call has
  // already ended.
  auto waiting = std::make_shared<Waiting>();
  // Detached so that a timed-out caller can leave at once while the waiter still reaps the child.
  std::thread([pid, o = std::move(out.read), e = std::move(err.read), waiting]() mutable {
    wait_child(pid, std::move(o), std::move(e), waiting);
  }).detach();

  Outcome outcome;
  {
    std::unique_lock lock(waiting->mu);
    // The condition also covers an outcome stored before the wait began and wake-ups without
    // cause.
    if (!waiting->done.wait_for(lock, timeout, [&] { return waiting->outcome.has_value(); })) {
      // Not reaped while the lock is held: the id is still the child's.
      tr_core::platform::kill_pid(static_cast<std::uint32_t>(pid));
      // Destroying a thread that is neither joined nor detached ends the process, so this must
      // come before the throw.
      writer.detach();
      throw tr_core::Error(fmt::format("claude did not answer within {}s", timeout.count()));
    }
    outcome = std::move(*waiting->outcome);
  }
  writer.join();
  if (outcome.failure) throw *outcome.failure;

  const std::string stdout_text = tr_core::text::lossy_utf8(outcome.out);
  const std::string_view trimmed = tr_core::text::trim_unicode(stdout_text);
  // Output that is not a JSON object with a "result" is taken as the answer as it stands.
  CliReply reply{.text = std::string(trimmed), .usage = nullptr};
  if (auto parsed = tr_core::json::try_parse(trimmed); parsed && parsed->is_object() && parsed->contains("result")) {
    const Json& result = (*parsed)["result"];
    // A result of another type gives empty text, which fails below even when the exit status is 0.
    reply.text = result.is_string() ? std::string(tr_core::text::trim_unicode(result.get_ref<const std::string&>()))
                                    : std::string();
    if (auto u = parsed->find("usage"); u != parsed->end()) reply.usage = *u;
  }
  const bool ok = WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
  if (ok && !reply.text.empty()) return reply;
  std::string errors = tr_core::text::lossy_utf8(outcome.err);
  // The credentials the program was given never show in the error.
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"})
    if (const auto secret = env.get(name)) errors = tr_core::redact::text(errors, tr_core::text::trim_ascii(*secret));
  // The cut comes after the redaction: a secret cut in half would no longer match and its first
  // part would show.
  throw tr_core::Error(
      fmt::format("claude failed: {} {}", exit_text(outcome.status), first_chars(errors, kErrorExcerpt)));
}

}  // namespace tr_memory::llm
