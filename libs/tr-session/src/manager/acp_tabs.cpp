// Engine tabs: the engine's terminal program or its protocol child, the handshake, the
// agent's messages and the replies to prompts; creating engine and custom-command tabs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "manager/manager_state.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"
#include "tr_grade/classify.hpp"
#include "tr_session/agents/antigravity.hpp"
#include "tr_session/agents/engines.hpp"
#include "tr_session/agents/sandbox.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session {

namespace classify = tr_grade::classify;
namespace grade = tr_grade::grade;
namespace paths = tr_core::paths;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Both limits are in milliseconds and atomic, because set_acp_time_limits can change them while
// handshakes run on other threads. A handshake reads both once at its start, so a change applies
// to those that begin later.
std::atomic<std::int64_t> g_init_limit_ms{60000};
std::atomic<std::int64_t> g_session_limit_ms{120000};

}  // namespace

// The text is empty when there is neither a note nor an agent. No lock is taken here or in
// instructions_text, so a caller passing the shared state must already hold its mutex.
AgentBriefing agent_briefing(const Inner& inner) {
  AgentBriefing out;
  out.text = instructions_text(inner).value_or(std::string());
  if (inner.agent) out.servers = inner.agent->servers;
  return out;
}

namespace {

using tr_core::json::member;

// Accepts whole, non-negative numbers. JSON values built from signed integers are not tagged
// unsigned, hence the second test: 12 gives 12 under either tag, while -1, 3.5 and a non-number
// give nothing.
std::optional<std::uint64_t> count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

void launch_terminal(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                     const engines::Engine& engine, const fs::path& folder, std::uint16_t rows, std::uint16_t cols) {
  // This check must come first, since the lines below take the front of the list and the range
  // after it.
  if (engine.pty.empty()) tr_core::fail("{} has no terminal UI; use chat mode", engine.label);
  auto program = engines::resolve(engine.pty.front(), shared->login->path());
  if (!program) tr_core::fail("{} is not installed ({} not found)", engine.label, engine.pty.front());
  std::vector<std::string> args(engine.pty.begin() + 1, engine.pty.end());
  if (engine.id == "kiro" && !args.empty() && args.front() == "chat") {
    bool yolo = false;
    {
      // The permission mode is copied under the lock, and the block ends before the launch so that
      // starting a program does not happen with the mutex held.
      std::lock_guard lock(shared->mu);
      yolo = shared->inner.settings.permissions == grade::Mode::yolo;
    }
    launch_kiro_chat(shared, id, generation, *program, std::move(args), yolo, folder, rows, cols);
    return;
  }
  AntigravityStart agy;
  if (engine.id == "antigravity") {
    agy = antigravity_terminal_args(*shared, id, std::move(args));
    args = agy.args;
  }
  // Conversations are timed in whole seconds; one made up to two seconds before counts.
  const auto since = std::chrono::system_clock::now() - std::chrono::seconds(2);
  launch_pty(shared, id, generation, program->string(), args, folder, rows, cols);
  // Runs after the launch but with the time taken before it, so a conversation the program opens
  // immediately still falls inside the window.
  if (agy.learn) spawn_antigravity_learner(shared, id, generation, since);
}

// The session/update notification: tool calls filled in place, new items, text growing in place.
void on_update(Manager::Shared& shared, Session& s, const Json& params) {
  // The caller must hold the lock, because items are edited in place. call_shown records that this
  // tool call already has an item, so the loop further down does not add a second one for it.
  bool call_shown = false;
  if (auto call = acp::call_id(params)) {
    // Searches from the newest item back, as updates usually concern a recent call.
    auto found = std::find_if(s.items.rbegin(), s.items.rend(), [&](const chat::ChatItem& item) {
      const auto* use = std::get_if<chat::ToolUse>(&item);
      return use && use->id == *call;
    });
    if (found != s.items.rend()) {
      call_shown = true;
      // Turns the reverse iterator into a forward index. With 5 items and a match at index 3, the
      // distance to rend is 4, and less one that is 3.
      const std::size_t seq = static_cast<std::size_t>(std::distance(found, s.items.rend())) - 1;
      if (acp::fill_call(s.items[seq], params)) update_chat_item(shared, s, seq);
    } else if (auto first = acp::first_update(params)) {
      push_chat_item(shared, s, std::move(*first));
    }
  }
  for (acp::Change& change : acp::update_items(params)) {
    if (auto* item = std::get_if<acp::ItemChange>(&change)) {
      if (call_shown && std::holds_alternative<chat::ToolUse>(item->item)) continue;
      push_chat_item(shared, s, std::move(item->item));
    } else if (auto* text = std::get_if<acp::AgentText>(&change)) {
      auto* last = s.items.empty() ? nullptr : std::get_if<chat::Text>(&s.items.back());
      // Streamed pieces join the last item when it is agent text: "Hel" followed by "lo" gives one
      // item reading "Hello". An item beginning with "Plan:" on its own line is left as it is, so
      // that speech after a plan starts a new item instead of running into it.
      if (last && !last->text.starts_with("Plan:\n")) {
        last->text += text->text;
        update_chat_item(shared, s, s.items.size() - 1);
      } else {
        push_chat_item(shared, s, chat::Text{std::move(text->text)});
      }
    } else if (auto* user = std::get_if<acp::UserText>(&change)) {
      // Pieces of a user message are joined in the same way, but only while the last item is a
      // user message; any other item in between starts a new one.
      auto* last = s.items.empty() ? nullptr : std::get_if<chat::User>(&s.items.back());
      if (last) {
        last->text += user->text;
        update_chat_item(shared, s, s.items.size() - 1);
      } else {
        push_chat_item(shared, s, chat::User{std::move(user->text)});
      }
    }
  }
}

void read_file_request(Manager::Shared& shared, std::string_view id, const std::shared_ptr<acp::Conn>& conn,
                       const acp::Request& request) {
  fs::path folder;
  {
    // Only the folder lookup needs the lock. The file is read after it is released, so slow
    // storage does not hold up the other users of the shared state.
    std::lock_guard lock(shared.mu);
    if (Session* s = shared.inner.find(id)) folder = s->view.cwd;
  }
  // Reads are held to the session's folder; a tab that has gone has none.
  Json reply;
  try {
    reply = acp::read_text_file(request.params, folder);
  } catch (const std::exception& e) {
    conn->respond_error(request.id, -32603, tr_core::Error::from(e).chain());
    return;
  }
  conn->respond(request.id, std::move(reply));
}

void write_file_request(Manager::Shared& shared, std::string_view id, const std::shared_ptr<acp::Conn>& conn,
                        const acp::Request& request) {
  grade::Mode mode = grade::Mode::shadow;
  fs::path folder;
  {
    // The mode and the folder are read under one lock, so they belong to the same moment. The
    // check and the write then work on these copies.
    std::lock_guard lock(shared.mu);
    mode = shared.inner.settings.permissions;
    if (Session* s = shared.inner.find(id)) folder = s->view.cwd;
  }
  const Json& path = member(request.params, "path");
  // A path that is missing or not a string becomes empty and is still put to write_refusal, so
  // that check decides about it too.
  const std::string given = path.is_string() ? path.get<std::string>() : std::string();
  if (auto refusal = write_refusal(given, folder, shared.folder, shared.user.home, mode)) {
    conn->respond_error(request.id, -32603, fmt::format("Tallowreach refused: {}", *refusal));
    return;
  }
  try {
    acp::write_text_file(request.params);
  } catch (const std::exception& e) {
    conn->respond_error(request.id, -32603, tr_core::Error::from(e).chain());
    return;
  }
  // Announced only after the write has succeeded; the refusal and error branches return earlier,
  // each with its own reply.
  shared.emit(event::Files{std::string(id)});
  conn->respond(request.id, Json::object());
}

// Either answers the agent at once or leaves the request open. When auto_answer gives a decision,
// the reply is sent and the item is logged as already decided. Otherwise the item is shown, the
// tab becomes waiting and no reply goes out from here, so the agent stays held until an answer
// comes.
void permission_request(Manager::Shared& shared, std::string_view id, std::uint64_t generation,
                        const std::shared_ptr<acp::Conn>& conn, const acp::Request& request) {
  std::vector<Json> options;
  if (const Json& o = member(request.params, "options"); o.is_array()) options.assign(o.begin(), o.end());
  bool waiting = false;
  {
    std::lock_guard lock(shared.mu);
    Session* s = current(shared, id, generation);
    if (!s) {
      // Nobody is left to answer: the agent hears at once that the request was cancelled.
      conn->respond(request.id, acp::permission_outcome(std::nullopt, options));
      return;
    }
    // The tool call may have been reported earlier with its input. The newest item with the same
    // id supplies that input, so the permission item can be built from it together with the
    // request's own parameters.
    std::optional<Json> known_input;
    const Json& call = member(member(request.params, "toolCall"), "toolCallId");
    if (call.is_string()) {
      for (auto it = s->items.rbegin(); it != s->items.rend(); ++it) {
        const auto* use = std::get_if<chat::ToolUse>(&*it);
        if (use && use->id == call.get<std::string>()) {
          known_input = use->input;
          break;
        }
      }
    }
    chat::ChatItem item = acp::permission_item(request.id, request.params, known_input);
    std::optional<AutoAnswer> answer = auto_answer(shared, *s, item);
    if (!answer) {
      push_chat_item(shared, *s, std::move(item));
      s->view.status = Status::waiting;
      waiting = true;
    } else {
      conn->respond(request.id, acp::permission_outcome(answer->decision, options));
      // The decision is set before the item is pushed, so the chat never shows it as an open
      // question.
      std::get<chat::Permission>(item).decision = answer->decision;
      push_chat_item(shared, *s, std::move(item));
      push_chat_item(shared, *s, chat::Notice{answer->text});
    }
  }
  // The status is sent after the locked block has ended; the flag carries the outcome out of it.
  if (waiting) shared.emit_status(id);
}

void on_exit(Manager::Shared& shared, std::string_view id, std::uint64_t generation, const std::string& label,
             const acp::Exited& exited) {
  {
    std::lock_guard lock(shared.mu);
    // Looked up by generation as well as id, so the late exit of an earlier run does not mark a
    // restarted tab as exited.
    Session* s = current(shared, id, generation);
    if (!s) return;
    s->process = std::monostate{};
    s->view.status = Status::exited;
    // With label "X", code 1 and error output "bad key", the notice reads "X exited with code 1.",
    // a blank line, then "bad key". Without a code the first sentence is just "X exited."
    std::string message =
        exited.code ? fmt::format("{} exited with code {}.", label, *exited.code) : fmt::format("{} exited.", label);
    if (!exited.stderr_text.empty()) message += "\n\n" + exited.stderr_text;
    push_chat_item(shared, *s, chat::Notice{std::move(message)});
  }
  shared.emit_status(id);
}

// Everything the agent says about one run of the tab; runs on the connection's output reader.
acp::Handler message_handler(const std::shared_ptr<Manager::Shared>& shared, std::string id, std::string label,
                             std::uint64_t generation) {
  // A weak pointer, because the shared state owns the session, the session's process owns the
  // connection, and the connection keeps this handler. A strong pointer would close that ring and
  // none of them would be freed.
  std::weak_ptr<Manager::Shared> weak = shared;
  return [weak, id = std::move(id), label = std::move(label), generation](const std::shared_ptr<acp::Conn>& conn,
                                                                          acp::Incoming message) {
    auto shared = weak.lock();
    if (!shared) {
      // A request still gets an error reply after the shared state has gone, since the agent would
      // otherwise wait for it. Notifications and exits need no answer and are dropped.
      if (auto* request = std::get_if<acp::Request>(&message))
        conn->respond_error(request->id, -32603, "the session has closed");
      return;
    }
    if (auto* note = std::get_if<acp::Notification>(&message)) {
      if (note->method != "session/update") return;
      std::lock_guard lock(shared->mu);
      if (Session* s = current(*shared, id, generation)) on_update(*shared, *s, note->params);
    } else if (auto* request = std::get_if<acp::Request>(&message)) {
      if (request->method == "fs/read_text_file")
        read_file_request(*shared, id, conn, *request);
      else if (request->method == "fs/write_text_file")
        write_file_request(*shared, id, conn, *request);
      else if (request->method == "session/request_permission")
        permission_request(*shared, id, generation, conn, *request);
      else
        conn->respond_error(request->id, -32601, fmt::format("{} is not supported", request->method));
    } else if (auto* exited = std::get_if<acp::Exited>(&message)) {
      on_exit(*shared, id, generation, label, *exited);
    }
  };
}

// The session parameters of "session/new" and "session/load": the folder, the MCP servers
// with the tab's engine, and the extra keys.
Json session_params(Manager::Shared& shared, std::string_view id, const fs::path& folder,
                    const std::vector<acp::McpServer>& servers, const Json& extra) {
  // The lock is taken in here, so handshake calls this outside its own locked blocks.
  std::string engine;
  {
    std::lock_guard lock(shared.mu);
    if (Session* s = shared.inner.find(id); s && s->view.engine) engine = *s->view.engine;
  }
  Json params = Json::object();
  params["cwd"] = folder.string();
  params["mcpServers"] = acp::mcp_servers_json(servers, engine);
  // Extra keys go in last and replace a key of the same name. "session/load" uses this to add its
  // sessionId.
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) params[key] = value;
  return params;
}

// Initialises the agent and resumes the tab's conversation or starts a new one.
void handshake(Manager::Shared& shared, std::string_view id, std::uint64_t generation,
               const std::shared_ptr<acp::Conn>& conn, const fs::path& folder) {
  // Blocks on up to three requests in turn, so it belongs on a thread of its own. With the default
  // limits that can reach 300 seconds: 60 to initialise, 120 for a load that times out and 120 for
  // the new session tried after it. Failures are thrown to the caller, apart from a failed load.
  const std::chrono::milliseconds init_limit(g_init_limit_ms.load());
  const std::chrono::milliseconds session_limit(g_session_limit_ms.load());
  const Json init = conn->request("initialize", acp::initialize_params(), init_limit);
  // Resuming needs a literal true; a missing key, a string or a number counts as no support.
  const bool can_load = member(member(init, "agentCapabilities"), "loadSession") == Json(true);

  std::vector<acp::McpServer> servers;
  std::optional<std::string> instructions;
  std::optional<std::string> saved;
  bool antigravity = false;
  {
    std::lock_guard lock(shared.mu);
    if (shared.inner.agent) servers = shared.inner.agent->servers;
    instructions = instructions_text(shared.inner);
    Session* s = shared.inner.find(id);
    if (!s) tr_core::fail("no session {}", id);
    saved = s->view.engine_session;
    antigravity = s->view.engine == std::optional<std::string>("antigravity");
  }
  // The workbench's Antigravity agent carries the briefing itself.
  if (antigravity) {
    std::error_code ec;
    const auto plugin = antigravity::plugin_dir(shared.user);
    if (plugin && fs::is_regular_file(*plugin / "agents" / "tallowreach.md", ec)) instructions.reset();
  }

  std::optional<std::string> session_id;
  bool loaded = false;
  if (saved && can_load) {
    try {
      conn->request("session/load", session_params(shared, id, folder, servers, Json{{"sessionId", *saved}}),
                    session_limit);
      session_id = saved;
      loaded = true;
    } catch (const std::exception&) {
      // The saved conversation cannot be resumed: a new one is made.
    }
  }
  if (!loaded) {
    const Json result =
        conn->request("session/new", session_params(shared, id, folder, servers, Json::object()), session_limit);
    const Json& sid = member(result, "sessionId");
    if (!sid.is_string()) tr_core::fail("the agent gave no session id");
    session_id = sid.get<std::string>();
  }

  std::lock_guard lock(shared.mu);
  Session* s = shared.inner.find(id);
  if (!s) tr_core::fail("no session {}", id);
  // The requests ran without the lock, so the tab may have changed meanwhile. A closed tab is an
  // error, whereas a restarted one is left quietly to its newer run, whose conversation id must
  // not be overwritten.
  if (s->generation != generation) return;
  s->view.engine_session = session_id;
  // The conversation id above is kept even if the agent has already exited, so the next start can
  // try to resume it. The child is touched only if it still holds this very connection.
  if (auto* child = std::get_if<AcpChild>(&s->process); child && child->conn == conn) {
    child->session_id = session_id;
    // Instructions are stored for a new conversation only. A resumed one leaves the field empty.
    if (!loaded) child->instructions = instructions;
  }
  shared.save();
}

}  // namespace

// The general note comes before the agent's, with a blank line between: "A" and "B" give "A", an
// empty line, "B". With neither present there is no text at all, which callers can tell apart from
// an empty note.
std::optional<std::string> instructions_text(const Inner& inner) {
  if (inner.agent) {
    if (inner.note) return fmt::format("{}\n\n{}", *inner.note, inner.agent->note);
    return inner.agent->note;
  }
  return inner.note;
}

void set_acp_time_limits(std::chrono::milliseconds initialize, std::chrono::milliseconds session) {
  g_init_limit_ms = initialize.count();
  g_session_limit_ms = session.count();
}

// Links are resolved on every side, so a link inside the project that leads elsewhere is
// graded where the write lands. The last part of the path is kept: the write replaces it.
std::optional<std::string> write_refusal(std::string_view path, const fs::path& folder, const fs::path& data_folder,
                                         const fs::path& home, grade::Mode mode) {
  const fs::path target{std::string(path)};
  // A relative path would be written against the program's own folder, not the one graded.
  if (!target.empty() && target.is_relative()) return fmt::format("{} is not an absolute path", path);
  // A tab that has gone has no folder; nothing lies in it.
  if (folder.empty()) return fmt::format("{} is outside this session's folder", path);
  const auto real = [](const fs::path& p) { return p.empty() ? p : paths::resolved(p, "/"); };
  // If /p/out is a link to /etc, then /p/out/x is graded as /etc/x. If /p/x is itself a link, it
  // stays /p/x, because the parent alone is resolved.
  const fs::path landing = target.empty() ? target : real(target.parent_path()) / target.filename();
  // The folders are resolved in the same way as the target. Otherwise a project reached through a
  // link would not match its own files.
  const classify::Places places{real(folder), real(home), real(data_folder)};
  const auto graded = classify::classify(classify::Edit{landing}, places);
  if (const auto* refusal = std::get_if<classify::Refusal>(&graded)) return refusal->message;
  const auto& rating = std::get<classify::Rating>(graded);
  // A refusal from classify holds in every mode. The grade matters in autonomous mode alone, where
  // G4 and above are turned down with the rating's reason; in the other modes such a write passes
  // here.
  if (mode == grade::Mode::autonomous && rating.grade >= grade::Grade::G4) return rating.reason;
  return std::nullopt;
}

// Terminal mode hands over to launch_terminal. Otherwise the agent is prepared, spawned and tied
// to the tab, and the handshake goes on in the background, so a normal return does not mean the
// tab is ready. Failures before that point are reported on the tab and also thrown.
void launch_acp(const std::shared_ptr<Manager::Shared>& shared_ptr, std::string_view id, std::uint64_t generation,
                const Settings& settings, const fs::path& given_folder, std::uint16_t rows, std::uint16_t cols,
                std::string_view engine_id) {
  Manager::Shared& shared = *shared_ptr;
  try {
    const fs::path folder = spawn::usable_cwd(given_folder, shared.user.home);
    auto engine = engines::find(settings.engines, engine_id);
    if (!engine) tr_core::fail("no coding agent called {}", engine_id);
    if (settings.mode == Mode::terminal) {
      launch_terminal(shared_ptr, id, generation, *engine, folder, rows, cols);
      return;
    }

    std::vector<std::string> command = engine->acp;
    if (command.empty()) tr_core::fail("the agent has no command");
    // The plugin has to be installed before the command refers to its agent; if the installation
    // returns false, the plain command is used.
    if (engine->id == "antigravity" && install_antigravity_plugin(shared)) command = antigravity::with_agent(command);
    const std::string& path = shared.login->path();
    auto program = engines::resolve(command.front(), path);
    if (!program) tr_core::fail("{} is not installed ({} not found)", engine->label, command.front());
    // The resolved path replaces the name before any sandbox wrapping, so the wrapped command runs
    // the same program that was checked.
    command.front() = program->string();

    grade::Mode permissions = grade::Mode::shadow;
    {
      std::lock_guard lock(shared.mu);
      permissions = shared.inner.settings.permissions;
    }
    // The autonomous mode runs the agent confined; when the sandbox cannot start, the agent
    // does not start either.
    bool sandboxed = false;
    acp::Handler handler = message_handler(shared_ptr, std::string(id), engine->label, generation);
    if (permissions == grade::Mode::autonomous && !sandbox::sandboxes_itself(*program)) {
      const fs::path bwrap = sandbox::require(path);
      const sandbox::Rules rules = sandbox::rules(folder, shared.user.home, shared.folder);
      // The connection keeps its handler until the agent has been reaped, and the stand-ins
      // with it.
      auto stand_ins = std::make_shared<sandbox::StandIns>(rules, folder);
      command = sandbox::wrap(bwrap, command, rules, folder);
      handler = [inner = std::move(handler), stand_ins](const std::shared_ptr<acp::Conn>& conn, acp::Incoming message) {
        inner(conn, std::move(message));
      };
      sandboxed = true;
    }

    // The chat starts afresh for this run.
    {
      std::lock_guard lock(shared.mu);
      Session* s = shared.inner.find(id);
      if (!s) tr_core::fail("no session {}", id);
      if (s->generation != generation) return;  // a newer start owns the tab
      s->items.clear();
    }
    // Sent before the agent is spawned, because its messages can arrive on the reader thread
    // straight away, and a later reset would wipe items already shown.
    shared.emit(event::ChatReset{std::string(id)});

    std::shared_ptr<acp::Conn> conn = acp::Conn::spawn(command, folder, path, std::move(handler));

    // The previous process is only moved out during the claim and stopped once the claim has
    // succeeded. The new child starts without a conversation id or instructions; the handshake
    // fills them in.
    Process old;
    const Claim claim = claim_tab(shared, id, generation, [&](Session& s) {
      old = std::exchange(s.process, AcpChild{conn, std::nullopt, std::nullopt, sandboxed});
    });
    if (claim != Claim::ours) {
      // The tab was restarted or closed while the agent started: this agent is not wanted.
      conn->kill();
      // A closed tab is an error for the caller, but a tab taken over by a newer start is not, so
      // that case returns without a report.
      if (claim == Claim::gone) tr_core::fail("no session {}", id);
      return;
    }
    stop_process(std::move(old));

    // The id and label are copied because the views and references passed in may end before this
    // thread does. Exceptions are caught inside the thread, since the handler around launch_acp
    // cannot see them.
    detached([shared_ptr, sid = std::string(id), folder, label = engine->label, conn, generation] {
      std::optional<tr_core::Error> failure;
      try {
        handshake(*shared_ptr, sid, generation, conn, folder);
      } catch (const std::exception& e) {
        failure = tr_core::Error::from(e);
      }
      {
        std::lock_guard lock(shared_ptr->mu);
        Session* s = current(*shared_ptr, sid, generation);
        if (!s) return;
        auto* child = std::get_if<AcpChild>(&s->process);
        // True while the tab still holds this connection. If the agent exited during the
        // handshake, on_exit has already emptied the process, and a success must not turn that tab
        // back to ready.
        const bool running = child && child->conn == conn;
        if (failure) {
          conn->kill();
          if (running) s->process = std::monostate{};
          s->view.status = Status::exited;
          push_chat_item(*shared_ptr, *s, chat::Notice{fmt::format("Could not start {}: {}", label, failure->chain())});
        } else if (running) {
          // An agent that already exited stays exited.
          s->view.status = Status::ready;
        }
      }
      shared_ptr->emit_status(sid);
    });
  } catch (const std::exception& e) {
    const tr_core::Error error = tr_core::Error::from(e);
    report_start_failure(shared, id, generation, settings.mode,
                         fmt::format("Could not start the agent: {}", error.chain()));
    // Throws the converted error, so callers get a tr_core::Error whatever was caught, after the
    // tab has been told.
    throw error;
  }
}

// Closes one turn: the outcome becomes a Done item and the tab goes back to ready if its agent
// still runs. A reply for an earlier run of the tab is dropped by the generation lookup.
void on_prompt_done(const std::shared_ptr<Manager::Shared>& shared, std::string_view id, std::uint64_t generation,
                    acp::Reply reply) {
  {
    std::lock_guard lock(shared->mu);
    Session* s = current(*shared, id, generation);
    if (!s) return;
    chat::Done done;
    if (!reply.result) {
      done.is_error = true;
      done.result = reply.error;
    } else {
      const Json& reason = member(*reply.result, "stopReason");
      if (reason.is_string()) {
        std::string text = reason.get<std::string>();
        // Three outcomes: "cancelled" gives "Stopped." without an error, "end_turn" leaves the
        // result empty, and any other reason is an error with underscores turned into spaces, so
        // "max_tokens" reads "Stopped: max tokens".
        if (text == "cancelled") {
          done.result = "Stopped.";
        } else if (text != "end_turn") {
          std::replace(text.begin(), text.end(), '_', ' ');
          done.result = fmt::format("Stopped: {}", text);
          done.is_error = true;
        }
      }
      const Json& usage = member(*reply.result, "usage");
      // Counts stay empty when the agent reports no usable usage, which keeps "unknown" distinct
      // from zero.
      done.input_tokens = count(member(usage, "inputTokens"));
      done.output_tokens = count(member(usage, "outputTokens"));
    }
    offer_lessons(*shared, *s);
    push_chat_item(*shared, *s, std::move(done));
    // A reply that comes with the end of the agent's output leaves the tab to its exit.
    const auto* child = std::get_if<AcpChild>(&s->process);
    const bool running = child && child->conn && !child->conn->ended();
    // Only a busy or waiting tab becomes ready; other states, such as exited, are kept.
    if (running && (s->view.status == Status::busy || s->view.status == Status::waiting))
      s->view.status = Status::ready;
  }
  shared->emit_status(id);
}

std::vector<engines::EngineView> Manager::engines() const {
  std::vector<engines::Engine> user;
  {
    // The list is copied so that the lock is not held while views works through it.
    std::lock_guard lock(shared_->mu);
    user = shared_->inner.settings.engines;
  }
  return engines::views(user, shared_->login->path());
}

SessionView Manager::create_engine(const std::optional<std::string>& folder, std::string_view engine) {
  // Claude tabs are created without an engine name, so this name is handled before the lookup
  // among the configured engines.
  if (engine == "claude")
    return add_session(folder, true, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  std::vector<engines::Engine> user;
  {
    std::lock_guard lock(shared_->mu);
    user = shared_->inner.settings.engines;
  }
  // Checked before the session is added, so an unknown name leaves no tab behind.
  if (!engines::find(user, engine)) tr_core::fail("no coding agent called {}", engine);
  return add_session(folder, true, false, std::string(engine), std::nullopt, std::nullopt, std::nullopt);
}

SessionView Manager::create_command(const std::optional<std::string>& folder, std::string_view command) {
  CustomCommand entry;
  {
    std::lock_guard lock(shared_->mu);
    const auto& list = shared_->inner.settings.custom_commands;
    auto it = std::find_if(list.begin(), list.end(), [&](const CustomCommand& c) { return c.id == command; });
    if (it == list.end()) tr_core::fail("no custom command called {}", command);
    // Copied while the lock is held, since the settings may change once it is released.
    entry = *it;
  }
  if (tr_core::text::trim_unicode(entry.command).empty()) tr_core::fail("custom command `{}` is empty", entry.label);
  // The folder given by the caller wins over the command's own, and a blank one counts as not
  // given: "  " with a cwd of "/srv" gives "/srv". If both are blank or absent, no folder is
  // passed on.
  std::optional<std::string> where;
  if (folder && !tr_core::text::trim_unicode(*folder).empty())
    where = folder;
  else if (entry.cwd && !tr_core::text::trim_unicode(*entry.cwd).empty())
    where = entry.cwd;
  return add_session(where, false, false, std::nullopt, std::nullopt, std::nullopt, entry.id);
}

}  // namespace tr_session
