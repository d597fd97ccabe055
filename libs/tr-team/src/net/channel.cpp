// Connections to teammates on the team protocol, and this device's network over its sync node.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "net/frames.hpp"
#include "tr_core/base/error.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_net/error.hpp"
#include "tr_sync/node.hpp"
#include "tr_sync/stream.hpp"
#include "tr_team/net/protocol.hpp"

namespace tr_team {

namespace {

std::mutex g_limits_lock;
NetLimits g_limits;

// One connection as the dialing device uses it: each exchange on a stream of its own.
class NetChannel final : public Channel {
 public:
  NetChannel(tr_net::Connection conn, std::optional<tr_net::EndpointAddr> self, std::shared_ptr<WireCount> wire)
      : conn_(std::move(conn)), self_(std::move(self)), wire_(std::move(wire)) {}

  std::string request(const std::string& request_json) override {
    check();
    stream_.reset();
    stream_.emplace(conn_.open_bi());
    tr_sync::TransportStream io(*stream_, std::nullopt, counters());
    net::write_message(io, request_json);
    return net::read_message(io, net::kReplyLimit);
  }

  void finish(const std::string& final_json) override {
    check();
    if (!stream_) throw tr_core::Error("no exchange to finish");
    tr_sync::TransportStream io(*stream_, std::nullopt, counters());
    net::write_message(io, final_json);
    stream_->finish();
    // The teammate ends its side once it has taken the final in; whatever this wait gives, the
    // exchange goes on.
    try {
      (void)stream_->read_to_end(1024, net_limits().final_wait);
    } catch (const std::exception&) {
      // More bytes, a failure or the time running out: ignored alike.
    }
    stream_.reset();
  }

  void abandon() override {
    abandoned_ = true;
    conn_.close(0, "sync timed out");
  }

  std::optional<tr_net::EndpointAddr> own_address() const override { return self_; }

  void close(std::string_view reason) override { conn_.close(0, reason); }

 private:
  void check() const {
    if (abandoned_) throw tr_core::Error("sync timed out");
  }

  tr_sync::ByteCounters counters() const {
    if (!wire_) return {};
    return {&wire_->sent, &wire_->received};
  }

  tr_net::Connection conn_;
  std::optional<tr_net::EndpointAddr> self_;
  std::shared_ptr<WireCount> wire_;
  std::optional<tr_net::Stream> stream_;
  std::atomic<bool> abandoned_{false};
};

}  // namespace

NetLimits net_limits() {
  std::lock_guard lock(g_limits_lock);
  return g_limits;
}

void set_net_limits_for_tests(const NetLimits& limits) {
  std::lock_guard lock(g_limits_lock);
  g_limits = limits;
}

std::unique_ptr<Channel> dial_team(const std::shared_ptr<tr_net::Endpoint>& endpoint,
                                   const tr_net::EndpointAddr& address, std::optional<tr_net::EndpointAddr> self,
                                   std::shared_ptr<WireCount> wire) {
  std::optional<tr_net::Connection> conn;
  try {
    conn = tr_sync::connect_within(endpoint, address, kTeamAlpn, net_limits().connect);
  } catch (const tr_net::Error& e) {
    // The transport's own handshake limit passing is a teammate that does not answer, too.
    if (e.kind() == tr_net::ErrorKind::timed_out || (e.close() && e.close()->kind == tr_net::CloseKind::timed_out))
      throw tr_core::Error("timed out reaching the teammate");
    throw tr_core::Error::wrap("could not reach the teammate", e);
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap("could not reach the teammate", e);
  }
  if (!conn) throw tr_core::Error("timed out reaching the teammate");
  return std::make_unique<NetChannel>(std::move(*conn), std::move(self), std::move(wire));
}

NodeNetwork::NodeNetwork(std::shared_ptr<tr_sync::Node> node, std::shared_ptr<const Teams> teams)
    : node_(std::move(node)), teams_(std::move(teams)) {}

tr_net::EndpointAddr NodeNetwork::address() const {
  tr_net::EndpointAddr own = node_->endpoint()->addr();
  if (const auto saved = node_->missed_port()) {
    // The process that holds the saved port stays reachable after this one ends.
    std::vector<tr_net::SocketAddr> held;
    for (const auto& a : own.direct_addresses()) {
      tr_net::SocketAddr s = a;
      s.port = *saved;
      held.push_back(s);
    }
    for (const auto& s : held) own.addrs.insert(s);
  }
  return own;
}

bool NodeNetwork::wait_online(std::chrono::milliseconds limit) const {
  if (node_->relays().empty()) return true;
  return node_->endpoint()->wait_home_relay(limit).has_value();
}

std::unique_ptr<Channel> NodeNetwork::dial_address(const tr_net::EndpointAddr& address) {
  return dial_team(node_->endpoint(), address, this->address(), wire_);
}

std::unique_ptr<Channel> NodeNetwork::dial(const std::string& team, const std::string& member) {
  const TeamFile file = teams_->load(team);
  tr_net::EndpointAddr to{tr_net::EndpointId::parse(member), {}};
  if (auto it = file.addrs.find(member); it != file.addrs.end()) to = it->second;
  return dial_address(to);
}

TeamNode open_node(const std::filesystem::path& dir, tr_sync::Node::Options options,
                   std::shared_ptr<const Teams> teams) {
  TeamNode out;
  out.handler = std::make_shared<Handler>(teams);
  options.protocols.push_back(
      {std::string(kTeamAlpn), [handler = out.handler](tr_net::Connection c) { handler->accept(std::move(c)); }});
  out.node = tr_sync::Node::start(dir, std::move(options));
  out.network = std::make_shared<NodeNetwork>(out.node, std::move(teams));
  return out;
}

}  // namespace tr_team
