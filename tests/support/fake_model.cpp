/*
 * Serves canned or computed model replies over a loopback HTTP server, in the wire forms of three
 * chat protocols. One handler takes every GET and POST: it records the request, waits while the
 * service is held, then picks a reply from the path's queue, the shared script or the answer
 * function, in that order. A computed reply is one protocol-neutral value, which the request's
 * path sends to the function that writes it as Messages, chat completions or Ollama output. One
 * mutex guards the queues, rules, log and flags shared by the handler threads and the test, and
 * one condition variable wakes the waiting handlers. The destructor must raise the stop flag
 * before it takes the server down.
 */
#include "fake_model.hpp"

#include <pwd.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <httplib.h>

#include "serving.hpp"
#include "tr_core/base/json.hpp"

namespace tr_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::optional<fs::path> claude_code_program() {
  fs::path cache;
  // An empty XDG_CACHE_HOME counts as unset. The fallback reads the password database and not
  // HOME, so a test that points HOME elsewhere still finds the program.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
    cache = xdg;
  else if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir && *user->pw_dir)
    cache = fs::path(user->pw_dir) / ".cache";
  else
    return std::nullopt;
  fs::path program = cache / "tallowreach-agents" / "claude-code" / "node_modules" / "@anthropic-ai" /
                     "claude-code-linux-x64" / "claude";
  // A file that is missing and one that may not be executed both give nullopt, so a caller can
  // tell only whether the program can be run.
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one. The
// socket never listens and is closed before the return, so a connection to the number is refused
// as long as nothing else takes it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // The chain stops at the first failure, so `bound` also covers a failed socket call. The
  // descriptor is closed before the throw and does not leak.
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(addr.sin_port);
}

// `name` must be in lower case, because the handler stores the keys that way. An absent header and
// an empty one both give an empty string; has_header tells them apart.
std::string FakeModelService::Seen::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Json FakeModelService::Seen::json() const { return tr_core::json::try_parse(body).value_or(Json()); }

// The returned function owns its copy of the text and ignores the request body. Apart from the
// content, the reply keeps the defaults: status 200, "end_turn", no delay.
FakeModelService::Answer FakeModelService::saying(std::string text) {
  return [text = std::move(text)](const Json&) { return Reply{text}; };
}

// State shared by the test's thread and the server's handler threads. Everything below `mu` is
// read and written with it held; `port` is set once, in the constructor.
struct FakeModelService::Impl {
  httplib::Server server;
  std::optional<Serving> serving;
  int port = 0;

  mutable std::mutex mu;
  // Signals changes of `stopping` and `held`. Both kinds of wait, for a release and for a delay,
  // test `stopping`, so neither outlasts the service.
  std::condition_variable wake;
  bool stopping = false;
  bool held = false;
  Answer answer;
  std::vector<std::pair<std::string, std::string>> rules;
  std::vector<std::string> models = {"test-model"};
  // Queues by exact path. Both these and `script` keep their last entry, so once filled they do
  // not run empty again.
  std::map<std::string, std::deque<Canned>> replies;
  std::deque<Canned> script;
  std::vector<Seen> seen;
  // Counts requests from their arrival, so those waiting in a hold are included: two held together
  // bring most_at_once to 2.
  int at_once = 0;
  int most_at_once = 0;

  // Must be entered without `mu` held, as it locks it itself; the same goes for pause, since
  // std::mutex is not recursive.
  void handle(const httplib::Request& req, httplib::Response& res);
  // Waits `delay`, or less when the service stops.
  void pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return;
    std::unique_lock lock(mu);
    // The wait gives up the mutex, so other requests go on during the delay. The predicate makes a
    // spurious wakeup go back to waiting for the rest of the time.
    wake.wait_for(lock, delay, [this] { return stopping; });
  }
};

namespace {

// Both constants name the same instant, once as text for Ollama and once in Unix seconds for chat
// completions. They are fixed so that replies do not vary between runs; change them together.
constexpr const char* kCreatedAt = "2026-12-01T12:00:00.000000Z";
constexpr std::int64_t kCreated = 1796126400;

// The reply's content as content blocks.
Json blocks_of(const Json& content) {
  // A plain string becomes a single text block: "hi" turns into [{"type":"text","text":"hi"}].
  // Anything else is passed on unchanged and must already be an array of blocks.
  if (content.is_string()) return Json::array({{{"type", "text"}, {"text", content}}});
  return content;
}

// The text of the reply's text blocks.
std::string text_of(const Json& content) {
  // Blocks of other types add nothing, and the texts are joined without a separator: "a", a
  // tool_use and "b" give "ab".
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  for (const Json& b : content)
    if (b.value("type", "") == "text") out += b.value("text", "");
  return out;
}

// For a reply with an error status, the content serves as the error's message, with a fixed
// sentence when it holds no text.
std::string error_message(const FakeModelService::Reply& reply) {
  const std::string text = text_of(reply.content);
  return text.empty() ? "the request was refused" : text;
}

// ---- Anthropic Messages ----

std::string anthropic_error_type(int status) {
  // Statuses not listed fall to "api_error", so 500 and 503 both report that type.
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return "api_error";
  }
}

// Writes a whole Messages event stream into one string. Each block yields three events, framed by
// message_start, message_delta and message_stop, so a reply with one text block has six. `blocks`
// must hold a "type" in each entry, with "text" for text and "id", "name" and "input" for the
// others, because a const lookup of a missing key is not checked.
std::string stream(const Json& message, const Json& blocks, const std::string& stop, std::uint64_t output) {
  std::string sse;
  // The type goes both on the event line and into the data, as Messages streams do. `data` is
  // taken by value so that it can be added here, and the blank line at the end closes the event.
  auto event = [&](const std::string& type, Json data) {
    data["type"] = type;
    sse += "event: " + type + "\ndata: " + tr_core::json::write(data) + "\n\n";
  };
  event("message_start", {{"message", message}});
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Json& b = blocks[i];
    if (b["type"] == "text") {
      // A block opens empty and its content follows in a delta, here in one piece. A client that
      // reads only the start event would see no text.
      event("content_block_start", {{"index", i}, {"content_block", {{"type", "text"}, {"text", ""}}}});
      event("content_block_delta", {{"index", i}, {"delta", {{"type", "text_delta"}, {"text", b["text"]}}}});
    } else {
      event(
          "content_block_start",
          {{"index", i},
           {"content_block", {{"type", "tool_use"}, {"id", b["id"]}, {"name", b["name"]}, {"input", Json::object()}}}});
      // Tool input travels as JSON text inside a string, not as an object, so clients must join
      // the pieces and parse them when the block stops.
      event("content_block_delta",
            {{"index", i},
             {"delta", {{"type", "input_json_delta"}, {"partial_json", tr_core::json::write(b["input"])}}}});
    }
    event("content_block_stop", {{"index", i}});
  }
  // The stop reason and the final output count come only here; message_start carried a null stop
  // reason.
  event("message_delta",
        {{"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}}, {"usage", {{"output_tokens", output}}}});
  event("message_stop", Json::object());
  return sse;
}

void anthropic(const Json& body, const FakeModelService::Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  if (reply.status != 200) {
    res.set_content(tr_core::json::write(Json{
                        {"type", "error"},
                        {"error", {{"type", anthropic_error_type(reply.status)}, {"message", error_message(reply)}}}}),
                    "application/json");
    return;
  }
  const Json blocks = blocks_of(reply.content);
  // The message starts with no content and no stop reason, which is the form message_start needs.
  // The branch without streaming fills both in before it writes the message.
  Json message = {{"id", reply.id},           {"type", "message"},
                  {"role", "assistant"},      {"model", body.value("model", "claude-test")},
                  {"stop_reason", nullptr},   {"stop_sequence", nullptr},
                  {"content", Json::array()}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
  // With no usage given, message_start reports 1 output token and message_delta reports 5. A usage
  // object replaces both, and one without "output_tokens" makes the final count 0.
  std::uint64_t output = 5;
  if (reply.usage.is_object()) {
    message["usage"] = reply.usage;
    output = reply.usage.value("output_tokens", std::uint64_t{0});
  }
  // A request without "stream" gets plain JSON here, while Ollama's default is the other way
  // round.
  if (!body.value("stream", false)) {
    message["content"] = blocks;
    message["stop_reason"] = reply.stop_reason;
    res.set_content(tr_core::json::write(message), "application/json");
    return;
  }
  res.set_content(stream(message, blocks, reply.stop_reason, output), "text/event-stream");
}

// ---- OpenAI-compatible chat completions ----

std::string finish_reason(const std::string& stop) {
  // Maps Messages stop reasons to the chat completions names. Those not named here, such as
  // "end_turn" and "stop_sequence", become "stop".
  if (stop == "max_tokens") return "length";
  if (stop == "tool_use") return "tool_calls";
  return "stop";
}

void openai_chat(const Json& body, const FakeModelService::Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  if (reply.status != 200) {
    res.set_content(
        tr_core::json::write(Json{{"error",
                                   {{"message", error_message(reply)},
                                    {"type", reply.status == 401 ? "invalid_api_key" : "invalid_request_error"},
                                    {"param", nullptr},
                                    {"code", nullptr}}}}),
        "application/json");
    return;
  }
  // The defaults 12 and 4 apply only when no usage object was given, for a total of 16. An object
  // that lacks one of the names counts 0 for it.
  const std::uint64_t prompt = reply.usage.is_object() ? reply.usage.value("input_tokens", std::uint64_t{0}) : 12;
  const std::uint64_t completion = reply.usage.is_object() ? reply.usage.value("output_tokens", std::uint64_t{0}) : 4;
  const Json model = body.value("model", "gpt-test");
  const std::string text = text_of(reply.content);
  if (!body.value("stream", false)) {
    res.set_content(
        tr_core::json::write(Json{
            {"id", "chatcmpl-fake"},
            {"object", "chat.completion"},
            {"created", kCreated},
            {"model", model},
            {"choices", Json::array({{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", text}}},
                                      {"finish_reason", finish_reason(reply.stop_reason)}}})},
            {"usage",
             {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}}}),
        "application/json");
    return;
  }
  // A chunk carries a "delta" where the full reply has a "message". The finish reason is null
  // until the last chunk.
  auto chunk = [&](Json delta, Json finish) {
    return "data: " +
           tr_core::json::write(Json{
               {"id", "chatcmpl-fake"},
               {"object", "chat.completion.chunk"},
               {"created", kCreated},
               {"model", model},
               {"choices",
                Json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}}) +
           "\n\n";
  };
  // Two chunks make the stream: the first has the role and the whole text, the second an empty
  // delta with the finish reason. The [DONE] line ends it and is not JSON.
  res.set_content(chunk({{"role", "assistant"}, {"content", text}}, nullptr) +
                      chunk(Json::object(), finish_reason(reply.stop_reason)) + "data: [DONE]\n\n",
                  "text/event-stream");
}

// ---- Ollama ----

void ollama_chat(const Json& body, const FakeModelService::Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  if (reply.status != 200) {
    res.set_content(tr_core::json::write(Json{{"error", error_message(reply)}}), "application/json");
    return;
  }
  const std::uint64_t prompt = reply.usage.is_object() ? reply.usage.value("input_tokens", std::uint64_t{0}) : 10;
  const std::uint64_t eval = reply.usage.is_object() ? reply.usage.value("output_tokens", std::uint64_t{0}) : 20;
  const Json model = body.value("model", "test-model");
  const std::string text = text_of(reply.content);
  // Built first as the complete answer, because that is what a request without streaming gets. For
  // a stream it becomes the closing line.
  Json last = {{"model", model},
               {"created_at", kCreatedAt},
               {"message", {{"role", "assistant"}, {"content", text}}},
               {"done_reason", reply.stop_reason == "max_tokens" ? "length" : "stop"},
               {"done", true},
               {"prompt_eval_count", prompt},
               {"eval_count", eval}};
  // Ollama streams unless told not to, so a body without "stream" gets JSON lines.
  if (!body.value("stream", true)) {
    res.set_content(tr_core::json::write(last), "application/json");
    return;
  }
  const Json first = {{"model", model},
                      {"created_at", kCreatedAt},
                      {"message", {{"role", "assistant"}, {"content", text}}},
                      {"done", false}};
  // The first line already carries the text. Leaving it in the closing line as well would make a
  // client that joins the lines see it twice.
  last["message"]["content"] = "";
  res.set_content(tr_core::json::write(first) + "\n" + tr_core::json::write(last) + "\n", "application/x-ndjson");
}

using Protocol = void (*)(const Json&, const FakeModelService::Reply&, httplib::Response&);

// The protocol a request speaks, by its method and path; nullptr for none.
Protocol protocol_of(const std::string& method, const std::string& path) {
  // The first two paths must match exactly and the last by its ending, so "/v1/chat/completions"
  // and "/x/chat/completions" both match.
  if (method != "POST") return nullptr;
  if (path == "/v1/messages") return anthropic;
  if (path == "/api/chat") return ollama_chat;
  if (path.ends_with("/chat/completions")) return openai_chat;
  return nullptr;
}

}  // namespace

// The choice of reply is made under the lock; delays, the answer function and the writing run
// after it is released. That lets requests overlap, and lets an answer function call the service's
// own methods, such as seen(), without a deadlock.
void FakeModelService::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  Seen s{req.method, req.path, req.body, {}};
  for (const auto& [k, v] : req.headers) {
    std::string lower = k;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    s.headers.emplace(lower, v);
  }
  std::optional<Canned> canned;
  Answer answering;
  std::unique_lock lock(mu);
  // Recorded before the hold, so a test can see that a request has arrived while it is still
  // waiting for its reply.
  seen.push_back(std::move(s));
  most_at_once = std::max(most_at_once, ++at_once);
  struct Done {
    Impl* impl;
    ~Done() {
      std::lock_guard lock(impl->mu);
      --impl->at_once;
    }
  };
  wake.wait(lock, [this] { return !held || stopping; });
  // Taking the front but keeping the last entry makes it repeat: a queue of A and B answers A, B,
  // B and so on.
  if (auto it = replies.find(req.path); it != replies.end() && !it->second.empty()) {
    canned = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
  } else if (!script.empty() && req.method == "POST") {
    canned = script.front();
    if (script.size() > 1) script.pop_front();
  } else if (answer) {
    answering = answer;
    // Rules count only when an answer function is set. The needle is sought in the raw body, so
    // text that JSON escapes, such as a quote, must be given in its escaped form.
    for (const auto& [needle, text] : rules)
      if (req.body.find(needle) != std::string::npos) {
        answering = saying(text);
        break;
      }
  }
  const std::vector<std::string> names = models;
  lock.unlock();
  // Made only after the unlock, because its destructor locks the same mutex. It lowers the count
  // on each way out, also when the answer function throws.
  Done done{this};

  if (canned) {
    pause(canned->delay);
    res.status = canned->status;
    for (const auto& [k, v] : canned->headers) res.set_header(k, v);
    res.set_content(canned->body, canned->content_type);
    return;
  }
  if (answering && req.method == "GET" && req.path == "/api/tags") {
    Json list = Json::array();
    for (const auto& n : names)
      list.push_back({{"name", n},
                      {"model", n},
                      {"modified_at", kCreatedAt},
                      {"size", 0},
                      {"digest", std::string(64, '0')},
                      {"details", {{"format", "gguf"}, {"family", "test"}}}});
    res.set_content(tr_core::json::write(Json{{"models", std::move(list)}}), "application/json");
    return;
  }
  // Without an answer function no protocol is chosen, so an unscripted request ends in the 599
  // below even on a known path.
  const Protocol protocol = answering ? protocol_of(req.method, req.path) : nullptr;
  if (!protocol) {
    res.status = 599;
    res.set_content("no reply scripted for " + req.path, "text/plain");
    return;
  }
  // A body that does not parse becomes an empty object, because the protocol functions call
  // value() on it, which throws on null.
  const Json body = tr_core::json::try_parse(req.body).value_or(Json::object());
  const Reply reply = answering(body);
  pause(reply.delay);
  protocol(body, reply, res);
}

FakeModelService::FakeModelService() : FakeModelService(Answer()) {}

FakeModelService::FakeModelService(Answer answer) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  // The handler keeps a plain pointer to Impl, which stays valid because the unique_ptr holds it
  // at one address until the destructor has ended the serving.
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  // Only these two kinds of route exist, so a PUT or DELETE never reaches handle and is not found
  // in seen().
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  // Routes and port are set before serving begins, so port() and base_url() are right as soon as
  // the constructor returns.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->serving.emplace(impl_->server);
}

FakeModelService::~FakeModelService() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the mutex so that a handler between its test and its wait cannot miss the change.
    // Handlers in a hold or a delay then finish and do not stall the shutdown.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->serving.reset();
}

int FakeModelService::port() const { return impl_->port; }
std::string FakeModelService::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeModelService::answer_with(Answer answer) {
  std::lock_guard lock(impl_->mu);
  // A request that has already chosen its reply works on its own copy, so the change affects later
  // requests and those still held.
  impl_->answer = std::move(answer);
}

void FakeModelService::answer_when(std::string needle, std::string text) {
  std::lock_guard lock(impl_->mu);
  impl_->rules.emplace_back(std::move(needle), std::move(text));
}

void FakeModelService::set_models(std::vector<std::string> names) {
  std::lock_guard lock(impl_->mu);
  impl_->models = std::move(names);
}

void FakeModelService::reply(const std::string& path, Canned canned) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[path].push_back(std::move(canned));
}

void FakeModelService::script(std::vector<Canned> replies) {
  std::lock_guard lock(impl_->mu);
  // Replaces what was left of an earlier script, unlike reply(), which adds to its path's queue.
  impl_->script.assign(replies.begin(), replies.end());
}

void FakeModelService::hold() {
  std::lock_guard lock(impl_->mu);
  impl_->held = true;
}

void FakeModelService::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->held = false;
  }
  // Several requests may be waiting, so all are woken; each then tests `held` again under the
  // lock.
  impl_->wake.notify_all();
}

std::vector<FakeModelService::Seen> FakeModelService::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t FakeModelService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

std::size_t FakeModelService::count(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(
      std::count_if(impl_->seen.begin(), impl_->seen.end(), [&](const Seen& s) { return s.path == path; }));
}

std::vector<Json> FakeModelService::bodies() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Json> out;
  // A body that is not JSON, such as a GET's empty one, gives null and is not skipped, so the
  // positions match those of seen().
  for (const Seen& s : impl_->seen) out.push_back(s.json());
  return out;
}

int FakeModelService::most_at_once() const {
  std::lock_guard lock(impl_->mu);
  return impl_->most_at_once;
}

}  // namespace tr_test
