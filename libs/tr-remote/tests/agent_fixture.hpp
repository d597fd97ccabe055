#pragma once
// A desktop of a test's own for the agent task server: a session manager and a sync node on
// loopback in a temporary home, the agent server registered on the node's endpoint, and agents
// that are plain transport endpoints dialling it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_core/store.hpp"
#include "tr_remote/agent.hpp"
#include "tr_remote/server.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_sync/frame.hpp"
#include "tr_sync/node.hpp"
#include "tr_sync/stream.hpp"
#include "tr_test.hpp"

namespace agent_test {

namespace fs = std::filesystem;
namespace json = tr_core::json;
using namespace std::chrono_literals;

inline constexpr auto kDeadline = 30s;

inline tr_net::EndpointAddr loopback_of(const tr_net::Endpoint& endpoint) {
  tr_net::EndpointAddr a{endpoint.id(), {}};
  a.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, endpoint.bound_sockets().front().port));
  return a;
}

// HOME, SHELL, PATH and Claude's folder of the test's own, the fake Claude's script and log.
class DeskEnvironment {
 public:
  DeskEnvironment() {
    fs::create_directories(dir_ / "home" / ".claude");
    fs::create_directories(dir_ / "bin");
    tr_test::write_file(dir_ / "bin" / "fake-shell",
                        "#!/bin/sh\n"
                        "while [ $# -gt 0 ]; do\n"
                        "  case \"$1\" in\n"
                        "    -c) exec /bin/sh -c \"$2\" ;;\n"
                        "    *) shift ;;\n"
                        "  esac\n"
                        "done\n"
                        "while printf '$ ' && IFS= read -r line; do eval \"$line\"; done\n");
    ::chmod((dir_ / "bin" / "fake-shell").c_str(), 0755);
  }
  const fs::path& dir() const { return dir_.path(); }
  fs::path script_path() const { return dir_ / "claude-script.jsonl"; }
  fs::path claude_log() const { return dir_ / "claude-log.jsonl"; }
  // The fake Claude's script for its next start.
  void script(const std::vector<json::Value>& steps) const {
    std::string text;
    for (const auto& step : steps) text += json::write(step) + "\n";
    tr_test::write_file(script_path(), text);
  }

 private:
  tr_test::TempDir dir_;
  tr_test::EnvGuard home_{"HOME", (dir_ / "home").string()};
  tr_test::EnvGuard shell_{"SHELL", (dir_ / "bin" / "fake-shell").string()};
  tr_test::EnvGuard path_{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"};
  tr_test::EnvGuard claude_dir_{"CLAUDE_CONFIG_DIR", (dir_ / "home" / ".claude").string()};
  tr_test::EnvGuard effort_{"CLAUDE_CODE_EFFORT_LEVEL", std::nullopt};
  tr_test::EnvGuard script_{"FAKE_CLAUDE_SCRIPT", (dir_ / "claude-script.jsonl").string()};
  tr_test::EnvGuard log_{"FAKE_CLAUDE_LOG", (dir_ / "claude-log.jsonl").string()};
};

class Desk : public DeskEnvironment {
 public:
  // With phones, the node serves paired devices the session protocol too, as the desktop does.
  explicit Desk(tr_remote::agent::Limits limits = {}, std::string name = "desk", bool phones = false) {
    const tr_core::Home home = tr_test::home_at(dir() / "home" / ".tallowreach");
    manager_.emplace(tr_session::Manager::open(
        home, std::make_shared<const tr_session::spawn::Login>(home.environment(), home.user.home),
        [](const tr_session::SessionEvent&) {}));
    tr_session::Settings s = manager_->settings();
    s.auto_titles = false;
    manager_->set_settings(s);
    tr_core::config::SyncConfig settings;
    settings.relay = false;
    settings.device_name = std::move(name);
    store_ = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(dir() / "tallowreach.db"));
    // The server is made from the node's trust rule before the node serves.
    tr_sync::Node::Options options{.settings = settings, .store = store_};
    options.protocols_of = [this, limits, phones](const std::shared_ptr<tr_net::Endpoint>& endpoint,
                                                  const tr_sync::Trust& trust) {
      server_.emplace(*manager_, trust, dir() / "home" / ".tallowreach" / "agents", limits);
      std::vector<tr_sync::Node::Protocol> served{{std::string(tr_remote::agent::kAlpn), server_->handler()}};
      if (phones) {
        auto sessions = std::make_shared<const tr_remote::server::SessionServer>(
            tr_remote::server::SessionServer(*manager_, events_, trust).with_endpoint(endpoint));
        served.push_back({std::string(tr_remote::server::kAlpn),
                          [sessions](tr_net::Connection conn) { sessions->accept(std::move(conn)); }});
      }
      return served;
    };
    node_ = tr_sync::Node::start(dir() / "home" / ".tallowreach", std::move(options));
  }
  ~Desk() {
    node_->shutdown();
    manager_->shutdown();
  }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  tr_session::Manager& manager() { return *manager_; }
  tr_sync::Node& node() { return *node_; }
  tr_remote::agent::AgentServer& server() { return *server_; }
  fs::path agents_dir() const { return dir() / "home" / ".tallowreach" / "agents"; }
  tr_net::EndpointAddr addr() const { return loopback_of(*node_->endpoint()); }
  std::string token() { return node_->invite().token; }
  tr_sync::Invite invite() {
    auto i = node_->invite();
    i.addr = addr();
    return i;
  }
  // Chat mode with the fake Claude.
  void chat_mode() {
    tr_session::Settings s = manager_->settings();
    s.mode = tr_session::Mode::chat;
    s.claude_path = (tr_test::source_dir() / "libs/tr-session/tests/fakes/fake_claude.py").string();
    manager_->set_settings(s);
  }

 private:
  std::optional<tr_session::Manager> manager_;
  tr_core::broadcast::Sender<json::Ordered> events_ = tr_core::broadcast::channel<json::Ordered>(64);
  std::shared_ptr<tr_sync::SharedStore> store_;
  std::optional<tr_remote::agent::AgentServer> server_;
  std::shared_ptr<tr_sync::Node> node_;
};

// One connection of an agent: its one stream, read with a deadline.
class Link {
 public:
  Link(tr_net::Connection conn) : conn_(std::move(conn)), stream_(conn_.open_bi()) {}

  void send(const json::Value& request) {
    tr_sync::TransportStream io(stream_, std::nullopt);
    tr_sync::write_json_frame(io, request);
  }
  void send_raw(const std::vector<std::uint8_t>& bytes) { stream_.write(bytes); }
  // The next reply; none when this computer finished the stream.
  std::optional<json::Value> next() {
    tr_sync::TransportStream io(stream_, std::chrono::steady_clock::now() + kDeadline);
    return tr_sync::read_json_frame(io);
  }
  json::Value request(std::string_view name, const json::Value& args = json::Value::object(), json::Value id = 1) {
    json::Value r = json::Value::object();
    r["id"] = std::move(id);
    r["name"] = name;
    r["args"] = args;
    send(r);
    auto reply = next();
    if (!reply) throw std::runtime_error(fmt::format("no reply to {}", name));
    return *reply;
  }
  // The value of a request that must succeed.
  json::Value value(std::string_view name, const json::Value& args = json::Value::object()) {
    json::Value reply = request(name, args);
    if (reply["ok"] != json::Value(true)) throw std::runtime_error(fmt::format("{} failed: {}", name, reply.dump()));
    return reply["value"];
  }
  // The error text of a request that must fail.
  std::string error(std::string_view name, const json::Value& args = json::Value::object()) {
    json::Value reply = request(name, args);
    if (reply["ok"] != json::Value(false))
      throw std::runtime_error(fmt::format("{} succeeded: {}", name, reply.dump()));
    return reply["error"];
  }
  void finish() { stream_.finish(); }
  tr_net::CloseReason closed() const { return conn_.closed(); }
  tr_net::Connection& connection() { return conn_; }

 private:
  tr_net::Connection conn_;
  tr_net::Stream stream_;
};

// An agent on another machine: an endpoint with a key of its own.
class Agent {
 public:
  explicit Agent(tr_net::SecretKey key = tr_net::SecretKey::generate(), std::array<std::uint8_t, 4> ip = {127, 0, 0, 1})
      : endpoint_(tr_net::Endpoint::bind({.key = key, .bind = tr_net::SocketAddr::v4(ip, 0)})) {}
  // Another program's endpoint, left open.
  explicit Agent(std::shared_ptr<tr_net::Endpoint> endpoint) : endpoint_(std::move(endpoint)), owned_(false) {}
  ~Agent() {
    if (owned_) endpoint_->close();
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::string id() const { return endpoint_->id().to_string(); }
  Link connect(const Desk& desk, std::string_view alpn = tr_remote::agent::kAlpn) const {
    return Link(endpoint_->dial(desk.addr(), alpn));
  }
  // Connects and pairs with a new code.
  Link paired(Desk& desk, std::string_view name = "builder") const {
    Link link = connect(desk);
    json::Value args = json::Value::object();
    args["token"] = desk.token();
    args["name"] = name;
    (void)link.value("pair", args);
    return link;
  }

 private:
  std::shared_ptr<tr_net::Endpoint> endpoint_;
  bool owned_ = true;
};

// Arguments from key and value pairs.
inline json::Value args(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

// Asks for the status until `pred` holds or the deadline passes; the last status.
template <class Pred>
json::Value status_until(Link& link, const std::string& task, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    json::Value s = link.value("status", args({{"task", task}}));
    if (pred(s) || std::chrono::steady_clock::now() > until) return s;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace agent_test
