#pragma once
// This computer and a paired phone, each a sync node in a home of its own on loopback, the phone paired with a
// code of this computer's. This computer's node serves the session protocol with the server a test installs, on a
// real session manager of a temporary home.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tr_core/store.hpp"
#include "tr_remote/server.hpp"
#include "tr_session/manager/events.hpp"
#include "tr_sync/frame.hpp"
#include "tr_sync/node.hpp"
#include "tr_sync/stream.hpp"
#include "tr_test.hpp"

namespace remote_test {

namespace fs = std::filesystem;
using tr_core::json::Ordered;
using tr_core::json::Value;
using tr_remote::server::SessionServer;

// How the connection ended, once it has; a connection still open after the limit fails the test.
inline tr_net::CloseReason closed_within(const tr_net::Connection& conn,
                                         std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto reason = conn.close_reason()) return *reason;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the connection is still open");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// How this computer ended a connection it refused: its close may come before the dial has seen its handshake
// through.
inline tr_net::CloseReason refusal(const std::function<tr_net::Connection()>& dial) {
  try {
    return closed_within(dial());
  } catch (const tr_net::Error& e) {
    if (!e.close()) throw;
    return *e.close();
  }
}

// A home folder with its store and a running sync node, relays off.
struct Home {
  Home(const std::string& name, std::vector<tr_sync::Node::Protocol> protocols = {}) {
    tr_core::config::SyncConfig settings;
    settings.relay = false;
    settings.device_name = name;
    store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(dir / "tallowreach.db"));
    node = tr_sync::Node::start(dir.path(), {.settings = settings, .store = store, .protocols = std::move(protocols)});
  }
  ~Home() { node->shutdown(); }
  tr_net::EndpointAddr loopback() const {
    tr_net::EndpointAddr a{node->endpoint()->id(), {}};
    a.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, node->endpoint()->bound_sockets().front().port));
    return a;
  }
  tr_test::TempDir dir;
  std::shared_ptr<tr_sync::SharedStore> store;
  std::shared_ptr<tr_sync::Node> node;
};

// The phone's side of one connection: requests with their replies, and the events that came meanwhile.
class Phone {
 public:
  Phone(tr_net::Connection conn) : conn_(std::move(conn)), stream_(conn_.open_bi()), io_(stream_, std::nullopt) {}

  void send(const Value& frame) { tr_sync::write_json_frame(io_, frame); }
  void send_bytes(std::string_view bytes) { stream_.write(bytes); }
  void finish() { stream_.finish(); }
  // The next frame's bytes as sent; nothing when the stream ended.
  std::optional<std::string> next_text() {
    auto body = tr_sync::read_json_frame_body(io_);
    if (!body) return std::nullopt;
    return std::string(body->begin(), body->end());
  }
  // The reply's exact text; events before it are kept.
  std::string request_text(const Value& request) {
    send(request);
    for (;;) {
      auto text = next_text();
      if (!text) throw std::runtime_error("the stream ended before the reply");
      Value frame = tr_core::json::parse(*text);
      if (frame.contains("ok")) return *text;
      events.push_back(frame["event"]);
    }
  }
  Value request(const Value& request) { return tr_core::json::parse(request_text(request)); }
  // The next event, from those kept first.
  Value next_event() {
    if (!events.empty()) {
      Value e = events.front();
      events.erase(events.begin());
      return e;
    }
    auto text = next_text();
    if (!text) throw std::runtime_error("the stream ended before an event");
    Value frame = tr_core::json::parse(*text);
    if (!frame.contains("event")) throw std::runtime_error("a reply came instead of an event: " + *text);
    return frame["event"];
  }
  tr_net::Connection& connection() { return conn_; }

  std::vector<Value> events;

 private:
  tr_net::Connection conn_;
  tr_net::Stream stream_;
  tr_sync::TransportStream io_;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : home_env_("HOME", (dir_ / "home").string()),
        shell_env_("SHELL", "/bin/sh"),
        desktop_("desktop", {tr_sync::Node::Protocol{std::string(tr_remote::server::kAlpn), handler()}}) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(work());
    const tr_core::Home home = tr_test::home_at(dir_ / "data");
    manager_.emplace(tr_session::Manager::open(
        home, std::make_shared<const tr_session::spawn::Login>(home.environment(), home.user.home),
        [tx = events_](const tr_session::SessionEvent& e) { tx.send(Ordered::parse(tr_session::write_event(e))); }));
    pair(phone_);
  }
  ~ServerTest() override {
    install(nullptr);
    desktop_.node->shutdown();
    manager_->shutdown();
  }

  // Pairs the home with this computer; returns once this computer has saved the pairing's sync too.
  void pair(Home& device) {
    auto invite = desktop_.node->invite();
    invite.addr = desktop_.loopback();
    device.node->join(invite);
    if (!desktop_.node->wait_joined(invite, std::chrono::steady_clock::now() + std::chrono::seconds(30))) {
      throw std::runtime_error("this computer did not see the device join");
    }
  }

  fs::path work() const { return dir_ / "home" / "work"; }
  SessionServer base() const { return SessionServer(*manager_, events_, desktop_.node->trust()); }
  void install(std::shared_ptr<const SessionServer> server) {
    std::lock_guard hold(served_->lock);
    served_->server = std::move(server);
  }
  void install(SessionServer server) { install(std::make_shared<const SessionServer>(std::move(server))); }

  tr_net::Connection dial(std::string_view alpn = tr_remote::server::kAlpn) {
    return phone_.node->endpoint()->dial(desktop_.loopback(), alpn);
  }
  Phone connect(std::string_view alpn = tr_remote::server::kAlpn) { return Phone(dial(alpn)); }
  const std::string& phone_id() const { return phone_.node->id(); }

  // The server this computer's node serves with, changed by each test.
  struct Served {
    std::mutex lock;
    std::shared_ptr<const SessionServer> server;
  };
  tr_net::Handler handler() {
    return [served = served_](tr_net::Connection conn) {
      std::shared_ptr<const SessionServer> server;
      {
        std::lock_guard hold(served->lock);
        server = served->server;
      }
      if (server) server->accept(std::move(conn));
    };
  }

  tr_test::TempDir dir_;
  tr_test::EnvGuard home_env_;
  tr_test::EnvGuard shell_env_;
  tr_core::broadcast::Sender<Ordered> events_ = tr_core::broadcast::channel<Ordered>(4096);
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
  Home desktop_;
  Home phone_{"phone"};
  std::optional<tr_session::Manager> manager_;
};

}  // namespace remote_test
