#pragma once
// A relay as a path of the endpoint: QUIC datagrams to and from peer ids ride
// one relay client, which connects on construction and again after losses.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relay/virtual_path.hpp"
#include "tr_net/address.hpp"
#include "tr_net/keys.hpp"
#include "tr_net/relay_client.hpp"

namespace asio {
class io_context;
}

namespace tr_net::detail {

struct RelayPathOptions {
  RelayUrl url;
  std::optional<std::string> token;
  std::vector<std::string> extra_ca_pem;
};

class RelayPath : public VirtualPath {
 public:
  // `changed` runs on the relay's thread whenever the client is admitted or loses the relay.
  RelayPath(asio::io_context& io, const SecretKey& key, const RelayPathOptions& options, std::function<void()> changed);
  ~RelayPath() override;

  void send(const EndpointId& to, std::span<const std::uint8_t> datagram) override;
  void set_receiver(Receiver receiver) override;
  // The relay's URL while the client is admitted, else nothing.
  std::optional<RelayUrl> url() const override;

  const RelayUrl& configured_url() const { return url_; }
  bool connected() const { return client_->connected(); }
  std::string last_error() const { return client_->last_error(); }
  // Closes the relay connection; nothing arrives afterwards.
  void stop();

 private:
  RelayUrl url_;
  mutable std::mutex m_;
  Receiver receiver_;
  std::map<RelayId, EndpointId> ids_;  // the relay's thread only
  std::unique_ptr<RelayClient> client_;
};

}  // namespace tr_net::detail
