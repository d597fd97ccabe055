#pragma once
// The secure link to a browser extension: one transport connection over "tallowreach/browser/1" with one
// bidirectional stream of JSON frames. This side numbers its requests; the extension answers each by its id and
// may push events, which answer nothing. The reader skips bodies that are not JSON, nest deeper than 128 or
// would read into a far larger tree; when the stream ends it fails every waiting request with the reason.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "tr_core/base/json.hpp"
#include "tr_net/endpoint.hpp"

namespace tr_web {

// The link's protocol name.
inline constexpr std::string_view kBrowserAlpn = "tallowreach/browser/1";

class Session {
 public:
  // Dials the address offering kBrowserAlpn (the transport's connect error unchanged) and opens the stream, within
  // `open_limit` when given ("opening the stream" over the transport's error). Nothing is written yet.
  static std::unique_ptr<Session> connect(tr_net::Endpoint& endpoint, const tr_net::EndpointAddr& addr,
                                          tr_net::Timeout open_limit = std::nullopt);
  // A session on an open connection's stream; its reader starts at once.
  static std::unique_ptr<Session> start(tr_net::Connection connection, tr_net::Stream stream);

  // Closes the connection, which ends the reader, and waits for the reader.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends {"args", "id", "name"} and waits for its answer, `limit` (90 s when none) from when the frame was written.
  // Fails with "the browser is not reachable" (over the write error), "the browser did not answer in time", the peer's
  // own error text, "the browser refused the request", or the reason the link ended.
  tr_core::json::Value request(std::string_view name, const tr_core::json::Value& args,
                               std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Whether the reader ended or the connection has a close reason; never waits.
  bool is_closed() const;

  struct State;

 private:
  Session(tr_net::Connection connection, tr_net::Stream stream);
  std::shared_ptr<State> state_;
};

}  // namespace tr_web
