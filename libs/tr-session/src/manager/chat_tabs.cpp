// Claude Code tabs: the streamed-JSON chat child with its readers, and what is sent to a
// chat or protocol tab: messages, interruptions, permission answers; chat logs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "manager/manager_state.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/agents/cli.hpp"
#include "tr_session/agents/observe.hpp"
#include "tr_session/manager/claude_args.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session {

namespace grade = tr_grade::grade;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Allow once is allow, allow for the session is allow_always.
grade::Answer answer_of(chat::Decision d) {
  switch (d) {
    case chat::Decision::allow:
      return grade::Answer::allow;
    case chat::Decision::allow_session:
      return grade::Answer::allow_always;
    case chat::Decision::deny:
      return grade::Answer::deny;
  }
  // A value outside the three named decisions falls through to deny, so an unexpected one never
  // grants anything.
  return grade::Answer::deny;
}

// The error output kept for the exit notice.
constexpr std::size_t kTailBytes = 4096;
// How long the exit notice waits for the rest of the error output (a process the child left
// behind may keep the pipe open).
constexpr auto kErrorDrain = 1s;

// The last kTailBytes of the child's error output, shared by the launch's two readers.
struct ErrorTail {
  std::mutex mu;
  std::string text;  // under mu
  ChildEnd done;     // set when the error output has ended
};

// One compact JSON line for an agent's standard input.
std::string json_line(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

// Writes a line to a chat child; fails with "claude is not reading input" and the reason.
void write_line(proc::Writer& input, const Json& value) {
  try {
    input.write_all(json_line(value));
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("claude is not reading input", e);
  }
}

// The chat child's open standard input, or none.
proc::Writer* chat_input(Session& s) {
  // The pointer is borrowed from the session's process, so callers use it while they hold the
  // state lock. Another thread could otherwise replace the process and free the writer.
  auto* chat = std::get_if<ChatChild>(&s.process);
  if (!chat || !chat->input || !chat->input->is_open()) return nullptr;
  return chat->input.get();
}

// A permission item counts as open until its decision is set. The pointer refers into the item
// itself, so it must not be kept across anything that can grow or replace the item list.
chat::Permission* open_permission(chat::ChatItem& item) {
  auto* p = std::get_if<chat::Permission>(&item);
  return p && !p->decision ? p : nullptr;
}

bool has_open_permission(Session& s) {
  return std::any_of(s.items.begin(), s.items.end(), [](chat::ChatItem& i) { return open_permission(i) != nullptr; });
}

// For callers that already hold the state lock: it builds the event straight from the session in
// hand instead of going through the id, as read_chat does once the lock is free.
void emit_status_now(const Manager::Shared& shared, const Session& s) {
  shared.emit(event::StatusChange{s.view.id, s.view.status, s.view.mode});
}

// Every open permission item becomes deny, the grade store forgets it, and "Stopped." follows.
void close_open_permissions(Manager::Shared& shared, Session& s) {
  // The loop goes by index because the position in items is the number that update_chat_item sends
  // to identify the changed item. The closing notice is pushed after the loop, so the list does
  // not grow while it is walked.
  for (std::size_t seq = 0; seq < s.items.size(); ++seq) {
    chat::Permission* p = open_permission(s.items[seq]);
    if (!p) continue;
    p->decision = chat::Decision::deny;
    {
      // grades_mu is taken inside the state lock, here as in auto_answer and respond. Taking them
      // the other way round elsewhere could deadlock. The block ends before the update is emitted,
      // so the grade store is not held during that.
      std::lock_guard lock(shared.grades_mu);
      if (shared.grades) shared.grades->dropped(s.view.id, p->request_id);
    }
    update_chat_item(shared, s, seq);
  }
  push_chat_item(shared, s, chat::Notice{"Stopped."});
}

// Appends one line and drops the oldest bytes beyond the limit, so a child that writes errors for
// hours still costs a bounded amount of memory.
void append_error_line(ErrorTail& tail, std::string_view line) {
  std::lock_guard lock(tail.mu);
  tail.text.append(line);
  tail.text.push_back('\n');
  // The newline just pushed makes the size at least 1, so the subtraction cannot wrap. A text of
  // exactly 4096 bytes, newline included, is kept whole; at 4097 the cut below begins.
  if (tail.text.size() - 1 < kTailBytes) return;
  // With 5000 bytes held, cut starts at 904. Bytes of the form 10xxxxxx are UTF-8 continuation
  // bytes, so the loop moves the cut forward past them to avoid starting in the middle of a
  // character. The result may thus be a few bytes shorter than the limit.
  std::size_t cut = tail.text.size() - kTailBytes;
  while (cut < tail.text.size() && (static_cast<unsigned char>(tail.text[cut]) & 0xC0) == 0x80) ++cut;
  tail.text.erase(0, cut);
}

// Runs on its own thread until the error output ends. Setting done comes last, because read_chat
// takes it as the sign that the tail is complete.
void read_errors(const std::shared_ptr<ErrorTail>& tail, proc::LineReader err) {
  while (auto line = err.next_line()) append_error_line(*tail, *line);
  err.close();
  tail->done.set();
}

// Code 1 with a tail of "boom" gives "Claude exited with code 1.", a blank line and "boom".
// Without a code and with a blank tail the text is just "Claude exited."
std::string exit_notice(std::optional<int> code, ErrorTail& tail) {
  std::string text = code ? fmt::format("Claude exited with code {}.", *code) : std::string("Claude exited.");
  std::string errors;
  {
    // The tail is copied under its lock because the error reader may still be appending when the
    // wait in read_chat has timed out. The copy lives outside this block since trimmed is a view
    // into it.
    std::lock_guard lock(tail.mu);
    errors = tr_core::text::lossy_utf8(tail.text);
  }
  const std::string_view trimmed = tr_core::text::trim_unicode(errors);
  if (!trimmed.empty()) text += fmt::format("\n\n{}", trimmed);
  return text;
}

// Handles one line of the child's output under the state lock; false when the tab is gone
// or was relaunched.
bool take_line(Manager::Shared& shared, std::string_view id, std::uint64_t generation, chat::StreamLine& parsed,
               bool& status_set) {
  std::lock_guard lock(shared.mu);
  Session* s = shared.inner.find(id);
  // Each launch's reader carries the generation it was started with. A mismatch means the tab now
  // belongs to another launch, and this line must not reach its items.
  if (!s || s->generation != generation) return false;
  for (chat::ChatItem& item : parsed.items) {
    // Judged before the item is pushed, because pushing moves it away. No answer means that the
    // item is shown as it came; for a permission this leaves it open for the user to decide
    // through respond.
    std::optional<AutoAnswer> answer = auto_answer(shared, *s, item);
    if (!answer) {
      push_chat_item(shared, *s, std::move(item));
      continue;
    }
    if (auto* p = std::get_if<chat::Permission>(&item)) {
      // An automatic answer goes to the child first, then the decision is set, then the item is
      // pushed. The item therefore enters the list already decided and is not counted by
      // has_open_permission below.
      if (proc::Writer* input = chat_input(*s)) {
        try {
          input->write_all(
              json_line(chat::permission_response(p->request_id, answer->decision, p->input, p->suggestions)));
        } catch (const std::exception&) {
          // The item still records the decision; the exit tells the rest.
        }
      }
      p->decision = answer->decision;
    }
    push_chat_item(shared, *s, std::move(item));
    push_chat_item(shared, *s, chat::Notice{std::move(answer->text)});
  }
  // A line that brought a permission makes the tab wait only if a request is still open after the
  // automatic answers. If every request was answered above and no older one is open, the status
  // stays as it was.
  const bool pending = parsed.permission && has_open_permission(*s);
  // A result line ends the turn. The lessons are gathered first, then the tab becomes ready,
  // unless a request is still open. A status other than busy or waiting is left alone, and
  // status_set then stays false so that nothing is announced.
  if (parsed.result) {
    offer_lessons(shared, *s);
    if (pending) {
      s->view.status = Status::waiting;
      status_set = true;
    } else if (s->view.status == Status::busy || s->view.status == Status::waiting) {
      s->view.status = Status::ready;
      status_set = true;
    }
  } else if (pending) {
    s->view.status = Status::waiting;
    status_set = true;
  }
  return true;
}

// The output thread of one launch: it reads lines until the output ends or the tab moves on, reaps
// the child, then marks the tab exited. It holds the state lock for one line at a time and not
// while reading or waiting.
void read_chat(const std::shared_ptr<Manager::Shared>& shared, const std::string& id, std::uint64_t generation,
               const std::shared_ptr<proc::Child>& child, const std::shared_ptr<ChildEnd>& end,
               const std::shared_ptr<ErrorTail>& tail, proc::LineReader out) {
  bool current = true;
  while (auto line = out.next_line()) {
    if (!tr_core::text::valid_utf8(*line)) {
      // Nothing after such a line can be read; an agent left writing would block on the pipe.
      child->kill();
      break;
    }
    // Strips the carriage return of a CRLF line ending, which next_line may leave at the end.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    chat::StreamLine parsed = chat::parse_stream_line(*line);
    // Lines that carry nothing for the tab are dropped here, before the state lock is taken.
    if (parsed.items.empty() && !parsed.init && !parsed.result && !parsed.permission) continue;
    bool status_set = false;
    current = take_line(*shared, id, generation, parsed, status_set);
    if (!current) break;
    // Announced after take_line has returned and so released the state lock.
    if (status_set) shared->emit_status(id);
  }
  // Closed before the wait, so that a child still writing is not left blocked on a full pipe that
  // nobody reads.
  out.close();
  std::optional<int> code;
  try {
    // If the wait fails, code stays empty and the notice gives no number.
    code = child->wait();
  } catch (const std::exception&) {
  }
  // Set even when the tab has moved on, because the ChatChild taken out of the session shares this
  // object and its holder may be waiting on it.
  end->set();
  if (!current) return;
  // Gives the error reader time to finish, so that the last lines make it into the notice. This
  // happens outside the state lock, as it can take the full second.
  tail->done.wait_for(kErrorDrain);

  // Receives the process under the lock and is emptied after it, so that the child's handles are
  // torn down without holding up other tabs.
  Process released;
  {
    std::lock_guard lock(shared->mu);
    Session* s = shared->inner.find(id);
    // Checked again because the tab may have been closed or relaunched during the two waits above,
    // after the last line was taken.
    if (!s || s->generation != generation) return;
    released = std::exchange(s->process, std::monostate{});
    s->view.status = Status::exited;
    push_chat_item(*shared, *s, chat::Notice{exit_notice(code, *tail)});
  }
  released = std::monostate{};
  shared->emit_status(id);
}

// The list in memory for a live chat tab; none when the log is read from a file.
const std::vector<chat::ChatItem>* live_items(const Session& s) {
  // Shell tabs, custom commands and terminal-mode tabs do not use the list in memory.
  if (s.view.shell || s.view.custom_command || s.view.mode != Mode::chat) return nullptr;
  // An empty list in a stopped tab means that nothing was loaded, so the caller turns to the log
  // file. An empty list in any other status is a real, still empty chat.
  if (s.items.empty() && s.view.status == Status::stopped) return nullptr;
  return &s.items;
}

}  // namespace

// Names the conversation log that belongs to a tab, or none. A shell tab has one once
// learn_cli_agents has recorded both an agent and its conversation.
std::optional<cli::Convo> conversation_of(const SessionView& v) {
  if (v.custom_command) return std::nullopt;
  if (v.shell) {
    if (v.cli_agent && v.cli_agent->conversation) return cli::Convo{v.cli_agent->engine, *v.cli_agent->conversation};
    return std::nullopt;
  }
  if (v.engine == "kiro" || v.engine == "antigravity") {
    // These engines choose their own session id, so there is no log to name until it is known.
    if (!v.engine_session) return std::nullopt;
    return cli::Convo{v.engine == "kiro" ? cli::Engine::kiro : cli::Engine::antigravity, *v.engine_session};
  }
  // Claude is started with the tab's id as its session id, so the two are the same.
  return cli::Convo{cli::Engine::claude, v.id};
}

void launch_chat(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                 const std::filesystem::path& program, const ChatLaunch& launch) {
  const bool chat = launch.settings.mode == Mode::chat;
  std::vector<std::string> args =
      claude_args::claude_args_with(chat, id, launch.has_conversation, launch.settings, launch.extra);
  if (launch.agent) {
    args.insert(args.end(), launch.agent->args.begin(), launch.agent->args.end());
    // Computed from the full list so far, agent arguments included, so a model or effort already
    // chosen there is not given twice.
    const std::vector<std::string> pins = claude_args::pin_model_and_effort(args, shared->user, shared->effort_level);
    args.insert(args.end(), pins.begin(), pins.end());
  } else {
    args.insert(args.end(), launch.plain_args.begin(), launch.plain_args.end());
  }
  // Terminal mode shares the argument building above and then hands over to launch_pty. Everything
  // below concerns the streamed chat child.
  if (!chat) {
    launch_pty(shared, id, generation, program.string(), args, launch.folder, launch.rows, launch.cols);
    return;
  }

  proc::Command command;
  command.program = program.string();
  command.args = std::move(args);
  command.cwd = spawn::usable_cwd(launch.folder, shared->user.home);
  command.env = agent_env(shared->login->path(), launch.settings.permissions);
  // The history is read before the tab is claimed, so the callback below has only to move a
  // finished list into place.
  std::vector<chat::ChatItem> history = chat::load_history(shared->user, id);
  proc::Spawned spawned = proc::spawn(command);

  auto input = std::make_shared<proc::Writer>(std::move(spawned.in));
  auto end = std::make_shared<ChildEnd>();
  ChatChild child{spawned.child, input, end};
  Process old;
  // The child is already running at this point, and the tab may have changed since the launch
  // began. Only a claim that is ours installs the history, the ready status and the process. The
  // previous process is handed out through old to be stopped afterwards.
  const Claim claim = claim_tab(*shared, id, generation, [&](Session& s) {
    s.items = std::move(history);
    s.view.status = Status::ready;
    old = std::exchange(s.process, std::move(child));
  });
  if (claim != Claim::ours) {
    // The tab is gone or a newer launch took it over: this child is not wanted.
    spawned.out.close();
    spawned.err.close();
    stop_process(std::move(child));  // NOLINT(bugprone-use-after-move): moved above only when ours
    // A closed tab is an error for the caller, while losing to a newer launch is not, as the tab
    // is being served by that one.
    if (claim == Claim::gone) tr_core::fail("no session {}", id);
    return;
  }
  stop_process(std::move(old));
  // Sent before the readers start, so that no item from the new child can be announced ahead of
  // the reset.
  shared->emit(event::ChatReset{std::string(id)});
  shared->emit_status(id);

  auto tail = std::make_shared<ErrorTail>();
  // The two outputs get a thread each, because a child blocked on a full error pipe would also
  // stop writing its standard output. The second thread copies the id into a string, as the view
  // passed in need not outlive this call.
  detached([tail, err = std::move(spawned.err)]() mutable { read_errors(tail, std::move(err)); });
  detached(
      [shared, sid = std::string(id), generation, c = spawned.child, end, tail,
       out = std::move(spawned.out)]() mutable { read_chat(shared, sid, generation, c, end, tail, std::move(out)); });
}

// Delivers a prompt in the way the tab's process needs: typed into a terminal, written as a JSON
// line, or sent as a protocol request. For the last two it then records the message and marks the
// tab busy. A failed delivery throws before either happens.
void Manager::send(std::string_view id, std::string_view message) {
  const std::string valid = tr_core::text::lossy_utf8(message);
  const std::string text(tr_core::text::trim_unicode(valid));
  if (text.empty()) tr_core::fail("message is empty");
  Shared& shared = *shared_;

  std::unique_lock lock(shared.mu);
  std::function<std::optional<std::string>(const std::string&, const std::string&)> recall;
  // Copied out so that it can be called after the lock is released.
  if (shared.inner.agent && shared.inner.agent->recall) recall = shared.inner.agent->recall;
  std::string folder;
  bool first_prompt = false;
  {
    Session& s = shared.inner.session_mut(id);
    auto* acp = std::get_if<AcpChild>(&s.process);
    // Recall is consulted only for the first prompt of a protocol tab, recognised by its
    // instructions not having been sent yet.
    first_prompt = recall && acp && acp->instructions;
    folder = s.view.cwd;
  }
  std::optional<std::string> digest;
  lock.unlock();
  // Runs without the state lock, so a slow lookup does not stall the other tabs.
  if (first_prompt) digest = recall(folder, text);
  lock.lock();

  // Looked up afresh, since the tab may have been closed or relaunched while the lock was free. A
  // reference from before the unlock could dangle.
  Session& s = shared.inner.session_mut(id);
  std::optional<std::string> note;
  if (!s.lessons.empty()) note = observe::offer(s.lessons);

  if (std::holds_alternative<std::monostate>(s.process)) tr_core::fail("session is not running in chat mode");

  // For a terminal the prompt is typed as the user would do it. This path returns early: it adds
  // no chat item, sets no status here and leaves the lessons in place.
  if (auto* pty = std::get_if<PtyChild>(&s.process)) {
    if (s.view.prompt) tr_core::fail("The agent is asking something on screen; answer that first");
    const std::shared_ptr<PtyInput> input = pty->input;
    const std::uint64_t generation = s.generation;
    lock.unlock();
    type_prompt(shared_, id, generation, input, text);
    return;
  }

  if (std::holds_alternative<ChatChild>(s.process)) {
    proc::Writer* input = chat_input(s);
    if (!input) tr_core::fail("session is not running in chat mode");
    // The note and the prompt travel as one string with a blank line between them. The chat item
    // pushed below holds the prompt alone, so the user sees what they wrote.
    const std::string content = note ? fmt::format("{}\n\n{}", *note, text) : text;
    write_line(*input, Json{{"type", "user"}, {"message", Json{{"role", "user"}, {"content", content}}}});
  } else if (auto* acp = std::get_if<AcpChild>(&s.process)) {
    if (!acp->session_id) tr_core::fail("the agent is still starting");
    Json blocks = Json::array();
    // Blocks go out in a fixed order: instructions, recalled digest, lessons note, then the prompt
    // itself.
    auto block = [&](const std::string& t) { blocks.push_back(Json{{"type", "text"}, {"text", t}}); };
    if (acp->instructions) block(*acp->instructions);
    if (digest) block(*digest);
    if (note) block(*note);
    block(text);
    acp->conn->request_then("session/prompt", Json{{"sessionId", *acp->session_id}, {"prompt", std::move(blocks)}},
                            [shared = shared_, sid = std::string(id), generation = s.generation](acp::Reply reply) {
                              on_prompt_done(shared, sid, generation, std::move(reply));
                            });
    // Cleared after the request went out, so later prompts do not repeat the instructions, while a
    // send that throws keeps them for the next try.
    acp->instructions.reset();
  }

  // The message went out: the lessons it carried are delivered.
  s.lessons.clear();
  push_chat_item(shared, s, chat::User{text});
  s.view.status = Status::busy;
  emit_status_now(shared, s);
  lock.unlock();
  name_from_prompt(id, text);
}

void Manager::interrupt(std::string_view id) {
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mu);
  Session& s = shared.inner.session_mut(id);
  if (std::holds_alternative<std::monostate>(s.process)) tr_core::fail("session is not running");

  if (auto* pty = std::get_if<PtyChild>(&s.process)) {
    const bool plain = runs_no_agent(s);
    const std::shared_ptr<PtyInput> input = pty->input;
    lock.unlock();
    // Ctrl-C stops a plain command in the shell; an agent on screen gets Escape instead.
    write_pty(input, plain ? "\x03" : "\x1b");
    return;
  }

  // Outside a turn there is nothing to stop, and both branches below return without touching the
  // items.
  const bool in_turn = s.view.status == Status::busy || s.view.status == Status::waiting;
  if (std::holds_alternative<ChatChild>(s.process)) {
    proc::Writer* input = chat_input(s);
    if (!input) tr_core::fail("session is not running");
    if (!in_turn) return;
    write_line(
        *input,
        Json{{"type", "control_request"}, {"request_id", random_uuid()}, {"request", Json{{"subtype", "interrupt"}}}});
  } else if (auto* acp = std::get_if<AcpChild>(&s.process)) {
    if (!acp->session_id) tr_core::fail("session is not running");
    if (!in_turn) return;
    acp->conn->notify("session/cancel", Json{{"sessionId", *acp->session_id}});
    // Cancelling the turn does not answer its permission requests, so each open one is replied to
    // as cancelled.
    for (chat::ChatItem& item : s.items) {
      chat::Permission* p = open_permission(item);
      if (!p) continue;
      // The id is kept as JSON text: a stored 7 becomes the number 7 again, which the reply must
      // carry in its original type. Text that does not parse gets no reply, but its item is still
      // closed below.
      const Json request = Json::parse(p->request_id, nullptr, false);
      if (request.is_discarded()) continue;
      try {
        acp->conn->respond(request, Json{{"outcome", Json{{"outcome", "cancelled"}}}});
      } catch (const std::exception&) {
        // The item is closed regardless.
      }
    }
  }
  close_open_permissions(shared, s);
}

// Sends the user's decision to the agent first and marks the item after that. If the sending
// throws, the item is still open and can be answered again.
void Manager::respond(std::string_view id, std::string_view request_id, chat::Decision decision) {
  Shared& shared = *shared_;
  std::lock_guard lock(shared.mu);
  Session& s = shared.inner.session_mut(id);
  std::size_t seq = 0;
  chat::Permission* item = nullptr;
  for (; seq < s.items.size(); ++seq) {
    chat::Permission* p = open_permission(s.items[seq]);
    // Only open items match, so a second answer to the same request ends in the error below.
    if (p && p->request_id == request_id) {
      item = p;
      break;
    }
  }
  if (!item) tr_core::fail("no open permission request {}", request_id);

  if (auto* acp = std::get_if<AcpChild>(&s.process)) {
    Json request;
    try {
      request = Json::parse(item->request_id);
    } catch (const std::exception& e) {
      throw tr_core::Error::wrap("bad request id", e);
    }
    acp->conn->respond(request, acp::permission_outcome(decision, item->suggestions));
  } else {
    const Json answer = chat::permission_response(item->request_id, decision, item->input, item->suggestions);
    proc::Writer* input = chat_input(s);
    if (!input) tr_core::fail("session is not running in chat mode");
    write_line(*input, answer);
  }

  item->decision = decision;
  // The agent already has its answer, so a failure to record it must not stop the update. The
  // error is held back until the item and status have been announced, and is thrown last.
  std::optional<tr_core::Error> unrecorded;
  {
    std::lock_guard grades(shared.grades_mu);
    try {
      if (shared.grades) shared.grades->answered(s.view.id, item->request_id, answer_of(decision));
    } catch (const std::exception& e) {
      unrecorded = tr_core::Error::wrap("the agent has the answer, but it was not recorded", e);
    }
  }
  update_chat_item(shared, s, seq);
  // With two requests open, answering the first leaves the status alone; answering the second
  // makes the tab busy again.
  if (!has_open_permission(s)) s.view.status = Status::busy;
  emit_status_now(shared, s);
  if (unrecorded) throw *unrecorded;
}

std::vector<chat::ChatItem> Manager::chat_log(std::string_view id) const {
  std::optional<cli::Convo> conversation;
  {
    std::lock_guard lock(shared_->mu);
    Session& s = shared_->inner.session_mut(id);
    // The list is copied while the lock is held. A log file is read after the lock is released, as
    // that can be slow.
    if (const auto* items = live_items(s)) return *items;
    conversation = conversation_of(s.view);
  }
  if (!conversation) return {};
  return conversation->load(shared_->user);
}

chat::Tail Manager::chat_log_tail(std::string_view id, std::uint64_t budget) const {
  std::optional<cli::Convo> conversation;
  {
    std::lock_guard lock(shared_->mu);
    Session& s = shared_->inner.session_mut(id);
    // A live list is returned whole; the budget applies to logs read from a file.
    if (const auto* items = live_items(s)) return chat::Tail{*items, false};
    conversation = conversation_of(s.view);
  }
  if (!conversation) return {};
  return conversation->load_tail(shared_->user, budget).value_or(chat::Tail{});
}

// Returns the decision and the notice for a request that can be settled without the user. An empty
// result means the user is asked: the item is no permission, there is no grade store, or the
// verdict is to ask.
std::optional<AutoAnswer> auto_answer(Manager::Shared& shared, Session& session, const chat::ChatItem& item) {
  const auto* p = std::get_if<chat::Permission>(&item);
  if (!p) return std::nullopt;
  const bool protocol_kind = p->input.is_object() && p->input.contains("_kind");
  const std::string tool = protocol_kind ? std::string() : p->tool_name;
  const auto* acp = std::get_if<AcpChild>(&session.process);
  grade::Judgement j;
  {
    std::lock_guard lock(shared.grades_mu);
    if (!shared.grades) return std::nullopt;
    grade::Mode mode = shared.grades->mode();
    // Autonomous holds only for a protocol child marked as sandboxed. For a streamed chat child
    // acp is null, so its requests are judged as balanced.
    if (mode == grade::Mode::autonomous && !(acp && acp->sandboxed)) mode = grade::Mode::balanced;
    j = shared.grades->judge(session.view.id, p->request_id, session.view.cwd, tool, p->input, mode);
  }
  switch (j.verdict) {
    case grade::Verdict::ask:
      return std::nullopt;
    case grade::Verdict::deny:
      return AutoAnswer{chat::Decision::deny, fmt::format("Denied {}: {}.", p->tool_name, j.reason)};
    case grade::Verdict::allow: {
      // Three earlier approvals add ", approved 3× before" after the reason; none adds nothing.
      const std::string before = j.approvals > 0 ? fmt::format(", approved {}\u00d7 before", j.approvals) : "";
      return AutoAnswer{chat::Decision::allow,
                        fmt::format("Allowed {} ({}: {}{}).", p->tool_name, grade::name(j.grade), j.reason, before)};
    }
  }
  return std::nullopt;
}

void offer_lessons(const Manager::Shared& shared, Session& session) {
  // Searching backwards finds the latest prompt, and base() of that reverse iterator points just
  // past it. For prompt, a, prompt, b, c the turn is b and c. Without any prompt it is the whole
  // list.
  auto last_user = std::find_if(session.items.rbegin(), session.items.rend(),
                                [](const chat::ChatItem& i) { return std::holds_alternative<chat::User>(i); });
  const std::vector<chat::ChatItem> turn(last_user.base(), session.items.end());
  std::vector<std::string> found = observe::lessons(turn);
  if (found.empty()) return;
  std::string joined;
  for (const auto& lesson : found) joined += (joined.empty() ? "" : "; ") + lesson;
  // Replaces what an earlier turn left unsent. The lessons stay here until send delivers them with
  // the next message.
  session.lessons = std::move(found);
  push_chat_item(shared, session, chat::Notice{"Tallowreach noticed: " + joined});
}

void update_chat_item(const Manager::Shared& shared, Session& session, std::size_t seq) {
  // Sends the item's current content under its position; at() throws if seq is outside the list.
  shared.emit(event::ChatUpdate{session.view.id, seq, session.items.at(seq)});
}

}  // namespace tr_session
