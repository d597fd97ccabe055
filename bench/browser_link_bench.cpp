// The browser link's "test_call" round trip beside a plain frame echo, both over the local relay on 127.0.0.1
// (on a free port) to a fake extension in this process: p50 and p99 of 1,000 calls each, in one run, as a table.
// Prints which path each connection took at the end, since a connection begun on the relay may move to a direct
// loopback path.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tr_browser/local_relay.hpp"
#include "tr_browser/tab_link.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/runtime.hpp"
#include "tr_net/address_json.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_sync/frame.hpp"
#include "tr_sync/stream.hpp"
#include "tr_web/ext_link.hpp"
#include "tr_web/secure_link.hpp"

namespace {

namespace json = tr_core::json;
namespace local_relay = tr_browser::local_relay;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;
constexpr int kWarmUp = 50;
constexpr std::string_view kEchoAlpn = "tallowreach/bench-echo/1";

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

tr_net::EndpointOptions on_relay(const std::string& url) {
  tr_net::EndpointOptions o{.key = tr_net::SecretKey::generate(), .bind = tr_net::SocketAddr::v4({127, 0, 0, 1}, 0)};
  o.relays.mode = tr_net::RelayMode::own;
  o.relays.urls = {tr_net::RelayUrl::parse(url)};
  return o;
}

// The extension's side: "hello", "test_start" with the run's nonce, then null for every call; and an echo of
// every frame on the echo protocol. Records the path each connection took when it ended.
struct FakeExtension {
  explicit FakeExtension(const std::string& relay_url)
      : endpoint(tr_net::Endpoint::bind(on_relay(relay_url))),
        router(tr_net::Router::builder(endpoint)
                   .accept(std::string(tr_web::kBrowserAlpn), [this](tr_net::Connection c) { serve(c, false); })
                   .accept(std::string(kEchoAlpn), [this](tr_net::Connection c) { serve(c, true); })
                   .spawn()) {
    endpoint->wait_home_relay(std::chrono::seconds(10));
  }

  void serve(tr_net::Connection& c, bool echo) {
    try {
      auto stream = c.accept_bi(std::chrono::seconds(10));
      tr_sync::TransportStream io(stream, std::nullopt);
      while (auto body = tr_sync::read_json_frame_body(io)) {
        const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
        if (echo) {
          tr_sync::write_json_frame_body(io, text);
          continue;
        }
        const json::Value req = json::parse(text);
        json::Value value;
        if (req["name"] == "hello") value = {{"name", "Bench Chrome"}};
        if (req["name"] == "test_start") {
          value = {{"nonce", req["args"]["nonce"]}, {"version", 1}, {"type", "hello"}, {"tab", 1}, {"url", ""}};
        }
        tr_sync::write_json_frame(io, json::Value{{"id", req["id"]}, {"ok", true}, {"value", value}});
      }
    } catch (const std::exception&) {
      // The bench closed the connection.
    }
    std::lock_guard lock(paths_lock);
    paths.push_back(fmt::format("{}: {}", echo ? "frame echo" : "test_call",
                                c.path() == tr_net::PathKind::relay ? "relay" : "direct"));
  }

  std::string code(const std::string& relay_url) const {
    tr_net::EndpointAddr addr{endpoint->id(), {}};
    addr.addrs.insert(tr_net::RelayUrl::parse(relay_url));
    const json::Value fields{
        {"addr", json::parse(tr_net::to_json_value(addr).dump())}, {"token", "bench"}, {"name", "Bench Chrome"}};
    return "trb1." + tr_core::base64::encode_url(json::write(fields));
  }

  std::shared_ptr<tr_net::Endpoint> endpoint;
  tr_net::Router router;
  std::mutex paths_lock;
  std::vector<std::string> paths;
};

// p50 and p99 in milliseconds of `call` timed kCalls times after a warm-up.
std::pair<double, double> percentiles(const std::function<void()>& call) {
  for (int i = 0; i < kWarmUp; ++i) call();
  std::vector<double> ms;
  ms.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

}  // namespace

int main() {
  if (::sodium_init() < 0) return 1;
  tr_core::runtime::Runtime runtime;
  auto relay = local_relay::start(runtime.io(), local_relay::Address{free_port()});
  if (!relay) {
    std::fprintf(stderr, "the free port was taken meanwhile\n");
    return 1;
  }
  const std::string url = relay->url();
  std::optional<FakeExtension> ext;
  ext.emplace(url);

  std::pair<double, double> link_ms;
  {
    auto open = tr_web::connect(std::chrono::seconds(10), "bench", ext->code(url), tr_core::Environment{});
    link_ms = percentiles([&] { open.link->call("ping", json::Value::object(), std::chrono::seconds(10)); });
  }

  std::pair<double, double> echo_ms;
  {
    auto client = tr_net::Endpoint::bind(on_relay(url));
    client->wait_home_relay(std::chrono::seconds(10));
    tr_net::EndpointAddr to{ext->endpoint->id(), {}};
    to.addrs.insert(tr_net::RelayUrl::parse(url));
    auto connection = client->dial(to, kEchoAlpn);
    auto stream = connection.open_bi(std::chrono::seconds(10));
    tr_sync::TransportStream io(stream, std::nullopt);
    // A body of the size of a "test_call" request.
    std::uint64_t id = 0;
    const std::string nonce = tr_web::new_nonce();
    echo_ms = percentiles([&] {
      tr_sync::write_json_frame(
          io, json::Value{{"args", {{"action", "ping"}, {"args", json::Value::object()}, {"nonce", nonce}}},
                          {"id", ++id},
                          {"name", "test_call"}});
      (void)tr_sync::read_json_frame_body(io);
    });
    connection.close(0, "done");
    client->close();
  }
  ext->router.shutdown();

  std::printf("%-28s %10s %10s\n", "over the local relay (ms)", "p50", "p99");
  std::printf("%-28s %10.3f %10.3f\n", "test_call round trip", link_ms.first, link_ms.second);
  std::printf("%-28s %10.3f %10.3f\n", "frame echo", echo_ms.first, echo_ms.second);
  std::printf("paths at the end: %s\n", fmt::format("{}", fmt::join(ext->paths, ", ")).c_str());
  return 0;
}
