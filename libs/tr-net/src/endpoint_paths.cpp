// Virtual paths beside the UDP socket: each (path, peer) pair as an address
// inside ngtcp2, the relays of the endpoint, which path a dial takes, and the
// move of a connection on a relay to a direct path once one validates.
#include "endpoint_state.hpp"
#include "quic/quic_api.hpp"

namespace tr_net::detail {

SockAddr EndpointState::virtual_remote(std::uint16_t path, const EndpointId& peer) {
  const auto key = std::make_pair(path, peer);
  auto it = virtual_slots.find(key);
  if (it == virtual_slots.end()) {
    const std::uint64_t slot = virtual_peers.size() + 1;
    it = virtual_slots.emplace(key, slot).first;
    virtual_peers.emplace(slot, key);
  }
  return SockAddr::virtual_addr(it->second, static_cast<std::uint16_t>(path + 1));
}

std::uint16_t EndpointState::add_path(const std::shared_ptr<VirtualPath>& path, bool home,
                                      std::shared_ptr<RelayPath> relay) {
  const auto index = static_cast<std::uint16_t>(paths.size());
  paths.push_back({path, home, std::move(relay)});
  std::weak_ptr<EndpointState> weak = shared_from_this();
  // Datagrams wait in an inbox; one pass on the strand reads all that came, and each connection answers once.
  auto inbox = std::make_shared<Inbox>();
  path->set_receiver([weak, index, inbox](const EndpointId& from, std::span<const std::uint8_t> datagram) {
    const auto ep = weak.lock();
    if (!ep) return;
    {
      std::lock_guard lk(inbox->m);
      inbox->items.emplace_back(from, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
      if (inbox->posted) return;
      inbox->posted = true;
    }
    ep->post([raw = ep.get(), index, inbox] {
      std::deque<std::pair<EndpointId, std::vector<std::uint8_t>>> items;
      {
        std::lock_guard lk(inbox->m);
        items.swap(inbox->items);
        inbox->posted = false;
      }
      Lock lk(raw->m);
      if (raw->closed) return;
      const auto local = SockAddr::virtual_addr(0, static_cast<std::uint16_t>(index + 1));
      for (const auto& [from, bytes] : items)
        raw->on_datagram(local, raw->virtual_remote(index, from), bytes.data(), bytes.size());
      raw->flush_dirty();
    });
  });
  return index;
}

std::uint16_t EndpointState::add_relay(const RelayUrl& url, bool home) {
  if (!relay_thread.joinable()) {
    relay_work.emplace(relay_io.get_executor());
    relay_thread = std::thread([this] { relay_io.run(); });
  }
  std::weak_ptr<EndpointState> weak = shared_from_this();
  auto relay = std::make_shared<RelayPath>(
      relay_io, key, RelayPathOptions{url, relay_options.token, relay_options.extra_ca_pem}, [weak] {
        if (const auto ep = weak.lock()) {
          Lock lk(ep->m);
          ep->cv.notify_all();
        }
      });
  return add_path(relay, home, relay);
}

std::optional<std::uint16_t> EndpointState::home_index() const {
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (paths[i].home && paths[i].path->url()) return static_cast<std::uint16_t>(i);
  return std::nullopt;
}

std::optional<std::uint16_t> EndpointState::relay_path_for(const EndpointAddr& addr) {
  const auto relays = addr.relays();
  for (const auto& url : relays)
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (paths[i].relay ? paths[i].relay->configured_url() == url : paths[i].path->url() == url)
        return static_cast<std::uint16_t>(i);
  if (!relays.empty()) {
    // The peer's home relay is not one of ours: reach it with a client of its own.
    if (relay_options.mode == RelayMode::off) return std::nullopt;
    return add_relay(relays.front(), false);
  }
  if (!addr.direct_addresses().empty()) return std::nullopt;
  if (const auto home = home_index()) return home;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (paths[i].home) return static_cast<std::uint16_t>(i);
  return std::nullopt;
}

void EndpointState::schedule_migration(ConnState& c, std::chrono::milliseconds delay) {
  c.migrate_timer.expires_after(delay);
  c.migrate_timer.async_wait([this, weak = std::weak_ptr<ConnState>(c.shared_from_this())](const asio::error_code& ec) {
    if (ec) return;
    const auto c = weak.lock();
    if (!c) return;
    Lock lk(m);
    try_migrate(*c);
  });
}

void EndpointState::try_migrate(ConnState& c) {
  if (c.phase != ConnState::Phase::live || c.migrate_to.empty() || !c.on_relay()) return;
  if (!c.probing) {
    const auto& target = c.migrate_to[c.migrate_next++ % c.migrate_to.size()];
    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(local_udp.sa());
    path.local.addrlen = local_udp.len;
    path.remote.addr = const_cast<sockaddr*>(target.sa());
    path.remote.addrlen = target.len;
    // Fails while the handshake is not yet confirmed or no spare connection ID came; tried again later.
    if (quic::api().ngtcp2_conn_initiate_migration(c.conn, &path, now_ts()) == 0) {
      c.probing = true;
      write_conn(c);
    }
  }
  schedule_migration(c, std::chrono::duration_cast<std::chrono::milliseconds>(kMigrateEvery));
}

void attach_path(Endpoint& endpoint, const std::shared_ptr<VirtualPath>& path) {
  auto& ep = endpoint.state();
  Lock lk(ep.m);
  ep.add_path(path, true, nullptr);
}

}  // namespace tr_net::detail
