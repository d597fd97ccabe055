#pragma once
// Endpoint states without a socket or a thread: each has one in-memory path
// whose datagrams the test carries to the other side, and the test's own
// thread runs their strands between the moves.
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "endpoint_state.hpp"
#include "quic/quic_api.hpp"
#include "relay/virtual_path.hpp"

namespace tr_net::memory {

using Datagram = std::pair<EndpointId, std::vector<std::uint8_t>>;

// Keeps what the endpoint sends until the test takes it.
class MemoryPath : public detail::VirtualPath {
 public:
  explicit MemoryPath(std::optional<RelayUrl> url = std::nullopt) : url_(std::move(url)) {}
  void send(const EndpointId& to, std::span<const std::uint8_t> datagram) override {
    sent.emplace_back(to, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
    log.push_back(sent.back());
  }
  void set_receiver(Receiver r) override { receiver = std::move(r); }
  std::optional<RelayUrl> url() const override { return url_; }

  // What was sent and not yet taken, and everything sent.
  std::deque<Datagram> sent;
  std::vector<Datagram> log;
  Receiver receiver;

 private:
  std::optional<RelayUrl> url_;
};

struct MemoryEndpoint {
  explicit MemoryEndpoint(const SecretKey& key = SecretKey::generate())
      : state(std::make_shared<detail::EndpointState>(key)), path(std::make_shared<MemoryPath>()) {
    state->start_tls();
    detail::Lock lk(state->m);
    index = state->add_path(path, true, nullptr);
  }
  ~MemoryEndpoint() {
    state->close();
    // Runs what is still queued while Asio is there, as a closed endpoint's thread does.
    poll();
  }
  MemoryEndpoint(const MemoryEndpoint&) = delete;
  MemoryEndpoint& operator=(const MemoryEndpoint&) = delete;

  const EndpointId& id() const { return state->id; }
  void poll() {
    state->io.restart();
    state->io.poll();
  }
  // The address inside ngtcp2 that stands for `peer` on this endpoint's path.
  detail::SockAddr remote(const EndpointId& peer) {
    detail::Lock lk(state->m);
    return state->virtual_remote(index, peer);
  }
  detail::SockAddr local() const { return detail::SockAddr::virtual_addr(0, static_cast<std::uint16_t>(index + 1)); }
  // Starts a dial of `to` offering `alpns`; the peer must present `expected` when given.
  std::shared_ptr<detail::ConnState> dial(const EndpointId& to, std::vector<std::string> alpns,
                                          std::optional<EndpointId> expected) {
    const auto remote_addr = remote(to);
    detail::Lock lk(state->m);
    auto c = std::make_shared<detail::ConnState>(state.get(), false, state->strand);
    c->remote = remote_addr;
    c->local = local();
    c->expected = expected;
    c->offered = std::move(alpns);
    state->start_client(c);
    return c;
  }

  std::shared_ptr<detail::EndpointState> state;
  std::shared_ptr<MemoryPath> path;
  std::uint16_t index = 0;
};

// Whether `ep` holds a connection with `peer` whose handshake is done.
inline bool accepted_from(MemoryEndpoint& ep, const EndpointId& peer) {
  detail::Lock lk(ep.state->m);
  for (const auto& c : ep.state->conns)
    if (c->established && c->peer == peer) return true;
  return false;
}

// Carries each side's datagrams to the other and runs both strands, until `done` holds or `rounds` passed.
template <typename Done>
bool pump(MemoryEndpoint& a, MemoryEndpoint& b, Done done, int rounds = 500) {
  const auto carry = [](MemoryEndpoint& from, MemoryEndpoint& to) {
    auto sent = std::move(from.path->sent);
    from.path->sent.clear();
    for (const auto& [peer, bytes] : sent)
      if (peer == to.id()) to.path->receiver(from.id(), bytes);
  };
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    a.poll();
    b.poll();
    carry(a, b);
    carry(b, a);
  }
  return done();
}

}  // namespace tr_net::memory
