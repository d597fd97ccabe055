// notify_user and `tr notify`: one request to the desktop over its live socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "mcp/tools.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/unique_fd.hpp"
#include "tr_webtest/runner.hpp"

namespace tr_cli::mcp {

namespace {

using tr_core::Error;

// Sends one JSON line to the desktop over a Unix socket and waits for one JSON line back.
// notify_user checks for a session before it connects, writes the whole request and only then
// reads the answer. The outcome is either {"sent": true} or an exception; no reply ever says that
// sending failed.
constexpr auto kAnswerTime = std::chrono::seconds(3);
constexpr std::size_t kBuffer = 8192;

tr_core::UniqueFd connect_to(const std::filesystem::path& socket) {
  // Gives each failure to connect the same message, with the particular reason as its cause.
  auto refused = [](std::string cause) {
    return Error("Tallowreach isn't running, so it can't show a notification", {std::move(cause)});
  };
  sockaddr_un addr{};
  const std::string path = socket.string();
  // The array must also hold the terminating zero, which the copy below includes through size() +
  // 1. A path exactly as long as sun_path is therefore already too long.
  if (path.size() >= sizeof(addr.sun_path)) throw refused(fmt::format("the socket path {} is too long", path));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  tr_core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw refused(tr_core::os_error(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    throw refused(tr_core::os_error(errno));
  return fd;
}

// One line of the answer, read within the answer's time; what follows its line break is left.
std::string read_line(int fd) {
  // One deadline for the whole answer: bytes that trickle in don't start the time again.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
  std::string line;
  char buffer[kBuffer];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait without end, so with no whole millisecond left it
    // isn't called, and the 0 leads to the timeout error below.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw Error(tr_core::os_error(errno));
    if (ready == 0) throw Error("no answer within 3 seconds");
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(tr_core::os_error(errno));
    // The other side closed the connection without a line break; what has arrived, perhaps
    // nothing, is left to the JSON parser to judge.
    if (n == 0) return line;
    const std::string_view got(buffer, static_cast<std::size_t>(n));
    if (auto end = got.find('\n'); end != std::string_view::npos) return line.append(got.substr(0, end));
    line.append(got);
  }
}

}  // namespace

Json notify_user(const tr_core::Home& home, const std::optional<std::string>& title, const std::string& message) {
  const auto& session = home.environment().claude_session_id;
  if (!session || session->empty()) tr_core::fail("notifications work only in sessions started in Tallowreach");
  const tr_core::UniqueFd fd = connect_to(tr_webtest::live_socket_path(home));

  const tr_core::json::Value request{{"message", message},
                                     {"session", *session},
                                     {"title", title ? tr_core::json::Value(*title) : tr_core::json::Value()},
                                     {"type", "notify"}};
  std::string_view line;
  const std::string text = tr_core::json::write(request) + "\n";
  // A view into text that shrinks as bytes are sent, so text must outlive the loop.
  line = text;
  while (!line.empty()) {
    // May take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed connection into
    // an error instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(tr_core::os_error(errno));
    line.remove_prefix(static_cast<std::size_t>(n));
  }

  tr_core::json::Value answer;
  try {
    answer = tr_core::json::parse(read_line(fd.get()));
  } catch (const std::exception& e) {
    throw Error::wrap("Tallowreach didn't answer", e);
  }
  if (answer.is_object()) {
    // Only the JSON value true counts as sent. Everything else ends in the error below, with
    // "refused" when the answer has no error text.
    if (auto ok = answer.find("ok"); ok != answer.end() && *ok == true) return Json{{"sent", true}};
  }
  std::string reason = "refused";
  if (answer.is_object())
    if (auto error = answer.find("error"); error != answer.end() && error->is_string())
      reason = error->get<std::string>();
  tr_core::fail("not sent: {}", reason);
}

Json notify_user(McpServer& server, const Json& args) {
  const std::string message = req_str(args, "message");
  return notify_user(server.home(), opt_str(args, "title"), message);
}

}  // namespace tr_cli::mcp
