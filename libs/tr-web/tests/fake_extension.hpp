#pragma once
// A peer on a loopback endpoint that plays the extension frame by frame, for the link's tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tr_core/base/json.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_sync/frame.hpp"
#include "tr_sync/stream.hpp"
#include "tr_web/secure_link.hpp"

namespace fake_extension {

inline std::shared_ptr<tr_net::Endpoint> loopback_endpoint() {
  return tr_net::Endpoint::bind(
      {.key = tr_net::SecretKey::generate(), .bind = tr_net::SocketAddr::v4({127, 0, 0, 1}, 0)});
}

inline tr_net::EndpointAddr addr_of(const tr_net::Endpoint& e) {
  tr_net::EndpointAddr a{e.id(), {}};
  a.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, e.bound_sockets().front().port));
  return a;
}

// The extension's side of one link: the stream, read and written by the test's script.
struct Peer {
  tr_net::Connection& connection;
  tr_net::Stream& stream;

  tr_core::json::Value request() {
    tr_sync::TransportStream in(stream, std::nullopt);
    return tr_sync::read_json_frame(in).value();
  }
  void raw(std::string_view bytes) { stream.write(bytes); }
  void frame(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string bytes = {static_cast<char>(n >> 24U), static_cast<char>(n >> 16U), static_cast<char>(n >> 8U),
                         static_cast<char>(n)};
    bytes += body;
    raw(bytes);  // one write, as the extension sends a frame
  }
  void answer(std::uint64_t id, const tr_core::json::Value& value) {
    frame(tr_core::json::write(tr_core::json::Value{{"id", id}, {"ok", true}, {"value", value}}));
  }
};

// An endpoint that accepts the browser protocol and runs `script` on each link's stream.
class Extension {
 public:
  explicit Extension(std::function<void(Peer&)> script, std::string alpn = std::string(tr_web::kBrowserAlpn))
      : endpoint_(loopback_endpoint()),
        router_(tr_net::Router::builder(endpoint_)
                    .accept(std::move(alpn),
                            [script = std::move(script)](tr_net::Connection c) {
                              try {
                                auto stream = c.accept_bi(std::chrono::seconds(10));
                                Peer peer{c, stream};
                                script(peer);
                                (void)c.closed();
                              } catch (const std::exception&) {
                                // The link ended under the script.
                              }
                            })
                    .spawn()) {}
  ~Extension() { router_.shutdown(); }
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;
  tr_net::EndpointAddr addr() const { return addr_of(*endpoint_); }

 private:
  std::shared_ptr<tr_net::Endpoint> endpoint_;
  tr_net::Router router_;
};

}  // namespace fake_extension
