// The connection to one protocol agent: JSON-RPC 2.0 lines on the child's pipes, replies
// matched to waiting requests, the agent's own messages handed to the handler.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/threads.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_session/agents/acp.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session::acp {

using nlohmann::json;

namespace {

// How much of the agent's error output is kept for the exit report.
constexpr std::size_t kTailLimit = 4096;

// How long the exit report waits for the last of the error output.
constexpr auto kTailWait = std::chrono::seconds(1);

// Used on both sides of the end: send_request throws it once the agent has gone, and requests
// still waiting get it as their error, so callers see the same text either way.
constexpr const char* kExited = "the agent exited";

// Filled by the error reader and read once by the output reader for the exit report. Each side
// reaches it through a shared pointer, so it outlives whichever finishes first.
struct Tail {
  std::mutex mu;
  std::condition_variable cv;
  std::string text;
  bool ended = false;

  void end() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }

  // Drops text from the front, so the newest output survives. With 4,090 bytes kept, a 10-byte
  // line and its newline make 4,101, so the cut falls at byte 5, or later if that byte continues a
  // character.
  void add(std::string_view line) {
    std::lock_guard lock(mu);
    text.append(line);
    text.push_back('\n');
    if (text.size() <= kTailLimit) return;
    std::size_t cut = text.size() - kTailLimit;
    // Never start inside a UTF-8 sequence.
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
  }
};

// A handler or callback that throws loses that one message; the reader thread goes on.
template <class F, class... Args>
void call_guarded(F& f, Args&&... args) {
  try {
    f(std::forward<Args>(args)...);
  } catch (const std::exception&) {
  }
}

// Removes at most one carriage return, for agents that end lines with CR LF.
void strip_cr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

// Two locks with separate jobs: stdin_mu keeps writers apart, pending_mu guards pending and ended.
// No code here holds both at once; keep it so, since a write can block on a full pipe while the
// output reader needs pending_mu.
struct Conn::Private {
  std::shared_ptr<proc::Child> child;
  std::mutex stdin_mu;
  proc::Writer in;
  std::atomic<std::uint64_t> next_id{1};
  mutable std::mutex pending_mu;
  std::unordered_map<std::uint64_t, std::promise<Reply>> pending;
  bool ended = false;  // under pending_mu
  Handler handler;
  std::shared_ptr<Tail> tail;

  // The text and its newline go out in one locked write, so messages from different threads cannot
  // mix within a line.
  void write_line(const json& message) {
    std::string line = tr_core::json::write(message);
    line.push_back('\n');
    std::lock_guard lock(stdin_mu);
    try {
      in.write_all(line);
    } catch (const std::exception& e) {
      throw tr_core::Error::wrap("the agent is not reading input", e);
    }
  }
};

Conn::Conn(std::unique_ptr<Private> p) : p_(std::move(p)) {}
Conn::~Conn() = default;

// Starts the child and two detached threads: one gathers error output, the other dispatches
// messages and, once output ends, fails the waiting requests and reports the exit. argv[0] is the
// program and the rest its arguments.
std::shared_ptr<Conn> Conn::spawn(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                                  const std::string& path, Handler handler) {
  if (argv.empty()) throw tr_core::Error("the agent has no command");
  proc::Command command;
  command.program = argv[0];
  command.args.assign(argv.begin() + 1, argv.end());
  command.cwd = folder;
  for (const char* name : spawn::kClaudeVariables) command.env.emplace_back(name, std::nullopt);
  command.env.emplace_back("PATH", path);
  proc::Spawned spawned = proc::spawn(command);

  auto p = std::make_unique<Private>();
  p->child = std::move(spawned.child);
  p->in = std::move(spawned.in);
  p->handler = std::move(handler);
  p->tail = std::make_shared<Tail>();
  auto conn = std::make_shared<Conn>(std::move(p));

  // Captures the tail and not the connection, so a process that holds the error pipe open does not
  // keep the Conn alive.
  detached([tail = conn->p_->tail, err = std::move(spawned.err)]() mutable {
    while (auto line = err.next_line()) {
      strip_cr(*line);
      // Kept as text, and read on past bytes that are not UTF-8 so the agent never blocks on
      // a full pipe.
      tail->add(tr_core::text::lossy_utf8(*line));
    }
    err.close();
    tail->end();
  });
  // The captured conn keeps the connection alive until the exit report has been handed over, even
  // if every other owner has let go.
  detached([conn, out = std::move(spawned.out)]() mutable {
    Private& p = *conn->p_;
    while (auto line = out.next_line()) {
      strip_cr(*line);
      if (!tr_core::text::valid_utf8(*line)) {
        // Nothing after such a line is read, so the agent would block on a full pipe.
        p.child->kill();
        break;
      }
      if (auto message = tr_core::json::try_parse(*line)) conn->dispatch(*message);
    }
    out.close();
    std::unordered_map<std::uint64_t, std::promise<Reply>> waiting;
    {
      std::lock_guard lock(p.pending_mu);
      // Set under the same lock as the swap, so a concurrent send_request either registers in time
      // to be answered below or sees ended and throws. No promise can be left behind unanswered.
      p.ended = true;
      waiting.swap(p.pending);
    }
    // Done outside the lock, and before waiting for the process, so callers are released as soon
    // as the output ends.
    for (auto& [id, promise] : waiting) promise.set_value(Reply{std::nullopt, kExited});
    const std::optional<int> code = p.child->wait();
    std::string tail;
    {
      // The error output ends with the process, unless a child of the agent still holds it.
      std::unique_lock lock(p.tail->mu);
      // When the second runs out, the report carries whatever text has arrived so far.
      p.tail->cv.wait_for(lock, kTailWait, [&] { return p.tail->ended; });
      tail = std::string(tr_core::text::trim_ascii(p.tail->text));
    }
    if (p.handler) call_guarded(p.handler, conn, Exited{code, std::move(tail)});
  });
  return conn;
}

// Runs on the output reader's thread. A string method makes the message a request (with an id) or
// a notification (without); otherwise it is taken as a reply. A handler must not block in
// request(), because the answer can only be delivered by this same thread.
void Conn::dispatch(const json& message) {
  const json* method = nullptr;
  const json* id = nullptr;
  const json* params = nullptr;
  if (message.is_object()) {
    if (auto it = message.find("method"); it != message.end() && it->is_string()) method = &*it;
    if (auto it = message.find("id"); it != message.end() && !it->is_null()) id = &*it;
    if (auto it = message.find("params"); it != message.end()) params = &*it;
  }
  if (method == nullptr) {
    // Our own ids are unsigned numbers, so a reply with a string or negative id cannot belong to a
    // waiting request.
    if (id == nullptr || !id->is_number_unsigned()) return;
    std::promise<Reply> promise;
    {
      std::lock_guard lock(p_->pending_mu);
      auto it = p_->pending.find(id->get<std::uint64_t>());
      if (it == p_->pending.end()) return;
      // Taken out under the lock and fulfilled after it, so a second reply with the same id finds
      // no entry and is ignored.
      promise = std::move(it->second);
      p_->pending.erase(it);
    }
    Reply reply;
    if (auto err = message.find("error"); err != message.end()) {
      // An error without a string message is reported as its whole JSON text.
      reply.error = err->is_object() && err->contains("message") && (*err)["message"].is_string()
                        ? (*err)["message"].get<std::string>()
                        : tr_core::json::write(*err);
    } else {
      auto result = message.find("result");
      // A reply with neither error nor result counts as success with null, because request()
      // treats an empty result as failure.
      reply.result = result == message.end() ? json(nullptr) : *result;
    }
    promise.set_value(std::move(reply));
    return;
  }
  if (!p_->handler) return;
  // Gives the handler an owning pointer to answer through; this needs the Conn to be held by a
  // shared_ptr, as spawn does.
  const auto self = shared_from_this();
  json p = params == nullptr ? json(nullptr) : *params;
  if (id == nullptr) {
    call_guarded(p_->handler, self, Notification{method->get<std::string>(), std::move(p)});
  } else {
    call_guarded(p_->handler, self, Request{*id, method->get<std::string>(), std::move(p)});
  }
}

// The promise is registered before the line is written, since the answer may reach the reader
// thread before write_line returns.
std::future<Reply> Conn::send_request(std::string_view method, json params) {
  const std::uint64_t id = p_->next_id.fetch_add(1);
  std::future<Reply> future;
  {
    std::lock_guard lock(p_->pending_mu);
    if (p_->ended) throw tr_core::Error(kExited);
    std::promise<Reply> promise;
    future = promise.get_future();
    p_->pending.emplace(id, std::move(promise));
  }
  json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
  try {
    p_->write_line(message);
  } catch (...) {
    // A request that was not sent must not stay registered. The erase does nothing if the reader
    // has already taken the entry at the agent's exit.
    std::lock_guard lock(p_->pending_mu);
    p_->pending.erase(id);
    throw;
  }
  return future;
}

// Blocks the caller. Errors are prefixed with the method, as in "initialize: the agent exited".
// After a timeout the entry stays in pending, so a late answer is still matched, and then dropped
// because nobody holds the future.
json Conn::request(std::string_view method, json params, std::chrono::milliseconds limit) {
  std::future<Reply> future = send_request(method, std::move(params));
  // A limit too far away to count is no limit.
  constexpr auto kForever = std::chrono::hours(24 * 365 * 100);
  // wait_for adds the limit to the current time, which a huge count of milliseconds would
  // overflow.
  const bool answered = limit >= kForever ? (future.wait(), true) : future.wait_for(limit) == std::future_status::ready;
  if (!answered) throw tr_core::Error(fmt::format("{}: no answer from the agent", method));
  Reply reply;
  try {
    reply = future.get();
  } catch (const std::future_error&) {
    throw tr_core::Error(fmt::format("{}: no answer from the agent", method));
  }
  if (!reply.result) throw tr_core::Error(fmt::format("{}: {}", method, reply.error));
  return std::move(*reply.result);
}

// Sends on the caller's thread, so a failed send throws here and the callback never runs. After
// that, a thread of its own waits without limit and calls back with the reply or the exit error.
void Conn::request_then(std::string_view method, json params, std::function<void(Reply)> callback) {
  std::future<Reply> future = send_request(method, std::move(params));
  detached([future = std::move(future), callback = std::move(callback)]() mutable {
    Reply reply;
    try {
      reply = future.get();
    } catch (const std::future_error&) {
      reply = Reply{std::nullopt, kExited};
    }
    call_guarded(callback, std::move(reply));
  });
}

void Conn::notify(std::string_view method, json params) {
  p_->write_line({{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}});
}

// The id goes back just as it arrived in the Request, whatever its JSON type, so the agent can
// match it.
void Conn::respond(const json& id, json result) {
  p_->write_line({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void Conn::respond_error(const json& id, std::int64_t code, std::string_view message) {
  p_->write_line({{"error", {{"code", code}, {"message", std::string(message)}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

// Does not touch the waiting requests itself; the output reader answers them when the child's
// output ends.
void Conn::kill() noexcept { p_->child->kill(); }

// Turns true when the output ends, which can be before the process has been waited for.
bool Conn::ended() const {
  std::lock_guard lock(p_->pending_mu);
  return p_->ended;
}

}  // namespace tr_session::acp
