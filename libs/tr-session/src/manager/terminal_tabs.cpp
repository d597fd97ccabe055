// Tabs whose process runs in a pseudo-terminal: starting it with its reader and waiter
// threads, the output ring and screen, input and typed prompts, size, and stopping a tab's
// process.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "manager/manager_state.hpp"
#include "tr_core/base/error.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session {

namespace grade = tr_grade::grade;

namespace {

// How long a stop waits for a child to end after the hang-up before it kills the group.
constexpr auto kHangupGrace = std::chrono::seconds(1);
// How long a stop waits for a chat child to end after its input was closed.
constexpr auto kChatGrace = std::chrono::seconds(1);
// How long the exit line waits for the rest of the output (a process the child left behind
// may keep the terminal open).
constexpr auto kDrainGrace = std::chrono::seconds(2);
constexpr std::size_t kReadChunk = 16384;
// How often a typed prompt's screen is looked at.
constexpr auto kTypingRound = std::chrono::milliseconds(50);
std::atomic<std::int64_t> g_show_limit_ms{60000};
std::atomic<std::int64_t> g_take_limit_ms{10000};

void read_output(const std::shared_ptr<Manager::Shared>& shared, const std::string& id, pty::Reader reader,
                 const std::shared_ptr<ChildEnd>& drained, std::uint64_t generation) {
  struct Done {
    ChildEnd& flag;
    ~Done() { flag.set(); }
  } done{*drained};
  std::string buffer(kReadChunk, '\0');
  for (;;) {
    const std::size_t n = reader.read(std::span<char>(buffer.data(), buffer.size()));
    if (n == 0) return;
    std::lock_guard lock(shared->mu);
    Session* s = shared->inner.find(id);
    if (!s || s->generation != generation) return;
    feed_pty(*shared, *s, std::string_view(buffer.data(), n));
  }
}

void wait_for_exit(const std::shared_ptr<Manager::Shared>& shared, const std::string& id, pty::Child child,
                   const std::shared_ptr<ChildEnd>& end, const std::shared_ptr<ChildEnd>& drained,
                   std::uint64_t generation) {
  std::optional<int> code;
  try {
    code = child.wait();
  } catch (const std::exception&) {
  }
  end->set();
  if (drained) drained->wait_for(kDrainGrace);

  Process released;
  {
    std::lock_guard lock(shared->mu);
    Session* s = shared->inner.find(id);
    if (!s || s->generation != generation) return;
    std::string name = "claude";
    if (s->view.custom_command) {
      name = *s->view.custom_command;
      for (const auto& c : shared->inner.settings.custom_commands)
        if (c.id == *s->view.custom_command) name = c.label;
    } else if (s->view.shell) {
      name = "shell";
    }
    released = std::exchange(s->process, std::monostate{});
    s->view.status = Status::exited;
    const std::string line =
        code ? fmt::format("[{} exited with code {}]", name, *code) : fmt::format("[{} exited]", name);
    feed_pty(*shared, *s, fmt::format("\r\n\x1b[2m{}\x1b[0m\r\n", line));
  }
  shared->emit_status(id);
}

// Looks at the tab's run until `holds` (called with the lock held) is true or the limit has
// passed; fails once the run is over.
template <class Holds>
bool wait_on_run(Manager::Shared& shared, std::string_view id, std::uint64_t generation,
                 std::chrono::milliseconds limit, Holds holds) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(shared.mu);
      Session* s = shared.inner.find(id);
      auto* child = s && s->generation == generation ? std::get_if<PtyChild>(&s->process) : nullptr;
      if (!child) tr_core::fail("the session ended before it took the prompt");
      if (holds(*s, *child)) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kTypingRound);
  }
}

}  // namespace

void write_pty(const std::shared_ptr<PtyInput>& input, std::string_view bytes) {
  std::lock_guard lock(input->mu);
  input->writer.write_all(bytes);
}

// Claude Code reads an Enter that comes with the text as part of the paste, so Enter waits
// for the text to show. An agent shows it only once it reads keys: what is typed before it
// turned line editing off is echoed by the terminal and ends up in one read with its Enter.
void type_prompt(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                 const std::shared_ptr<PtyInput>& input, std::string_view text) {
  const std::chrono::milliseconds show(g_show_limit_ms.load());
  const bool reads_keys = wait_on_run(*shared, id, generation, show, [](const Session& s, const PtyChild& child) {
    return runs_no_agent(s) || child.master.reads_keys();
  });
  if (!reads_keys) tr_core::fail("the agent did not start reading its input");
  const auto typed = [text](bool shown) {
    return [text, shown](const Session& s, const PtyChild&) {
      return terminal::typed_at_cursor(s.screen.before_cursor(), text) == shown;
    };
  };
  write_pty(input, fmt::format("\x1b[200~{}\x1b[201~", text));
  if (!wait_on_run(*shared, id, generation, show, typed(true)))
    tr_core::fail("the prompt did not show in the agent's input");
  const std::chrono::milliseconds take(g_take_limit_ms.load());
  for (int enter = 0; enter < 2; ++enter) {
    write_pty(input, "\r");
    if (wait_on_run(*shared, id, generation, take, typed(false))) return;
  }
  tr_core::fail("the agent did not take the prompt from its input");
}

void set_typing_limits(std::chrono::milliseconds show, std::chrono::milliseconds take) {
  g_show_limit_ms = show.count();
  g_take_limit_ms = take.count();
}

void feed_pty(const Manager::Shared& shared, Session& session, std::string_view bytes) {
  const std::uint64_t at = session.offset;
  session.offset += bytes.size();
  session.ring.append(bytes);
  session.screen.feed(bytes);
  if (session.ring.size() > kRingBytes) session.ring.erase(0, session.ring.size() - kRingBytes);
  shared.emit(event::Pty{session.view.id, at, base64(bytes)});
}

void push_chat_item(const Manager::Shared& shared, Session& session, chat::ChatItem item) {
  const std::uint64_t seq = session.items.size();
  session.items.push_back(item);
  shared.emit(event::Chat{session.view.id, seq, std::move(item)});
}

void launch_pty(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& cwd,
                std::uint16_t rows, std::uint16_t cols) {
  rows = std::max<std::uint16_t>(rows, 2);
  cols = std::max<std::uint16_t>(cols, 2);
  pty::Command command;
  command.program = program;
  command.args = args;
  command.cwd = cwd;
  grade::Mode permissions = grade::Mode::shadow;
  {
    std::lock_guard lock(shared->mu);
    permissions = shared->inner.settings.permissions;
  }
  command.env = {
      {"TERM", "xterm-256color"},        {"COLORTERM", "truecolor"},
      {"TERM_PROGRAM", "Tallowreach"},   {"TERM_PROGRAM_VERSION", std::nullopt},
      {"TERM_SESSION_ID", std::nullopt},
  };
  for (auto& change : agent_env(shared->login->path(), permissions)) command.env.push_back(std::move(change));

  pty::Spawned spawned = pty::spawn(command, rows, cols);
  auto end = std::make_shared<ChildEnd>();
  const pid_t pid = spawned.child.pid();
  PtyChild child{pid, std::move(spawned.master), std::make_shared<PtyInput>(), spawned.killer, end};
  child.input->writer = std::move(spawned.writer);

  Process old;
  const Claim claim = claim_tab(*shared, id, generation, [&](Session& s) {
    s.ring.clear();
    s.offset = 0;
    s.screen = terminal::Screen(std::max<std::uint16_t>(s.rows, 2), std::max<std::uint16_t>(s.cols, 2));
    s.view.prompt.reset();
    s.view.status = Status::ready;
    old = std::exchange(s.process, std::move(child));
  });
  // Not wanted: stopped below (the claim moved it only when ours).
  if (claim != Claim::ours) old = std::move(child);  // NOLINT(bugprone-use-after-move)
  // The waiter reaps the child whatever happens; it changes the tab only under this generation.
  auto drained = std::make_shared<ChildEnd>();
  auto start_waiter = [&](const std::shared_ptr<ChildEnd>& output) {
    detached([shared, sid = std::string(id), c = spawned.child, end, output, generation] {
      wait_for_exit(shared, sid, c, end, output, generation);
    });
  };
  if (claim != Claim::ours) {
    // The tab is gone or a newer launch took it over: this child is not wanted.
    start_waiter(nullptr);
    stop_process(std::move(old));
    if (claim == Claim::gone) tr_core::fail("no session {}", id);
    return;
  }
  stop_process(std::move(old));
  shared->emit(event::PtyReset{std::string(id)});
  shared->emit_status(id);
  start_waiter(drained);
  detached([shared, sid = std::string(id), r = std::move(spawned.reader), drained, generation]() mutable {
    read_output(shared, sid, std::move(r), drained, generation);
  });
}

void stop_process(Process process) {
  if (auto* agent = std::get_if<AcpChild>(&process)) {
    if (agent->conn) agent->conn->kill();
    return;
  }
  if (auto* chat = std::get_if<ChatChild>(&process)) {
    // The end of its input asks the child to finish; one that does not is killed.
    if (chat->input) chat->input->close();
    if (chat->end && chat->end->wait_for(kChatGrace)) return;
    chat->child->kill();
    chat->child->wait();
    return;
  }
  auto* child = std::get_if<PtyChild>(&process);
  if (!child) return;
  child->killer.hangup();
  child->end->wait_for(kHangupGrace);
  // A child that ignores the hang-up, or members of its group left behind, are killed; the
  // waiter reaps the child.
  if (child->pid > 0) ::kill(-child->pid, SIGKILL);
}

void Manager::write(std::string_view id, std::string_view bytes) {
  std::shared_ptr<PtyInput> input;
  {
    std::lock_guard lock(shared_->mu);
    Session& s = shared_->inner.session_mut(id);
    auto* child = std::get_if<PtyChild>(&s.process);
    if (!child) tr_core::fail("session is not running in terminal mode");
    input = child->input;
  }
  // A child that does not read blocks only this call, never the state.
  write_pty(input, bytes);
}

void Manager::resize(std::string_view id, std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(shared_->mu);
  Session& s = shared_->inner.session_mut(id);
  s.rows = std::max<std::uint16_t>(rows, 2);
  s.cols = std::max<std::uint16_t>(cols, 2);
  s.screen.resize(s.rows, s.cols);
  if (auto* child = std::get_if<PtyChild>(&s.process)) child->master.resize(s.rows, s.cols);
}

ScreenText Manager::pty_screen(std::string_view id) const {
  std::lock_guard lock(shared_->mu);
  Session& s = shared_->inner.session_mut(id);
  return ScreenText{s.screen.contents(), s.cols, s.rows};
}

Snapshot Manager::pty_snapshot(std::string_view id) const {
  std::lock_guard lock(shared_->mu);
  Session& s = shared_->inner.session_mut(id);
  return Snapshot{base64(s.ring), s.offset};
}

}  // namespace tr_session
