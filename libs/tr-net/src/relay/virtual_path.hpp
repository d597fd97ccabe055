#pragma once
// The seam for paths that are not a UDP socket: a relay client moves QUIC
// datagrams to and from peers by endpoint id, and the endpoint treats each
// (path, peer) pair as one more network path of its QUIC connections.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "tr_net/address.hpp"
#include "tr_net/keys.hpp"

namespace tr_net {
class Endpoint;
}

namespace tr_net::detail {

class VirtualPath {
 public:
  // Called by the path, from any thread, for each datagram a peer sent.
  using Receiver = std::function<void(const EndpointId& from, std::span<const std::uint8_t> datagram)>;

  virtual ~VirtualPath() = default;
  // Sends one datagram to the peer; may drop it, as UDP may.
  virtual void send(const EndpointId& to, std::span<const std::uint8_t> datagram) = 0;
  // Set once by the endpoint when the path is attached, before any send.
  virtual void set_receiver(Receiver receiver) = 0;
  // The relay URL the endpoint puts in its own address, if any.
  virtual std::optional<RelayUrl> url() const = 0;
};

// Attaches a path to an endpoint: peers dialled by id alone are dialled over
// the first attached path, and the endpoint accepts connections arriving on it.
void attach_path(Endpoint& endpoint, const std::shared_ptr<VirtualPath>& path);

}  // namespace tr_net::detail
