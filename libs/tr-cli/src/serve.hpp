#pragma once
// `tr serve`: the web front end and the action API over HTTP on 127.0.0.1.
//
//   POST /api/{name}   body a JSON value, header "x-tr-token" with the serve token;
//                      answered with {"ok":true,"value":…} or {"ok":false,"error":"…"}
//   anything else      a file of the --static folder, else of the page the executable
//                      carries; the index page gets the token written into
//                      <meta name="tr-token" content="">
//
// The token is made afresh at every start, held in memory only and never printed:
// a client learns it from the index page. Requests must name this computer by a
// loopback name in "host" (127.0.0.1 or localhost, with or without a port).
//
//   tr_cli::serve::Server server(home, {.port = 0, .static_dir = dist, .no_sync = true});
//   server.start();                       // binds and serves on a thread of its own
//   httplib::Client client("127.0.0.1", server.port());
//
// Requests are read whole on one I/O thread and only then run on a worker, so
// slow clients hold no worker; each has kRequestDeadline for its head and again
// for its body. A body declared longer than kMaxBody is answered 413 at once,
// before any of it is read. A request with two "host" headers is answered 400.
//   server.stop();
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tr_cli/cli.hpp"
#include "tr_cli/serve_wire.hpp"
#include "tr_core/home.hpp"
#include "tr_sync/node.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_core::store {
class Store;
}
namespace tr_core::llm {
class Router;
}

namespace tr_cli::serve {

inline constexpr std::uint16_t kDefaultPort = 4870;
// The largest request body an action takes.
inline constexpr std::size_t kMaxBody = 2 * 1024 * 1024;
// The element of the index page that receives the token, byte for byte.
inline constexpr std::string_view kTokenElement = R"(<meta name="tr-token" content="">)";
inline constexpr std::string_view kTokenHeader = "x-tr-token";
inline constexpr std::string_view kNoStatic = "tr serve was started without --static";
// The time a client has to send a request's head, and then again its body.
inline constexpr std::chrono::milliseconds kRequestDeadline{10'000};

struct ServeOptions {
  std::uint16_t port = kDefaultPort;  // 0: any free port
  std::optional<std::filesystem::path> static_dir{};
  PageFiles page{};  // served without static_dir; neither: only the actions
  bool no_sync = false;
  std::chrono::milliseconds request_deadline = kRequestDeadline;
};

// The first header of that name.
const std::string* find_header(const Headers& headers, std::string_view name);

// An HTTP reply.
struct Reply {
  int status = 200;
  std::string content_type;                                  // none when empty
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
  std::string body;
};

// The store of the server: one connection, one holder at a time; the sync
// node's sessions take the same lock.
using SharedStore = tr_sync::SharedStore;

// The server state, made once at start and never changed afterwards.
struct AppState {
  std::string token;
  std::optional<std::filesystem::path> static_dir;  // as given
  PageFiles page;                                   // when no static_dir was given
  std::shared_ptr<const tr_core::llm::Router> router;
  std::shared_ptr<SharedStore> store;
  tr_core::Home home;  // where the actions find the home folder's files
  // The sync node, unless started with no_sync or its start failed; it serves the team protocol when the team store
  // opened.
  std::shared_ptr<tr_sync::Node> sync_node;
  std::shared_ptr<tr_team::Teams> teams;           // none when the team store could not be opened
  std::shared_ptr<tr_team::Network> team_network;  // the node's endpoint as the team actions use it
};

// A new serve token: 32 lower-case hexadecimal digits from the system's secure generator.
std::string make_token();

// Whether the request names this computer by a loopback name in "host".
bool local_host(const Headers& headers);

// Whether "content-type" declares JSON (application/json or application/…+json).
bool json_content_type(const Headers& headers);

// An action whose body was already read and parsed: checks the token and the
// host, then runs it. Always a JSON reply envelope.
Reply api(const AppState& state, std::string_view name, const Headers& headers, const nlohmann::json& body);

// Every request other than an action; `target` is the request target as sent
// (no percent-decoding), with or without a query. A path that names no file gets
// the index page.
Reply static_file(const AppState& state, const Headers& headers, std::string_view target);

// The server of one `tr serve`.
class Server {
 public:
  // Opens the store and the model router of `home` and makes the token.
  // Without no_sync, starts the sync node with automatic sync every 60 s; a
  // failed start says "sync is off: " and why on standard error.
  Server(const tr_core::Home& home, const ServeOptions& options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds 127.0.0.1 and serves on a thread of its own; returns once
  // connections are accepted. Throws when the port cannot be bound.
  void start();
  // Binds 127.0.0.1 and serves on the calling thread, telling `bound` the port
  // first. Returns after stop(); throws when binding or serving fails.
  void serve(const std::function<void(std::uint16_t)>& bound = {});
  // Stops serving; waits for the thread of start().
  void stop();

  // The port bound, 0 before.
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The body of `tr serve`: prints "Serving on http://127.0.0.1:{port}" once bound
// and serves until the process is killed. Returns only by throwing tr_core::Error.
[[noreturn]] void run(const tr_core::Home& home, const ServeOptions& options);

}  // namespace tr_cli::serve
