// The MCP request loop, the JSON-RPC envelope and the server state.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "mcp.hpp"
#include "mcp/tools.hpp"
#include "open.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/config.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/store.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/config/features.hpp"

namespace tr_cli::mcp {

namespace {

// Requests may nest arrays and objects 127 levels deep, one level less than records.
constexpr std::size_t kMaxRequestDepth = 127;

// Answers JSON-RPC requests from an MCP client, one per line. serve(home) sets up the protocol
// output, the store, the router and the server, then runs the stream loop, which parses a line,
// passes it to McpServer::handle and writes any reply before it reads the next. handle answers the
// protocol methods itself and sends tools/call through call_tool to the tool's body. The bodies
// share the server's State, so an open remote run lasts from one call to the next.
constexpr std::string_view kInstructions =
    "Tallowreach tracks goals broken into tasks with acceptance criteria. Call get_next_task to find the next "
    "actionable task, set_task_status with in_progress when you start, and complete_task with result pass or fail "
    "(plus notes) when you finish. Use create_goal with plan=true to turn a new goal into tasks.";

// A working directory that can't be read gives an empty context instead of keeping the server from
// starting.
tr_core::context::ProjectContext working_dir_context() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  return tr_core::context::detect(cwd);
}

// A known version is given back as asked, for example "2025-03-26". Any other value, or none, is
// answered with kLatestProtocol.
std::string chosen_version(const Json& params) {
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      const auto& v = it->get_ref<const std::string&>();
      if (v == "2025-06-18" || v == "2025-03-26" || v == "2024-11-05") return v;
    }
  }
  return std::string(kLatestProtocol);
}

// The compact text of a value; empty when it cannot be written.
std::string text_of(const Json& value) {
  try {
    return tr_core::json::write(value);
  } catch (const std::exception&) {
    return {};
  }
}

Json success(const Json& id, Json result) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

}  // namespace

// The base class is initialised before name_, so the message is built while name still holds its
// text.
UnknownTool::UnknownTool(std::string name) : std::runtime_error("unknown tool: " + name), name_(std::move(name)) {}

// Held through a pointer, so references to these members stay valid when the McpServer is moved.
// The constructor fills the fields by position, so a new field must be added there in the same
// place.
struct McpServer::State {
  tr_core::Home home;
  tr_core::store::Store store;
  tr_core::llm::Router router;
  tr_core::context::ProjectContext context;
  std::optional<RemoteRun> remote_run{};
};

// The project context is found once, from the directory at this moment; a later change of
// directory isn't noticed.
McpServer::McpServer(tr_core::Home home, tr_core::store::Store store, tr_core::llm::Router router)
    : McpServer(std::move(home), std::move(store), std::move(router), working_dir_context()) {}

McpServer::McpServer(tr_core::Home home, tr_core::store::Store store, tr_core::llm::Router router,
                     tr_core::context::ProjectContext context)
    : state_(std::make_unique<State>(
          State{std::move(home), std::move(store), std::move(router), std::move(context), std::nullopt})) {}

McpServer::McpServer(McpServer&&) noexcept = default;
McpServer& McpServer::operator=(McpServer&&) noexcept = default;
// Defined here, as are the moves, because destroying the pointer needs the complete State.
McpServer::~McpServer() = default;

const tr_core::context::ProjectContext& McpServer::context() const { return state_->context; }
const tr_core::Home& McpServer::home() const { return state_->home; }
tr_core::store::Store& McpServer::store() { return state_->store; }
const tr_core::llm::Router& McpServer::router() const { return state_->router; }
std::optional<RemoteRun>& McpServer::remote_run() { return state_->remote_run; }

// Loaded anew on each call, so a changed setting counts from the next request on. Settings that
// can't be loaded give the default features instead of an error.
tr_memory::features::Features McpServer::features() const {
  try {
    return tr_memory::config::Config::load(state_->home).features;
  } catch (const std::exception&) {
    return tr_memory::features::Features();
  }
}

// Gives no reply to a value that is not an object or has no "id", which in JSON-RPC marks a
// notification. An "id" of null is present and does get a reply.
std::optional<Json> McpServer::handle(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  auto id_it = request.find("id");
  if (id_it == request.end()) return std::nullopt;
  const Json& id = *id_it;

  std::string method;
  // A missing method, or one that is not a string, stays empty and ends in the "method not found"
  // error at the bottom.
  if (auto m = request.find("method"); m != request.end() && m->is_string()) method = m->get<std::string>();
  Json params = nullptr;
  if (auto p = request.find("params"); p != request.end()) params = *p;

  if (method == "ping") return success(id, Json::object());

  if (method == "initialize") {
    Json result = Json::object();
    result["protocolVersion"] = chosen_version(params);
    result["capabilities"] = {{"tools", {{"listChanged", false}}}};
    result["serverInfo"] = {{"name", kServerName}, {"version", kServerVersion}};
    result["instructions"] = features().on(tr_memory::features::Feature::goals) ? kInstructions : "";
    return success(id, std::move(result));
  }

  if (method == "tools/list") {
    auto on = features();
    Json list = Json::array();
    // Entries are moved out of the list as they are kept, so this relies on tools() giving a fresh
    // list each time.
    for (auto& t : tools()) {
      if (!on.tool_on(t["name"].get_ref<const std::string&>())) continue;
      list.push_back(defer_unless_memory(std::move(t)));
    }
    return success(id, Json{{"tools", std::move(list)}});
  }

  if (method == "tools/call") {
    std::string name;
    Json arguments = Json::object();
    if (params.is_object()) {
      if (auto n = params.find("name"); n != params.end() && n->is_string()) name = n->get<std::string>();
      if (auto a = params.find("arguments"); a != params.end() && a->is_object()) arguments = *a;
    }
    // A tool that fails is still a successful JSON-RPC reply, with isError set in its result; only
    // an unknown name becomes a protocol error. UnknownTool derives from std::runtime_error, so
    // its handler has to stand before the general one.
    try {
      return success(id, tool_result(call_tool(name, arguments)));
    } catch (const UnknownTool& e) {
      return error(id, kInvalidParams, fmt::format("unknown tool: {}", e.name()));
    } catch (const std::exception& e) {
      return success(id, tool_error(tr_core::Error::from(e).chain()));
    }
  }

  return error(id, kMethodNotFound, fmt::format("method not found: {}", method));
}

Json McpServer::call_tool(const std::string& name, const Json& arguments) {
  // Checked here as well as in tools/list, since a client may call a tool that it wasn't shown.
  // The check comes before the lookup, so the caller learns how to turn the tool on.
  if (auto feature = tr_memory::features::Feature::of_tool(name)) {
    if (!features().on(*feature))
      tr_core::fail("`{}` is turned off in Tallowreach (turn it on with `tr agent on {}`)", name, feature->name());
  }
  const ToolBody* body = find_body(name);
  if (!body) throw UnknownTool(name);
  return (*body)(*this, arguments);
}

Json error(const Json& id, std::int64_t code, std::string_view message) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = {{"code", code}, {"message", message}};
  return reply;
}

// An ordinary value goes out twice, as text and as structuredContent. A value with "_image"
// becomes a picture and a text without structuredContent: {"path": p, "_image": i} gives the image
// i and the text {"path": p}.
Json tool_result(Json value) {
  Json result = Json::object();
  if (value.is_object() && value.contains("_image")) {
    Json image = std::move(value["_image"]);
    // Removed before the text is written, so the picture's data isn't repeated there.
    value.erase("_image");
    auto member = [&](const char* key) -> Json {
      if (image.is_object()) {
        if (auto it = image.find(key); it != image.end()) return *it;
      }
      return nullptr;
    };
    Json picture = {{"type", "image"}, {"data", member("data")}, {"mimeType", member("mimeType")}};
    Json text = {{"type", "text"}, {"text", text_of(value)}};
    result["content"] = Json::array({std::move(picture), std::move(text)});
    result["isError"] = false;
    return result;
  }
  result["content"] = Json::array({Json{{"type", "text"}, {"text", text_of(value)}}});
  result["structuredContent"] = std::move(value);
  result["isError"] = false;
  return result;
}

Json tool_error(std::string_view text) {
  Json result = Json::object();
  result["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
  result["isError"] = true;
  return result;
}

// ---- The loop ---------------------------------------------------------------------

void serve(McpServer& server, std::istream& in, std::ostream& out) {
  std::string line;
  while (true) {
    // getline also fails at the ordinary end of input, so bad() tells a read error apart from it.
    // A last line without a line break is still delivered first.
    if (!std::getline(in, line)) {
      if (in.bad()) throw tr_core::Error(tr_core::Error::Kind::io, "reading standard input");
      break;  // end of input
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view text = tr_core::text::trim_unicode(line);
    if (text.empty()) continue;

    std::optional<Json> reply;
    Json request;
    try {
      // Bytes that are not UTF-8 fail here too, as any other line that is no JSON.
      request = tr_core::json::parse(text, kMaxRequestDepth);
    } catch (const tr_core::json::ReadError& e) {
      // The id is null because it can't be known from a line that didn't parse. The loop then goes
      // on with the next line.
      reply = error(nullptr, kParseError, fmt::format("parse error: {}", e.message()));
    }
    if (!reply) {
      reply = server.handle(request);
      if (!reply) continue;
    }
    std::string bytes = tr_core::json::write(*reply);
    bytes.push_back('\n');
    // The line break is already part of bytes. Flushed after each reply, since the client may wait
    // for it before it sends more.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) throw tr_core::Error(tr_core::Error::Kind::io, "writing standard output");
  }
}

namespace {

using tr_core::os_error;

// Reads a file descriptor through an 8 KiB buffer, keeping the error of a failed read.
class FdReader : public std::streambuf {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  int error() const { return error_; }

 protected:
  // Called when the buffer is used up. read returns as soon as some bytes are there, so a short
  // request is handled without waiting for 8192 bytes.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
      n = ::read(fd_, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // The stream turns this into its bad state.
      error_ = errno;
      throw std::runtime_error(os_error(error_));
    }
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  int error_ = 0;
  char buf_[8192];
};

// Writes straight through to a file descriptor, keeping the error of a failed write.
class FdWriter : public std::streambuf {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  int error() const { return error_; }

 protected:
  // write may take only part of the data: of 10000 bytes it may accept 4096, and the loop then
  // offers the other 5904. A count below n tells the stream that writing failed.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, s + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return done;
      }
      done += w;
    }
    return done;
  }
  // No put area is ever set, so single characters arrive here and are written one by one.
  // End-of-file as the argument means there is nothing to write, which counts as success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  int fd_;
  int error_ = 0;
};

// While alive: replies go to the original standard output through `fd()`, and
// descriptor 1 points at standard error, so that nothing else written to
// standard output (by this process or a program it starts) reaches the client.
// A write to a closed pipe is an error instead of a signal.
class ProtocolOut {
 public:
  ProtocolOut() {
    // Text still buffered is written out before descriptor 1 gets its new target.
    std::cout.flush();
    std::fflush(stdout);
    // The copy is numbered 3 or higher, clear of the standard descriptors, and closes on exec, so
    // a started program doesn't inherit the client's channel.
    fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) throw tr_core::Error("writing standard output", {os_error(errno)});
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      // Kept because close may change errno. The copy is closed by hand here, as a destructor
      // doesn't run when its constructor throws.
      int e = errno;
      ::close(fd_);
      throw tr_core::Error("writing standard output", {os_error(e)});
    }
    old_pipe_ = std::signal(SIGPIPE, SIG_IGN);
  }
  // Flushes while descriptor 1 still points at standard error; after the dup2 the buffered text
  // would reach the client.
  ~ProtocolOut() {
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(fd_, STDOUT_FILENO);
    ::close(fd_);
    std::signal(SIGPIPE, old_pipe_);
  }
  // A copy would restore the output and close the same descriptor a second time.
  ProtocolOut(const ProtocolOut&) = delete;
  ProtocolOut& operator=(const ProtocolOut&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  void (*old_pipe_)(int) = SIG_DFL;
};

}  // namespace

void serve(const tr_core::Home& home) {
  // Created first, so that anything printed while the store and router are opened already goes to
  // standard error, and destroyed last, after the server and the streams.
  ProtocolOut protocol;
  auto store = tr_cli::open_store(home);
  auto router = tr_cli::router(home);
  McpServer server(home, std::move(store), std::move(router));

  FdReader reader(STDIN_FILENO);
  FdWriter writer(protocol.fd());
  std::istream in(&reader);
  std::ostream out(&writer);
  // The stream loop knows only that reading or writing failed; the system's error number stays in
  // the reader or writer. The exception is therefore rebuilt here with that number's text as its
  // cause, and other errors pass through unchanged.
  try {
    serve(server, in, out);
  } catch (const tr_core::Error& e) {
    // A failed read or write ends the loop at once, so only the side that failed holds an error.
    if (e.kind() == tr_core::Error::Kind::io && e.causes().empty() && reader.error())
      throw tr_core::Error(e.kind(), e.message(), {os_error(reader.error())});
    if (e.kind() == tr_core::Error::Kind::io && writer.error())
      throw tr_core::Error(e.kind(), e.message(), {os_error(writer.error())});
    throw;
  }
}

}  // namespace tr_cli::mcp
